// Ending the session: recorded on the machine, with a configured command only where one is set.
#include "plat/power.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/privilege.h"
#include "plat/registry.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Gives each test its own temporary network directory with one machine in it, and starts with the
// shutdown privilege disabled. The privilege state belongs to the process and not to the
// directory, so it has to be reset separately.
class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarvel-power-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    net_ = tmpl;
    ::setenv("ZARVEL_NET", net_.c_str(), 1);
    ::setenv("ZARVEL_MACHINE", "POWERBOX", 1);
    // The root is looked up only after both environment variables are set, so that it belongs to
    // the temporary network.
    root_ = machine::local_root();
    machine::create_layout(root_);
    set_privilege(false);
  }
  void TearDown() override {
    set_privilege(false);
    // The overload taking an error code does not throw, so a failed cleanup cannot end the test
    // run with an exception.
    std::error_code ec;
    fs::remove_all(net_, ec);
  }

  // Enables or disables SeShutdownPrivilege; true when it is enabled afterwards.
  static bool set_privilege(bool enable) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid);
    // Attributes of 0 take the disabling path, which works even for an account that does not hold
    // the privilege.
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    CloseHandle(token);
    // AdjustTokenPrivileges returns TRUE even when the privilege was left disabled, so the token's
    // state is asked instead.
    return privilege::is_enabled(SE_SHUTDOWN_NAME);
  }
  void enable_or_skip() {
    if (!set_privilege(true)) GTEST_SKIP() << "this account does not hold the shutdown privilege";
  }
  void set_command(const char* name, const std::string& command) {
    std::vector<BYTE> data(command.begin(), command.end());
    // The stored string carries its terminating zero as part of the data.
    data.push_back(0);
    ASSERT_EQ(registry::write_value(root_, settings::kKey, name, REG_SZ, data), 0);
  }

  fs::path net_, root_;
};

// No command is configured in this test, so success means that the request was recorded and
// nothing was started.
TEST_F(PowerTest, RequestsAreRecordedWithTheirFlags) {
  enable_or_skip();
  struct Case {
    UINT flags;
    const char* action;
  } cases[] = {{EWX_FORCE | EWX_POWEROFF, "poweroff"}, {EWX_FORCE | EWX_SHUTDOWN, "shutdown"},
               {EWX_FORCE | EWX_REBOOT, "reboot"},    {EWX_SHUTDOWN | EWX_REBOOT, "reboot"},
               {EWX_LOGOFF, "logoff"}};
  for (const auto& c : cases) EXPECT_TRUE(ExitWindowsEx(c.flags, 7)) << c.flags;
  auto requests = power::read_requests(root_);
  // The sizes must match before the loop, which pairs requests and cases by index and so also
  // checks that the oldest comes first.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].flags, cases[i].flags);
    EXPECT_EQ(requests[i].action, cases[i].action);
    EXPECT_EQ(requests[i].reserved, 7u);
    EXPECT_EQ(requests[i].command, "");
    EXPECT_EQ(requests[i].pid, ::getpid());
    EXPECT_FALSE(requests[i].time.empty());
  }
}

// SetUp left the privilege disabled, so no further preparation is needed. The refused power-off
// must leave the spool empty, and the log-off then adds the single record.
TEST_F(PowerTest, WithoutTheEnabledPrivilegeOnlyLoggingOffIsDone) {
  SetLastError(0);
  EXPECT_FALSE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(power::read_requests(root_).empty());
  EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0));
  ASSERT_EQ(power::read_requests(root_).size(), 1u);
}

// The marker file shows whether the command really ran: it must be absent after the reboot and
// present after the power-off.
TEST_F(PowerTest, TheConfiguredCommandRunsForItsActionOnly) {
  enable_or_skip();
  const fs::path marker = net_ / "powered-off";
  set_command(power::kPowerOffCommand, "touch " + marker.string());
  EXPECT_TRUE(ExitWindowsEx(EWX_FORCE | EWX_REBOOT, 0));  // no reboot command: recorded only
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  // No waiting is needed here, because ExitWindowsEx polls the child until it ends, for up to 10
  // s, before returning.
  EXPECT_TRUE(fs::exists(marker));
  auto requests = power::read_requests(root_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].command, "touch " + marker.string());

  struct Case {
    const char* command;
    // "false" starts and exits with a non-zero status, giving 31; the missing path fails in the
    // spawn itself with ENOENT, giving 2.
    DWORD error;
  } failing[] = {{"false", ERROR_GEN_FAILURE}, {"/nonexistent/zarvel-power-command", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : failing) {
    set_command(power::kShutdownCommand, c.command);
    // Clearing the last error first ensures that the code read below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0)) << c.command;
    EXPECT_EQ(GetLastError(), c.error) << c.command;
  }
}

TEST_F(PowerTest, ARequestThatCannotBeRecordedIsNotCarriedOut) {
  enable_or_skip();
  const fs::path marker = net_ / "powered-off";
  set_command(power::kPowerOffCommand, "touch " + marker.string());
  // A directory now occupies the path of the spool file, which makes the append fail even for uid
  // 0, whom file permissions would not stop.
  fs::create_directories(root_ / "spool" / power::kSpool);  // the spool file cannot be opened
  SetLastError(0);
  EXPECT_FALSE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  // Only a non-zero code is required, since the value comes from the failed append.
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
