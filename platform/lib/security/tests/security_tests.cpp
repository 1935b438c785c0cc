/*
 * Checks who counts as an administrator by changing the admin group in a throwaway machine's
 * registry and asking the security calls again. Peers are tested with made-up credentials, the
 * calling process in a forked child that has really given up root. Tests that need root or the
 * group nogroup are skipped where the host lacks them.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "plat/registry.h"
#include "plat/security.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

class Security : public ::testing::Test {
 protected:
  void set_admin_group(const std::string& group) {
    std::vector<BYTE> text(group.begin(), group.end());
    text.push_back(0);
    ASSERT_EQ(registry::write_value(root_, settings::kKey, "AdminGroup", REG_SZ, text), ERROR_SUCCESS);
  }
  std::string admin_group() const { return settings::admin_group(root_); }
  testkit::TempNet net_{"LOCAL"};
  const fs::path root_ = net_.root();
};

TEST_F(Security, RootIsAlwaysAdministrator) {
  EXPECT_EQ(security::caller_is_admin(admin_group()), geteuid() == 0);
  EXPECT_TRUE(security::peer_is_admin(admin_group(), 0, 0, 1));
}

TEST_F(Security, AGroupMissingOnTheHostHasNoMembers) {
  set_admin_group("zarvel-no-such-group");
  gid_t gid = 12345;
  EXPECT_FALSE(security::admin_gid(admin_group(), &gid));
  EXPECT_FALSE(security::peer_is_admin(admin_group(), 65534, 65534, 1));
}

TEST_F(Security, MembersOfTheMachinesAdminGroupAreAdministrators) {
  group* g = getgrnam("nogroup");
  if (g == nullptr) GTEST_SKIP() << "host has no group nogroup";
  gid_t nogroup = g->gr_gid;
  EXPECT_FALSE(security::peer_is_admin(admin_group(), 65534, nogroup, 1));  // default group
  // The same credentials are refused above and accepted below, so the setting alone makes the
  // difference.
  set_admin_group("nogroup");
  gid_t gid = 0;
  ASSERT_TRUE(security::admin_gid(admin_group(), &gid));
  EXPECT_EQ(gid, nogroup);
  EXPECT_TRUE(security::peer_is_admin(admin_group(), 65534, nogroup, 1));  // by the peer's group
}

// The calling process counts by its effective ids and groups.
TEST_F(Security, ACallerInTheAdminGroupIsAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  group* g = getgrnam("nogroup");
  if (g == nullptr) GTEST_SKIP() << "host has no group nogroup";
  gid_t nogroup = g->gr_gid;
  // Lets uid 65534 reach the registry under this directory.
  fs::permissions(net_.net(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  auto as_nobody = [&](gid_t primary) {
    pid_t pid = fork();
    if (pid == 0) {
      // Groups go first, since after setuid the child may no longer change them. The exit code is
      // 1 for an administrator, 0 for anyone else and 100 when the switch failed.
      if (setgroups(0, nullptr) != 0 || setgid(primary) != 0 || setuid(65534) != 0) _exit(100);
      _exit(security::caller_is_admin(admin_group()) ? 1 : 0);
    }
    return testkit::wait_child(pid, std::chrono::seconds(10));
  };
  set_admin_group("nogroup");
  EXPECT_EQ(as_nobody(nogroup), 1);
  // Picks a group id other than nogroup's, even where that is 65533.
  EXPECT_EQ(as_nobody(nogroup == 65533 ? 65532 : 65533), 0);
}

}  // namespace
