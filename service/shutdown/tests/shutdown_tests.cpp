/*
 * Runs Shutdown and ShutdownSystem on a temporary machine and checks what they leave there: event
 * ids, shutdown requests and sounds. A ScriptedDriver plays the dialog, delivering timer ticks,
 * cancelling when told to and keeping the texts it was given; with no driver set, the path without
 * a desktop runs. The guard and the last reason belong to the process and outlive each test's
 * machine, so the fixture moves the clock on before each test. A clock scale of 1000 lets a
 * countdown second pass in about a millisecond.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/dialog.h"
#include "plat/eventlog.h"
#include "plat/handles.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/shutdown.h"
#include "plat/spool.h"
#include "plat/testing/temp_machine.h"
#include "zrv/shutdown.h"

namespace fs = std::filesystem;
using plat::dialog::ScriptedDriver;

extern "C" {
// The service's code logs through this handle, which SetUp fills for each test; while it is null,
// LogEvent writes nothing.
HANDLE ghZrvEventSource = nullptr;
}

namespace {

constexpr UINT kFlags = plat::EWX_FORCE | plat::EWX_POWEROFF;

class ShutdownTest : public ::testing::Test {
 protected:
  // The machine comes first, since the event source is registered on it. The privilege is switched
  // off because it lives in the process token and could still be on from an earlier test.
  void SetUp() override {
    net_.emplace("HALTBOX");
    root_ = net_->root();
    ghZrvEventSource = plat::RegisterEventSource(nullptr, "Zarvel");
    set_privilege(false);
    // Every test starts a good while after the requests of the one before.
    static DWORD next_start = 0x10000000;
    // Steps of 0x01000000 ms are more than four hours, far beyond the 15 s of the guard.
    plat::clock::set_tick(next_start += 0x01000000);
  }
  // The driver and the clock scale are process-wide and would otherwise reach the next test; the
  // source is closed while its machine still exists.
  void TearDown() override {
    plat::dialog::set_driver(nullptr);
    plat::clock::set_scale(1.0);
    plat::DeregisterEventSource(ghZrvEventSource);
    net_.reset();
  }

  // The result of the adjustment is not checked, because an account without the privilege is an
  // expected case; callers that need to know ask is_enabled.
  static void set_privilege(bool on) {
    HANDLE token = nullptr;
    ASSERT_TRUE(plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_ADJUST_PRIVILEGES, &token));
    plat::TOKEN_PRIVILEGES p;
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = on ? plat::SE_PRIVILEGE_ENABLED : 0;
    ASSERT_TRUE(plat::LookupPrivilegeValue(nullptr, plat::SE_SHUTDOWN_NAME, &p.Privileges[0].Luid));
    plat::AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
    plat::CloseHandle(token);
  }
  // The account here can hold the shutdown privilege (uid 0 or the capability).
  static bool privilege_holdable() {
    // Found out by trying, then switched off again so that the test itself starts without the
    // privilege.
    set_privilege(true);
    bool held = plat::privilege::is_enabled(plat::SE_SHUTDOWN_NAME);
    set_privilege(false);
    return held;
  }

  std::vector<DWORD> events() const {
    std::vector<plat::eventlog::Record> records;
    plat::eventlog::read_records(root_, 0, &records);
    std::vector<DWORD> ids;
    for (const auto& r : records) ids.push_back(r.event_id);
    return ids;
  }
  std::vector<UINT> requests() const {
    std::vector<UINT> flags;
    for (const auto& r : plat::shutdown::read_requests(root_)) flags.push_back(r.flags);
    return flags;
  }
  // With -1 the countdown runs to its end; otherwise Cancel is pressed after that many ticks, 0
  // meaning at once. The returned pointer lets the test read the recorded texts after the dialog
  // has closed.
  std::shared_ptr<ScriptedDriver> drive(int ticks = -1) {
    auto driver = std::make_shared<ScriptedDriver>(ticks, plat::IDCANCEL);
    plat::dialog::set_driver(driver);
    return driver;
  }

  std::optional<plat::testkit::TempNet> net_;
  fs::path root_;
};

TEST_F(ShutdownTest, TheGuardRefusesRequestsWithin15SecondsOfAnAcceptedOne) {
  drive(0);  // every dialog is cancelled at once
  const DWORD start = 0xFFFFF000;  // the tick count wraps during the table
  struct Case {
    DWORD tick;
    int result;  // 0: accepted (the dialog ran)
  };
  // The first entry is 0x1000 ms before the wrap, so tick 0x100 is 0x1100 ms after it by unsigned
  // subtraction. Refused requests do not renew the guard: the last entry is accepted at exactly
  // 15000 ms after the first, though less than that after the refused ones.
  const std::vector<Case> cases = {{start, 0}, {start + 5000, 5000}, {0x100, 0x1100}, {start + 15000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    plat::clock::set_tick(c.tick);
    // The clock may run on between setting it and the reading in Shutdown, hence the tolerance.
    EXPECT_NEAR(Shutdown("Thermal 1", 15, kFlags), c.result, 50);
  }
  // A request in the same millisecond as the accepted one is refused, and says so.
  plat::clock::set_tick(start + 15000);
  // An elapsed time of 0 is raised to 1, since 0 would say that the dialog ran.
  EXPECT_GT(Shutdown("Thermal 1", 15, kFlags), 0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ShutdownTest, TheCountdownShowsEachSecondAndShutsDownOnTheLastTick) {
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::clock::set_scale(1000.0);
  auto driver = drive();
  EXPECT_EQ(Shutdown("Thermal 1 is past its fatal threshold.", 15, kFlags), 0);
  std::vector<std::string> expected;
  // The timer counts down before it shows the number, so 15 itself is not shown and fifteen texts
  // run from 14 to 0.
  for (int s = 14; s >= 0; --s) expected.push_back(std::to_string(s));
  EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText), expected);
  EXPECT_EQ(driver->texts_of(zrv::shutdown::kReasonText),
            std::vector<std::string>{"Thermal 1 is past its fatal threshold."});
  EXPECT_EQ(requests(), std::vector<UINT>{kFlags});
  // The event that ShutdownSystem writes just before ExitWindowsEx; a second one would mean a
  // failure.
  EXPECT_EQ(events(), std::vector<DWORD>{0x4000001D});
}

TEST_F(ShutdownTest, CancelStopsEverything) {
  plat::clock::set_scale(1000.0);
  auto driver = drive(3);
  EXPECT_EQ(Shutdown("Thermal 1", 15, kFlags), 0);
  EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText), (std::vector<std::string>{"14", "13", "12"}));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(events().empty());
  // ShutdownSystem is what enables the privilege, and a cancelled countdown does not get there.
  EXPECT_FALSE(plat::privilege::is_enabled(plat::SE_SHUTDOWN_NAME)) << "the privilege was never asked for";
}

TEST_F(ShutdownTest, NoSecondsLeftShutsDownOnTheFirstTickAndNoTextKeepsThePreviousOne) {
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::clock::set_scale(1000.0);
  const DWORD start = plat::GetTickCount();
  int round = 0;
  for (int seconds : {0, -5}) {
    SCOPED_TRACE(seconds);
    // The second round starts 20 s after the first and so passes the guard.
    plat::clock::set_tick(start + 20000 * static_cast<DWORD>(round++));
    auto driver = drive();
    EXPECT_EQ(Shutdown(seconds == 0 ? "Fan 2 failed." : nullptr, seconds, kFlags), 0);
    // Both values start the countdown at 0, and the first tick takes it below, which ends it after
    // a single text.
    EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText).size(), 1u);
    EXPECT_EQ(driver->texts_of(zrv::shutdown::kReasonText), std::vector<std::string>{"Fan 2 failed."});
  }
  // Both rounds use the same machine, so their requests add up.
  EXPECT_EQ(requests(), (std::vector<UINT>{kFlags, kFlags}));
}

TEST_F(ShutdownTest, WithoutADesktopItBeepsWaitsAndShutsDown) {
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::clock::set_scale(1000.0);
  const DWORD start = plat::GetTickCount();
  // No driver is set, so no dialog can be shown and the result is that of ShutdownSystem instead
  // of 0.
  EXPECT_EQ(Shutdown("Thermal 1", 3, kFlags), TRUE);
  // Two pauses of 2000 ms between three rounds, nine tones of 100 ms and the 3 s asked for: at
  // least 7900 ms.
  EXPECT_GE(plat::GetTickCount() - start, 2 * 2000 + 9 * 100 + 3000u);
  std::vector<DWORD> tones;
  for (const auto& s : plat::beeps::read_sounds(root_)) {
    EXPECT_EQ(s.duration, 100u);
    tones.push_back(s.frequency);
  }
  EXPECT_EQ(tones, (std::vector<DWORD>{440, 880, 440, 440, 880, 440, 440, 880, 440}));
  // The missing desktop is logged after the beeps and before the wait, so it precedes the shutdown
  // event.
  EXPECT_EQ(events(), (std::vector<DWORD>{0x40000020, 0x4000001D}));
  EXPECT_EQ(requests(), std::vector<UINT>{kFlags});
}

TEST_F(ShutdownTest, ShutdownSystemFailures) {
  std::vector<BYTE> one = {1, 0, 0, 0};
  ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, "DenyShutdownPrivilege", plat::REG_DWORD, one), 0);
  EXPECT_FALSE(ShutdownSystem(kFlags));
  // A refused privilege gives two events, the reason and the failure, and ExitWindowsEx is not
  // called.
  EXPECT_EQ(events(), (std::vector<DWORD>{0xC000001C, 0x4000001F}));
  EXPECT_TRUE(requests().empty());

  std::vector<BYTE> zero = {0, 0, 0, 0};
  ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, "DenyShutdownPrivilege", plat::REG_DWORD, zero), 0);
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  // A directory in the place of the spool file makes ExitWindowsEx fail after the privilege was
  // granted.
  fs::create_directories(plat::spool::path(root_, plat::shutdown::kSpool));  // cannot be recorded
  EXPECT_FALSE(ShutdownSystem(kFlags));
  // The first two entries are from the refusal above. This time the shutdown was announced before
  // it failed, because that event is written ahead of the call.
  EXPECT_EQ(events(), (std::vector<DWORD>{0xC000001C, 0x4000001F, 0x4000001D, 0x4000001F}));
}

TEST_F(ShutdownTest, TicksThatFallDueWhileTheShutdownRunsDoNotShutDownAgain) {
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  // A slow power-off (a harmless command that only takes its time): at this scale some fifty
  // periods of the countdown timer pass while ExitWindowsEx waits for it.
  std::string command = "sleep 0.05";
  std::vector<BYTE> data(command.begin(), command.end());
  // The stored string needs its terminator, which the copied characters do not include.
  data.push_back(0);
  ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, "PowerOffCommand", plat::REG_SZ, data), 0);
  plat::clock::set_scale(1000.0);
  auto driver = drive();
  EXPECT_EQ(Shutdown("Thermal 1", 1, kFlags), 0);
  // One text means one tick was handled: the timer is stopped before the shutdown call, otherwise
  // a later tick would take the count to -1 and shut down again.
  EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText), std::vector<std::string>{"0"});
  EXPECT_EQ(requests(), std::vector<UINT>{kFlags});
  EXPECT_EQ(events(), std::vector<DWORD>{0x4000001D});
}

TEST_F(ShutdownTest, ConcurrentRequestsOpenOneDialog) {
  auto driver = drive(0);  // real time: every caller comes well within the guard
  std::vector<std::thread> callers;
  // The check and the update of the guard happen under one lock, so one caller is accepted and the
  // other three are refused without a dialog.
  for (int k = 0; k < 4; ++k) callers.emplace_back([] { Shutdown("Thermal 1", 15, kFlags); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(driver->dialogs_shown(), 1u);
}

TEST_F(ShutdownTest, OverlappingDialogsKeepTheirOwnCountdownTextAndFlags) {
  if (!privilege_holdable()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::clock::set_scale(1000.0);
  auto driver = drive();
  // 300 s last about 0.3 s of real time at this scale, long enough for the second request to start
  // and finish meanwhile.
  std::thread first([] { Shutdown("first", 300, plat::EWX_SHUTDOWN); });
  // The guard lets the second one in 15 s after the first, while the first still counts. The
  // first was accepted before its dialog showed its reason, so count from then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline is in real time, so the test cannot wait forever if the dialog does not appear.
  while (driver->texts().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const DWORD first_shown = plat::GetTickCount();
  // One second more than the guard needs.
  while (plat::GetTickCount() - first_shown < 16000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Shutdown("second", 5, plat::EWX_REBOOT), 0);
  first.join();

  // The second countdown ends some 21 s after the first began, long before the 300 s are over, so
  // its request is recorded first.
  EXPECT_EQ(requests(), (std::vector<UINT>{plat::EWX_REBOOT, plat::EWX_SHUTDOWN}));
  std::vector<HWND> windows;
  // Windows are listed in the order of their first text, which puts the first request's dialog at
  // index 0.
  for (const auto& t : driver->texts())
    if (std::find(windows.begin(), windows.end(), t.window) == windows.end()) windows.push_back(t.window);
  ASSERT_EQ(windows.size(), 2u);
  for (std::size_t w = 0; w < 2; ++w) {
    std::vector<std::string> reason, remaining;
    for (const auto& t : driver->texts())
      if (t.window == windows[w]) (t.control == zrv::shutdown::kReasonText ? reason : remaining).push_back(t.text);
    EXPECT_EQ(reason, std::vector<std::string>{w == 0 ? "first" : "second"});
    // One text per tick: a shared countdown would give other totals than 300 and 5.
    EXPECT_EQ(remaining.size(), w == 0 ? 300u : 5u);
    EXPECT_EQ(remaining.back(), "0");
  }
}

}  // namespace
