// Privileges: who may enable SeShutdownPrivilege, the machine setting that denies it, lookups.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "plat/handles.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

// Runs each test against a temporary machine, so the deny setting is written there. The enabled
// bits live in the process instead and carry over between tests that share it.
class PrivilegeTest : public ::testing::Test {
 protected:
  void set_deny(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, settings::kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    // The 4 is the size of the DWORD, whose bytes are stored as they lie in memory.
    ASSERT_EQ(RegSetValueEx(key, "DenyShutdownPrivilege", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    RegCloseKey(key);
  }
  testkit::TempNet net_{"TESTHOST"};
};

// Enables SeShutdownPrivilege the way a service does; returns the last error after the call
// (0 enabled, 1300 not held) or another value when a call failed.
DWORD enable_shutdown() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0xFFFF;
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Starting from 0xFFFE separates a failed lookup or adjustment from a failed open (0xFFFF);
  // neither equals a code that the tests expect.
  DWORD result = 0xFFFE;
  // The adjustment returns TRUE for both outcomes, so the last error tells them apart. It is read
  // before CloseHandle, which could change it.
  if (LookupPrivilegeValue("\\\\.", SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr))
    result = GetLastError();
  CloseHandle(token);
  return result;
}

// In a child that leaves uid 0 for 65534, keeping CAP_SYS_BOOT or not: the capability alone
// decides. Returns the child's exit code (0: the expected result).
int unprivileged_child(bool keep_boot_capability, DWORD expected) {
  // Giving up uid 0 cannot be undone here, so it happens in a child and the test process keeps its
  // rights for later tests.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The fork copied the parent's enabled bits, and a refused enable leaves a set bit alone, so
    // without this reset the final is_enabled check could see the parent's state.
    HANDLE token = nullptr;  // start from a token with nothing enabled (the parent may have)
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token) ||
        !AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr))
      _exit(3);
    // This must come before setuid: leaving uid 0 otherwise clears the permitted capabilities, and
    // the capset below could not bring one back.
    if (prctl(PR_SET_KEEPCAPS, keep_boot_capability ? 1 : 0) != 0) _exit(4);
    // The group goes first, because after setuid the process may no longer have the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    if (keep_boot_capability) {
      // Keeping capabilities across setuid preserves the permitted set but not the effective one,
      // which is what has_capability reads. This raises CAP_SYS_BOOT again and drops all others:
      // bit 22 of word 0, as 22 / 32 is 0.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
      data[CAP_SYS_BOOT / 32].effective = data[CAP_SYS_BOOT / 32].permitted = 1u << (CAP_SYS_BOOT % 32);
      if (syscall(SYS_capset, &header, data) != 0) _exit(5);
    }
    // _exit skips destructors and exit handlers, so the child does not clean up the temporary
    // machine that the parent still uses. Code 1 means that a result differed; 2 to 5 name the
    // setup step that failed.
    _exit(enable_shutdown() == expected && privilege::is_enabled(SE_SHUTDOWN_NAME) == (expected == 0) ? 0 : 1);
  }
  return testkit::wait_child(child, std::chrono::seconds(20));
}

}  // namespace

TEST_F(PrivilegeTest, RootMayShutDownUnlessTheMachineDeniesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs uid 0";
  EXPECT_EQ(enable_shutdown(), ERROR_SUCCESS);
  // The lower-case spelling checks that is_enabled ignores case as well.
  EXPECT_TRUE(privilege::is_enabled("seshutdownprivilege"));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  // With disable_all set, the list of privileges may be null.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
  CloseHandle(token);
  EXPECT_FALSE(privilege::is_enabled(SE_SHUTDOWN_NAME));

  // The privilege has to be off already at this point: a refused enable skips the bit without
  // clearing it, so the is_enabled check below would otherwise still see it on.
  set_deny(1);
  EXPECT_EQ(enable_shutdown(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(privilege::is_enabled(SE_SHUTDOWN_NAME));
  set_deny(0);
  EXPECT_EQ(enable_shutdown(), ERROR_SUCCESS);

  // While the machine's settings cannot be read, the setting denies.
  const auto root = net_.root();
  // The write-ahead log and its index go too, so that the database cannot be read through content
  // left in them. Removing a file that does not exist is no error.
  for (const char* f : {"registry.db-wal", "registry.db-shm"}) std::filesystem::remove(root / f);
  // The unreadable content is written under another name and renamed into place, which swaps the
  // file instead of overwriting one that may be open.
  std::ofstream(root / "registry.db.new") << std::string(8192, 'x');
  std::filesystem::rename(root / "registry.db.new", root / "registry.db");
  // The stored value was last set to 0, so this refusal comes from the failed read and not from
  // the setting.
  EXPECT_EQ(enable_shutdown(), ERROR_NOT_ALL_ASSIGNED);
}

TEST_F(PrivilegeTest, WithoutRootTheBootCapabilityDecides) {
  // Without uid 0 the children could not be prepared, so only the plain refusal is checked, which
  // assumes an account without CAP_SYS_BOOT.
  if (geteuid() != 0) {
    EXPECT_EQ(enable_shutdown(), ERROR_NOT_ALL_ASSIGNED);
    return;
  }
  // The two children differ only in the kept capability, so the opposite results must come from
  // it.
  EXPECT_EQ(unprivileged_child(false, ERROR_NOT_ALL_ASSIGNED), 0);
  EXPECT_EQ(unprivileged_child(true, ERROR_SUCCESS), 0);
}

TEST_F(PrivilegeTest, LookupsAndTokenChecks) {
  LUID luid;
  EXPECT_TRUE(LookupPrivilegeValue(nullptr, "SESHUTDOWNPRIVILEGE", &luid));
  // A failed lookup returns before writing to `luid`, so the identifier found above survives both
  // failures and is used again below.
  EXPECT_FALSE(LookupPrivilegeValue(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  // The machine is checked before the name, so a valid privilege name does not help on an unknown
  // machine.
  EXPECT_FALSE(LookupPrivilegeValue("NOSUCH", SE_SHUTDOWN_NAME, &luid));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  tp.Privileges[0] = {luid, SE_PRIVILEGE_ENABLED};
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The access asked for at opening decides, before the privilege list is looked at: a query-only
  // token gives 5 whoever runs the test.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(token);
  // After closing, the handle lookup fails before the access check is reached, so the error
  // changes from 5 to 6.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
