/*
 * Tests how the legacy program shuts the machine down: directly through LegacyShutdownSystem,
 * through the countdown dialog, and on a machine without a desktop. The fixture builds a temporary
 * machine, an event source and a logger, and can make either the privilege or the final shutdown
 * call fail. A scripted driver stands in for the user at the dialog. Results are read from the
 * event log and the recorded requests. Tick count, clock scale and dialog driver are shared by the
 * whole process, so SetUp and TearDown manage them for every test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_reporting.h"
#include "legacy_shutdown.h"
#include "legacy_test_support.h"
#include "plat/clock.h"
#include "plat/dialog.h"
#include "plat/eventlog.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/shutdown.h"
#include "plat/spool.h"
#include "plat/testing/temp_machine.h"
#include "vltmsg.h"
#include "zrv/shutdown.h"

// Declared with C linkage to match its definition. The fixture opens the handle for each test and
// clears it afterwards.
extern "C" HANDLE ghZrvEventSource;

namespace fs = std::filesystem;
using namespace legacy;
using namespace legacy_test;
using plat::dialog::ScriptedDriver;

namespace {

class LegacyShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("HALTBOX");
    root_ = net_->root();
    ghZrvEventSource = plat::RegisterEventSource(nullptr, kEventSource);
    ASSERT_EQ(StartEventLogger(1, 0, nullptr), 0u);
    // Every test starts well after the requests of the one before (the 15 s guard).
    static DWORD next_start = 0x20000000;
    // The static value survives from test to test and advances by 0x01000000 ms, over four and a
    // half hours, so the 15 s guard of one test cannot reach the next.
    plat::clock::set_tick(next_start += 0x01000000);
    plat::clock::set_scale(200);
  }
  // The order matters: the logger is drained while its machine still exists, the event source is
  // closed next, and the machine goes last.
  void TearDown() override {
    plat::dialog::set_driver(nullptr);
    logger_drained();
    plat::clock::set_scale(1);
    plat::DeregisterEventSource(ghZrvEventSource);
    ghZrvEventSource = nullptr;
    net_.reset();
  }

  // The setting is written in both directions, so passing false withdraws an earlier denial.
  void deny_privilege(bool deny) {
    DWORD v = deny ? 1 : 0;
    const BYTE* b = reinterpret_cast<const BYTE*>(&v);
    ASSERT_EQ(plat::registry::write_value(root_, plat::settings::kKey, "DenyShutdownPrivilege", plat::REG_DWORD,
                                          {b, b + 4}),
              0);
  }
  // Shutdown requests cannot be recorded (the spool file is a directory), so ExitWindowsEx
  // fails; the requests recorded before stay.
  void break_shutdown(bool broken) {
    fs::path spool = plat::spool::path(root_, plat::shutdown::kSpool);
    fs::path kept = spool.string() + ".kept";
    std::error_code ec;
    // A former break is undone first whatever the argument, so repeated calls are harmless. If
    // nothing had been recorded before, there is no kept file and the directory is simply removed.
    if (fs::is_directory(spool)) {
      fs::remove_all(spool, ec);
      if (fs::exists(kept)) fs::rename(kept, spool);
    }
    if (!broken) return;
    if (fs::exists(spool)) fs::rename(spool, kept);
    fs::create_directories(spool);
  }
  std::vector<DWORD> events() {
    // Entries still in the logger's queue would be missing without this.
    logger_drained();
    return ids(entries(root_));
  }
  std::vector<UINT> requests() const {
    std::vector<UINT> flags;
    for (const auto& r : plat::shutdown::read_requests(root_)) flags.push_back(r.flags);
    return flags;
  }
  // With a tick count the driver presses Cancel after that many ticks; with -1 it lets the
  // countdown run out. The caller shares ownership so that it can read the shown texts afterwards.
  std::shared_ptr<ScriptedDriver> drive(int ticks = -1) {
    auto driver = std::make_shared<ScriptedDriver>(ticks);
    plat::dialog::set_driver(driver);
    return driver;
  }

  // Optional so that SetUp can build the machine and TearDown can destroy it at a chosen point.
  std::optional<plat::testkit::TempNet> net_;
  fs::path root_;
};

TEST_F(LegacyShutdownTest, ShutdownSystemTable) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  struct Case {
    UINT flags;
    bool denied, exit_fails;
    BOOL result;
    std::vector<DWORD> events;  // on the start-up source, and 0xE0000001 of the power-off flag
  };
  // A denied privilege ends the attempt before VLT_SHUTTING_DOWN or VLT_REBOOTING is logged. When
  // only the exit call fails, those entries are there and the failure entry joins them.
  const std::vector<Case> cases = {
      {kPowerdownFlags, true, false, FALSE, {VLT_NO_SHUTDOWN_PRIVILEGE, VLT_SHUTDOWN_FAILED}},
      {kRebootFlags, true, false, FALSE, {VLT_NO_SHUTDOWN_PRIVILEGE, VLT_REBOOT_FAILED}},
      {kPowerdownFlags, false, false, TRUE, {VLT_SHUTTING_DOWN, VLT_NO_DRIVER}},
      {kPowerdownFlags, false, true, FALSE, {VLT_SHUTTING_DOWN, VLT_NO_DRIVER, VLT_SHUTDOWN_FAILED}},
      {kRebootFlags, false, false, TRUE, {VLT_REBOOTING, VLT_NO_DRIVER}},
      {kRebootFlags, false, true, FALSE, {VLT_REBOOTING, VLT_NO_DRIVER, VLT_REBOOT_FAILED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " denied " << c.denied << " exit fails " << c.exit_fails);
    DWORD first = next_record(root_);
    std::size_t requests_before = requests().size();
    deny_privilege(c.denied);
    break_shutdown(c.exit_fails);
    EXPECT_EQ(LegacyShutdownSystem(c.flags), c.result);
    ASSERT_TRUE(logger_drained());
    std::vector<DWORD> got = ids(entries(root_, first));
    // The power-off flag's failed open goes through the logger; its place among the direct
    // entries is not fixed.
    std::sort(got.begin(), got.end());
    std::vector<DWORD> want = c.events;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Requests are read from the spool that was moved aside, so it must be back before they are
    // counted.
    break_shutdown(false);
    EXPECT_EQ(requests().size(), requests_before + (c.result ? 1 : 0));
    if (c.result) {
      EXPECT_EQ(requests().back(), c.flags);
    }
  }
}

TEST_F(LegacyShutdownTest, CountdownTellsWhetherAShutdownStarted) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  deny_privilege(false);
  {
    auto driver = drive(3);  // Cancel after three ticks
    CountdownResult r = ShutdownCountdown("first reason", 15, kPowerdownFlags);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.shutdown_started);
    EXPECT_EQ(driver->texts_of(zrv::shutdown::kReasonText), std::vector<std::string>{"first reason"});
    // The countdown shows the remaining time after each tick, so 15 seconds cancelled at the third
    // tick gives 14, 13, 12.
    EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText), (std::vector<std::string>{"14", "13", "12"}));
    EXPECT_TRUE(requests().empty());
  }
  // Within 15 s of the accepted one: refused.
  CountdownResult refused = ShutdownCountdown("again", 15, kPowerdownFlags);
  // A refusal returns a positive number below 15000, while an accepted countdown returns 0, even a
  // cancelled one. shutdown_started is therefore needed to tell whether anything happened.
  EXPECT_GT(refused.result, 0);
  EXPECT_LT(refused.result, 15000);
  EXPECT_FALSE(refused.shutdown_started);

  // Moves 20 s ahead, past the 15 s guard.
  plat::clock::set_tick(plat::GetTickCount() + 20000);
  {
    auto driver = drive();  // nobody presses anything: it runs out
    CountdownResult r = ShutdownCountdown(kImmediatePowerdownText, kImmediatePowerdownSeconds, kPowerdownFlags);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.shutdown_started);
    EXPECT_EQ(driver->texts_of(zrv::shutdown::kRemainingText).back(), "0");
    // The list holds this one request, which also shows that the cancelled and the refused
    // countdown added none.
    EXPECT_EQ(requests(), std::vector<UINT>{kPowerdownFlags});
  }
  plat::clock::set_tick(plat::GetTickCount() + 20000);
  {
    deny_privilege(true);  // it runs out, but the shutdown fails
    auto driver = drive();
    EXPECT_FALSE(ShutdownCountdown("denied", 1, kPowerdownFlags).shutdown_started);
  }
}

// The second half sets no dialog driver, which puts the countdown on its path without a desktop.
TEST_F(LegacyShutdownTest, DialogAndThePathWithoutADesktop) {
  const plat::DialogTemplate& d = CountdownDialog();
  EXPECT_EQ(d.resource_id, 102);
  EXPECT_EQ(d.caption, "System Shutdown in progress!");
  EXPECT_EQ(std::make_pair(d.cx, d.cy), std::make_pair(short{154}, short{107}));
  std::vector<std::pair<int, std::string>> controls;
  for (const auto& c : d.controls) controls.emplace_back(c.id, c.text);
  EXPECT_EQ(controls, (std::vector<std::pair<int, std::string>>{
                          {2, "Cancel"}, {1001, "..."}, {-1, "Seconds Remaining:"}, {1000, "???"}}));

  // No desktop: the beeps, this program's own event, the wait, then the shutdown.
  deny_privilege(true);
  CountdownResult r = ShutdownCountdown("headless", 1, kPowerdownFlags);
  EXPECT_EQ(r.result, FALSE);
  EXPECT_FALSE(r.shutdown_started);
  // The denied privilege stops the run before the power-off flag is tried, so there is no
  // VLT_NO_DRIVER and the entries can be compared in order, unsorted.
  EXPECT_EQ(events(), (std::vector<DWORD>{VLT_NO_DESKTOP, VLT_NO_SHUTDOWN_PRIVILEGE, VLT_SHUTDOWN_FAILED}));
}

}  // namespace
