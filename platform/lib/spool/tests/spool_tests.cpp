/*
 * Exercises the calls that leave records behind (alerts, beeps, exit requests) by making the call
 * and then reading the spool back under the same root, and also tests the conversion between UTF-8
 * and UTF-16. The fixture gives each test a temporary net of its own, so record counts can be
 * compared exactly. Refused calls are checked twice: by their last error, and by the absence of a
 * record. The exit tests also depend on the process's shutdown privilege, which they switch on and
 * off themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/shutdown.h"
#include "plat/spool.h"
#include "plat/testing/temp_machine.h"
#include "plat/text.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

class SpoolTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so a scaled clock never leaks into the next test.
  void TearDown() override { clock::set_scale(1.0); }
  testkit::TempNet net_{"SPOOLBOX"};
  // Initialised from net_, so it must stay declared after it.
  const fs::path root_ = net_.root();
};

// Builds a header that announces one string, followed by the UTF-16 text cut to what fits. The
// buffer starts zeroed, so a shorter text is NUL-terminated by the padding, while one that fills
// the space has no terminator. `size` must be at least the header's size, or the subtraction
// wraps.
std::vector<BYTE> admin_record(DWORD code, const std::u16string& text, std::size_t size) {
  std::vector<BYTE> buffer(size, 0);
  ADMIN_OTHER_INFO info{code, 1};
  std::memcpy(buffer.data(), &info, sizeof info);
  std::memcpy(buffer.data() + sizeof info, text.data(), std::min(text.size() * 2, size - sizeof info));
  return buffer;
}

}  // namespace

TEST_F(SpoolTest, RecordsKeepTheirFieldsAndStayWholeUnderConcurrentWriters) {
  // Holds a tab, a backslash and a line break, which would split or garble a record if a text
  // format stored them raw.
  const std::string awkward = "tab\there\\ and\r\nnew line";
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(spool::append(root_, "test", {std::to_string(t), std::to_string(i), awkward}), 0u);
    });
  for (auto& w : writers) w.join();

  auto records = spool::read(root_, "test");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the index expected from writer t. Writers may interleave freely, but each one's own
  // indexes must run from 0 to 49 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[2], awkward);
    int t = std::stoi(r.fields[0]);
    EXPECT_EQ(std::stoi(r.fields[1]), next[t]++) << "each writer's records stay in order";
    EXPECT_EQ(r.pid, ::getpid());
    // The time itself varies, so only its length is compared: 24 characters, down to milliseconds
    // and the Z.
    EXPECT_EQ(r.time.size(), std::string("2026-01-01T00:00:00.000Z").size());
  }
  // A spool nobody has written to reads as empty instead of failing.
  EXPECT_TRUE(spool::read(root_, "missing").empty());
}

TEST(TextConversion, MultiByteToWideCharTable) {
  struct Case {
    const char* name;
    std::string in;
    int in_size;  // -1: terminated
    DWORD flags;
    std::u16string expected;
    DWORD error;  // 0: success
  };
  // Replacement works on the longest valid start of a sequence. The cut E2 82 could still have
  // become a character and gives one U+FFFD; in ED A0 80 and C0 AF no byte can continue a valid
  // start, so each byte gives its own.
  const std::vector<Case> cases = {
      {"ascii", "abc", 3, 0, u"abc", 0},
      {"terminated counts the NUL", "ab", -1, MB_PRECOMPOSED, std::u16string(u"ab\0", 3), 0},
      {"two-byte", "\xC3\xA9t\xC3\xA9", 5, 0, u"\u00E9t\u00E9", 0},
      {"four-byte becomes a pair", "\xF0\x9D\x84\x9E", 4, 0, u"\U0001D11E", 0},
      {"stray byte replaced", "a\xFFz", 3, 0, u"a\uFFFDz", 0},
      {"cut sequence replaced", "a\xE2\x82", 3, 0, u"a\uFFFD", 0},
      {"surrogate in UTF-8 replaced", "\xED\xA0\x80", 3, 0, u"\uFFFD\uFFFD\uFFFD", 0},
      {"overlong replaced", "\xC0\xAF", 2, 0, u"\uFFFD\uFFFD", 0},
      {"strict refuses", "a\xFFz", 3, MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
      {"unknown flag", "a", 1, 0x4, u"", ERROR_INVALID_FLAGS},
      {"empty input", "", 0, 0, u"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WCHAR out[16] = {};
    // Cleared so that an error left by an earlier row cannot pass for this one's.
    SetLastError(0);
    int n = MultiByteToWideChar(CP_ACP, c.flags, c.in.c_str(), c.in_size, out, 16);
    if (c.error) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(n)), c.expected);
    // With no output buffer the call only reports the length needed. Using CP_UTF8 here also shows
    // that it agrees with CP_ACP, used above.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.in.c_str(), c.in_size, nullptr, 0), n) << "size query";
  }
}

TEST(TextConversion, SizesCodePagesAndTheWayBack) {
  WCHAR two[2];
  // "abc" with its NUL needs four units, and only two are there.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, two, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The buffer is too small here as well, so the different error shows that the code page is
  // judged before the size.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, two, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const std::u16string wide = u"\u00E9\U0001D11E\xD800x";  // the lone surrogate is replaced
  char out[32] = {};
  // The length is passed, so no NUL is counted: the five units become 2 + 4 + 3 + 1 = 10 bytes.
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out, sizeof out, nullptr, nullptr);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "\xC3\xA9\xF0\x9D\x84\x9E\xEF\xBF\xBDx");
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out,
                                sizeof out, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  BOOL used = FALSE;
  // UTF-8 can encode every character, so a default character and a used flag are refused with it.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, out, sizeof out, "?", &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SpoolTest, AdministrativeAlertBecomesARecord) {
  // The leading newline, the CR LF and the accented letter must all come back unchanged, with the
  // text as UTF-8.
  const std::u16string text = u"\nThe internal temperature is 71 C.\r\n\u00E9\n";
  auto record = admin_record(3045, text, 308);
  EXPECT_EQ(NetAlertRaiseEx(ALERT_ADMIN_EVENT, record.data(), 308, "Zarvel"), NERR_Success);

  auto alerts = alerter::read_alerts(root_);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert_class, "ADMIN");
  EXPECT_EQ(alerts[0].service, "Zarvel");
  EXPECT_EQ(alerts[0].error_code, 3045u);
  EXPECT_EQ(alerts[0].strings, std::vector<std::string>{"\nThe internal temperature is 71 C.\r\n\xC3\xA9\n"});
}

TEST_F(SpoolTest, MalformedAlertsAreRefusedAndNotRecorded) {
  // 150 units take exactly the 300 bytes after the 8-byte header, so no terminator fits.
  auto unterminated = admin_record(3045, std::u16string(150, u'x'), 308);
  auto good = admin_record(1, u"ok", 14);  // "ok" and its NUL
  // The header now claims two strings while the buffer still ends after the first.
  ADMIN_OTHER_INFO too_many{1, 2};
  std::memcpy(good.data(), &too_many, sizeof too_many);
  EXPECT_EQ(NetAlertRaiseEx("ADMIN", unterminated.data(), 308, "Zarvel"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NetAlertRaiseEx("ADMIN", good.data(), 14, "Zarvel"), ERROR_INVALID_PARAMETER) << "second string missing";
  EXPECT_EQ(NetAlertRaiseEx("ADMIN", good.data(), 4, "Zarvel"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NetAlertRaiseEx("ADMIN", good.data(), 14, nullptr), ERROR_INVALID_PARAMETER);
  // The buffer still claims two strings, so this error shows that the class is judged before the
  // contents.
  EXPECT_EQ(NetAlertRaiseEx("PRINTING", good.data(), 14, "Zarvel"), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(alerter::read_alerts(root_).empty());
}

TEST_F(SpoolTest, BeepsAreRecordedAndBeepTakesItsTimeOnThePlatformClock) {
  // At this scale the 100000 ms beep takes about 100 ms of real time, well under the five-second
  // limit below.
  clock::set_scale(1000.0);
  auto start = std::chrono::steady_clock::now();
  DWORD tick = GetTickCount();
  EXPECT_TRUE(Beep(440, 100000));
  // Unsigned subtraction stays right even if the tick count wraps in between.
  EXPECT_GE(GetTickCount() - tick, 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(MessageBeep(0x40));
  // 20 Hz is below the range Beep accepts. The refused call must leave no record, hence two sounds
  // below and not three.
  EXPECT_FALSE(Beep(20, 100));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  auto sounds = beeps::read_sounds(root_);
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_FALSE(sounds[0].message_beep);
  EXPECT_EQ(sounds[0].frequency, 440u);
  EXPECT_EQ(sounds[0].duration, 100000u);
  EXPECT_TRUE(sounds[1].message_beep);
  EXPECT_EQ(sounds[1].type, 0x40u);
}

TEST_F(SpoolTest, ShutdownRequestsAreRecordedOnlyWithThePrivilege) {
  // The assertions return from the lambda only, not from the test that calls it.
  auto enable = [](bool on) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES p;
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
    ASSERT_TRUE(LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &p.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
    CloseHandle(token);
  };
  enable(false);
  EXPECT_FALSE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(shutdown::read_requests(root_).empty());

  enable(true);
  // AdjustTokenPrivileges succeeds even when the account lacks the privilege, so its result alone
  // does not show that the privilege is on.
  if (!privilege::is_enabled(SE_SHUTDOWN_NAME)) GTEST_SKIP() << "this account cannot hold the privilege";
  EXPECT_TRUE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  auto requests = shutdown::read_requests(root_);
  ASSERT_EQ(requests.size(), 1u);
  // EWX_FORCE (4) with EWX_POWEROFF (8).
  EXPECT_EQ(requests[0].flags, 12u);

  // A request that cannot be recorded is not granted.
  fs::remove(spool::path(root_, shutdown::kSpool));
  // A directory in the spool file's place makes the write fail even for root, whom file
  // permissions would not stop.
  fs::create_directories(spool::path(root_, shutdown::kSpool));
  EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
  EXPECT_NE(GetLastError(), 0u);
  enable(false);
}

namespace {

TEST_F(SpoolTest, TheConfiguredCommandRunsAfterTheRequestAndItsFailureIsTheCallsFailure) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES p;
  p.PrivilegeCount = 1;
  p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &p.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
  bool held = privilege::is_enabled(SE_SHUTDOWN_NAME);
  // From here on `p` describes switching the privilege off, ready for disable(), which captures it
  // by reference.
  p.Privileges[0].Attributes = 0;
  // Also closes the token, so it is called once on either path: before the skip, or at the end.
  auto disable = [&] {
    AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
    CloseHandle(token);
  };
  if (!held) {
    disable();
    GTEST_SKIP() << "this account cannot hold the privilege";
  }
  auto set_command = [&](const char* name, const std::string& command) {
    std::vector<BYTE> data(command.begin(), command.end());
    // REG_SZ data is stored with its terminating NUL.
    data.push_back(0);
    ASSERT_EQ(registry::write_value(root_, settings::kKey, name, REG_SZ, data), 0);
  };
  const fs::path marker = net_.net() / "powered-off";
  // The quotes keep a path with blanks as one word.
  set_command("PowerOffCommand", "touch '" + marker.string() + "'");
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));  // no reboot command: recorded only
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(ExitWindowsEx(EWX_FORCE | EWX_POWEROFF, 0));
  // Checked straight after the call, so the command must have finished before ExitWindowsEx
  // returned.
  EXPECT_TRUE(fs::exists(marker));

  // A non-zero exit status must turn into ERROR_GEN_FAILURE.
  set_command("RebootCommand", "exit 3");
  SetLastError(0);
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // The reboot without a command, the power-off and the failed reboot.
  EXPECT_EQ(shutdown::read_requests(root_).size(), 3u);  // each request is recorded before its command
  disable();
}

}  // namespace
