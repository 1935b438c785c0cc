// The worker's event table and its companions against the Tessel driver simulator, inside the
// test process: each case sets the event the worker read and runs its handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZarvApi.h"
#include "config.h"
#include "event_reporting.h"
#include "event_reporting_internal.h"
#include "legacy_shutdown.h"
#include "legacy_test_support.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/dialog.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/shutdown.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "snapshot.h"
#include "vltmsg.h"
#include "worker.h"
#include "worker_state.h"
#include "zarvsim/zarv_device.h"
#include "zrv/shutdown.h"

extern "C" HANDLE ghZrvEventSource;

namespace fs = std::filesystem;
using namespace legacy;
using namespace legacy_test;
using plat::dialog::ScriptedDriver;

namespace {

// Its input is 0x10 plus the supply's zero-based number: failed supplies 0x05 give 0x10 and 0x12.
constexpr DWORD kMaskOff = 0x8001E01C;
// Input 1 asks for power-off at the next reboot and 0 withdraws it; the simulator shows the result
// as power_off_at_reboot.
constexpr DWORD kPowerOff = 0x8001E020;

// Each test gets its own temporary machine and simulated driver, but the worker state, the
// snapshot, the clock and the dialog driver belong to the process. SetUp therefore gives them
// known values, and TearDown puts back what would outlast the test.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("TESSEL");
    root_ = net_->root();
    device_.emplace();
    device_->serve(root_);
    plat::eventlog::register_source(nullptr, kEventSource, VLTMSG_PATH);
    ghZrvEventSource = plat::RegisterEventSource(nullptr, kEventSource);
    ASSERT_EQ(StartEventLogger(1, 0, nullptr), 0u);
    LoadMessageModuleFrom(VLTMSG_PATH);
    SetAlertFlags(0, 0);
    ASSERT_TRUE(CreateSnapshot());
    // Three supplies of 300 per rail, 500 needed per rail, no UPS.
    device_->set_supply_status({0x07, 0, 0, 0, 0});
    // One failure leaves two supplies and 600, enough for 500; two failures leave 300, which is
    // not.
    set_requirements(500);
    // Static, so it carries over from test to test: the first starts at 0x31000000 and each later
    // one 0x01000000 ms, about 4.7 hours, after the previous start. Ticks kept by process-wide
    // state then normally lie well in the past.
    static DWORD next_start = 0x30000000;
    plat::clock::set_tick(next_start += 0x01000000);
    // One real millisecond counts as one second of clock time, so a 15-second countdown takes
    // about 15 ms.
    plat::clock::set_scale(1000);
    driver_ = ZarvDvrOpen();
    ASSERT_NE(driver_, plat::INVALID_HANDLE_VALUE);
    ASSERT_EQ(ZarvDvrGetId(), ZARV_DRIVER_TESSEL);
    // Comes last because it takes up the driver's status and fills snapshot words such as
    // kUpsStatus, so the handle and the snapshot must exist already.
    InitWorkerState(driver_);
  }
  void TearDown() override {
    // A fan countdown still running could otherwise reach its powerdown while the machine and the
    // driver are being taken apart.
    CancelFanCountdowns();
    plat::dialog::set_driver(nullptr);
    logger_drained();
    plat::clock::set_scale(1);
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the driver may never have
    // been opened.
    if (driver_ != plat::INVALID_HANDLE_VALUE) ZarvDvrClose(driver_);
    device_->stop();
    device_.reset();
    AttachSnapshot(nullptr);
    plat::DeregisterEventSource(ghZrvEventSource);
    ghZrvEventSource = nullptr;
    net_.reset();
  }

  void set_requirements(DWORD required) {
    zarvsim::Requirements r;
    r.required = {required, required, required, required};
    r.per_supply = {300, 300, 300, 300};
    device_->set_requirements(r);
  }
  void set_config_dword(const char* name, DWORD value) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&value);
    ASSERT_EQ(plat::registry::write_value(root_, kConfigKeyPath, name, plat::REG_DWORD, {b, b + 4}), 0);
  }
  void put_config() {
    set_config_dword("RunCount", 0);
    set_config_dword("BeepEnable", 1);
    set_config_dword("NetAlertEnable", 0);
    set_config_dword("SnmpTrapEnable", 0);
  }
  void handle(DWORD kind, DWORD data1 = 0, DWORD data2 = 0) {
    Worker().event = {kind, data1, data2};
    DispatchEvent();
  }
  // The u32 inputs of the controls with `code` the device received.
  std::vector<DWORD> inputs(DWORD code) const {
    std::vector<DWORD> out;
    for (const auto& c : device_->controls_seen())
      if (c.code == code && c.input.size() >= 4) {
        DWORD v;
        std::memcpy(&v, c.input.data(), 4);
        out.push_back(v);
      }
    return out;
  }
  std::vector<UINT> requests() const {
    std::vector<UINT> flags;
    for (const auto& r : plat::shutdown::read_requests(root_)) flags.push_back(r.flags);
    return flags;
  }
  // The entries since `first`, once the logger has written what was posted.
  std::vector<plat::eventlog::Record> written(DWORD first) {
    EXPECT_TRUE(logger_drained());
    return entries(root_, first);
  }
  // For handlers whose entries may arrive in either order; an expected literal must then be in
  // ascending id order too.
  static std::vector<DWORD> sorted_ids(const std::vector<plat::eventlog::Record>& records) {
    std::vector<DWORD> out = ids(records);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<plat::testkit::TempNet> net_;
  fs::path root_;
  std::optional<zarvsim::ZarvDevice> device_;
  HANDLE driver_ = plat::INVALID_HANDLE_VALUE;
};

// One row of the event table. Fields left out are still checked: empty mask_off and power_off mean
// no such control, a null countdown means no dialog, and an absent shutdown means no request. Only
// strings and words are limited to the ids and offsets they name.
struct TableCase {
  const char* name = "";
  ZarvEvent event{};
  DWORD ups = 0;
  DWORD required = 500;
  std::vector<DWORD> ids{};                             // every entry written, in any order
  std::map<DWORD, std::vector<std::string>> strings{};  // the insertion strings of some of them
  std::map<DWORD, DWORD> words{};                       // snapshot words afterwards
  std::vector<DWORD> mask_off{}, power_off{};           // inputs of 0x8001E01C and 0x8001E020
  const char* countdown = nullptr;                      // the reason shown, when a countdown ran
  std::optional<UINT> shutdown{};                       // the flags of the shutdown it started
};

TEST_F(WorkerTest, EventTableOnTheTesselDriver) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  // Channel 4 is printed in tenths and channel 6 in hundredths, which gives the 45.2 and 3.05 in
  // the rows below.
  device_->set_dvm(4, 452);
  device_->set_dvm(6, 305);
  const char* powerdown = kImmediatePowerdownText;
  // The supply rows follow from three supplies of 300. Mask 0x02 leaves 600, enough for 500 but
  // not for 700; mask 0x05 leaves 300, enough for 300 but not for 500. Power-off inputs differ by
  // path: the power switch sets the flag before its countdown ends and again on shutting down,
  // hence {1, 1}, the other powerdowns send a single 1, and the reboot sends {0, 0}.
  const std::vector<TableCase> cases = {
      {.name = "power switch, countdown runs out", .event = {0, 0, 0},
       .ids = {VLT_POWER_SWITCH_OFF, VLT_SHUTTING_DOWN}, .words = {{kPowerSwitchOn, 0}}, .power_off = {1, 1},
       .countdown = "The system is shutting down.", .shutdown = kPowerdownFlags},
      {.name = "security switch on", .event = {1, 1, 0}, .ids = {VLT_SECURITY_SWITCH_ON},
       .words = {{kSecuritySwitch, 1}}},
      {.name = "security switch off", .event = {1, 0, 0}, .ids = {VLT_SECURITY_SWITCH_OFF},
       .words = {{kSecuritySwitch, 0}}},
      {.name = "single-bit memory error", .event = {2, 3, 2}, .ids = {VLT_SINGLE_BIT_MEMORY_ERROR},
       .strings = {{VLT_SINGLE_BIT_MEMORY_ERROR, {"3", "J2"}}}},
      {.name = "supply failure, redundancy holds", .event = {3, 2, 0}, .ids = {VLT_SUPPLY_FAILURE_REDUNDANCY_HOLDS},
       .strings = {{VLT_SUPPLY_FAILURE_REDUNDANCY_HOLDS, {" 2  "}}}, .mask_off = {0x11}},
      {.name = "supply failure, redundancy lost", .event = {3, 2, 0}, .required = 700,
       .ids = {VLT_SUPPLY_FAILURE_REDUNDANCY_LOST, VLT_SHUTTING_DOWN},
       .strings = {{VLT_SUPPLY_FAILURE_REDUNDANCY_LOST, {" 2  "}}}, .power_off = {1}, .countdown = powerdown,
       .shutdown = kPowerdownFlags},
      {.name = "DC failure, redundancy holds", .event = {4, 5, 0}, .required = 300,
       .ids = {VLT_DC_FAILURE_REDUNDANCY_HOLDS}, .strings = {{VLT_DC_FAILURE_REDUNDANCY_HOLDS, {" 1  3  "}}},
       .mask_off = {0x10, 0x12}},
      {.name = "DC failure, redundancy lost", .event = {4, 5, 0},
       .ids = {VLT_DC_FAILURE_REDUNDANCY_LOST, VLT_SHUTTING_DOWN}, .power_off = {1}, .countdown = powerdown,
       .shutdown = kPowerdownFlags},
      {.name = "AC failure without a UPS", .event = {5, 3, 0}, .ids = {VLT_AC_FAILURE_NO_UPS, VLT_SHUTTING_DOWN},
       .strings = {{VLT_AC_FAILURE_NO_UPS, {" 1  2  "}}}, .power_off = {1}, .countdown = powerdown,
       .shutdown = kPowerdownFlags},
      {.name = "internal UPS failure without a UPS", .event = {6, 1, 0}, .ids = {VLT_UPS_FAILURE_NO_UPS},
       .strings = {{VLT_UPS_FAILURE_NO_UPS, {}}}},
      {.name = "internal UPS failure with a UPS", .event = {6, 1, 0}, .ups = 1, .ids = {VLT_UPS_FAILURE},
       .strings = {{VLT_UPS_FAILURE, {" 1  "}}}},
      {.name = "UPS voltage low without a UPS", .event = {7, 1, 0}, .ids = {VLT_UPS_VOLTAGE_LOW_NO_UPS}},
      {.name = "UPS voltage low with a UPS", .event = {7, 4, 0}, .ups = 1, .ids = {VLT_UPS_VOLTAGE_LOW},
       .strings = {{VLT_UPS_VOLTAGE_LOW, {" 3  "}}}},
      {.name = "CMOS battery too low", .event = {8, 0, 0}, .ids = {VLT_CMOS_BATTERY_TOO_LOW},
       .strings = {{VLT_CMOS_BATTERY_TOO_LOW, {"3.05"}}}},
      {.name = "CMOS battery low", .event = {9, 0, 0}, .ids = {VLT_CMOS_BATTERY_LOW},
       .strings = {{VLT_CMOS_BATTERY_LOW, {"3.05"}}}},
      {.name = "fans", .event = {10, 0x0C, 0}, .ids = {VLT_FANS_FAILED}, .strings = {{VLT_FANS_FAILED, {" 3  4  "}}}},
      {.name = "temperature high", .event = {11, 0, 0}, .ids = {VLT_TEMPERATURE_HIGH},
       .strings = {{VLT_TEMPERATURE_HIGH, {"45.2"}}}},
      {.name = "temperature too high", .event = {12, 0, 0}, .ids = {VLT_TEMPERATURE_TOO_HIGH, VLT_SHUTTING_DOWN},
       .strings = {{VLT_TEMPERATURE_TOO_HIGH, {"45.2"}}}, .power_off = {1}, .countdown = powerdown,
       .shutdown = kPowerdownFlags},
      {.name = "memory errors reached the threshold", .event = {13, 7, 0}, .ids = {VLT_MEMORY_ERROR_THRESHOLD},
       .strings = {{VLT_MEMORY_ERROR_THRESHOLD, {"7"}}}},
      {.name = "reboot request", .event = {14, 0, 0}, .ids = {VLT_REBOOT_REQUESTED, VLT_REBOOTING},
       .power_off = {0, 0}, .countdown = "The Brantel Module\nhas requested to reboot\nthis server.",
       .shutdown = kRebootFlags},
      {.name = "code outside the table", .event = {15, 0, 0}, .ids = {VLT_UNKNOWN_EVENT_CODE}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::clock::set_tick(plat::GetTickCount() + 20000);  // past the countdown's guard
    device_->set_ups_status(c.ups);
    set_requirements(c.required);
    // Runs after the UPS status and the requirements are set, since it takes them up, and before
    // the controls are forgotten, so its own calls to the driver are not counted against the
    // handler.
    InitWorkerState(driver_);
    device_->forget_controls();
    auto dialogs = std::make_shared<ScriptedDriver>();  // nobody presses Cancel
    plat::dialog::set_driver(dialogs);
    // Log records and shutdown requests pile up across rows, so both are marked here and only what
    // comes later is judged.
    DWORD first = next_record(root_);
    std::size_t requests_before = requests().size();

    handle(c.event.kind, c.event.data1, c.event.data2);

    auto records = written(first);
    std::vector<DWORD> want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_ids(records), want);
    for (const auto& [id, strings] : c.strings)
      for (const auto& r : records) {
        if (r.event_id != id) continue;
        EXPECT_EQ(r.strings, strings) << std::hex << id;
      }
    for (const auto& [offset, value] : c.words) EXPECT_EQ(SharedWord(offset), value) << "word " << offset;
    EXPECT_EQ(inputs(kMaskOff), c.mask_off);
    EXPECT_EQ(inputs(kPowerOff), c.power_off);
    auto reasons = dialogs->texts_of(zrv::shutdown::kReasonText);
    if (c.countdown) {
      EXPECT_EQ(reasons, std::vector<std::string>{c.countdown});
      EXPECT_EQ(dialogs->texts_of(zrv::shutdown::kRemainingText).size(), 15u);  // 15 seconds
    } else {
      EXPECT_TRUE(reasons.empty());
    }
    auto now = requests();
    ASSERT_EQ(now.size(), requests_before + (c.shutdown ? 1 : 0));
    if (c.shutdown) {
      EXPECT_EQ(now.back(), *c.shutdown);
    }
    // The fans row fails both fans of one group and so starts a 120-second countdown; at this
    // clock scale it would end after about 120 ms and add a shutdown to a later row.
    CancelFanCountdowns();
  }
}

TEST_F(WorkerTest, PowerSwitchCancelledAndRunOut) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::dialog::set_driver(std::make_shared<ScriptedDriver>(2, plat::IDCANCEL));
  DWORD first = next_record(root_);
  // Cancelling must undo both effects: the power-off flag goes from 1 back to 0, and the shared
  // word reads 1 again.
  handle(0);
  EXPECT_EQ(ids(written(first)), (std::vector<DWORD>{VLT_POWER_SWITCH_OFF, VLT_POWER_SWITCH_COUNTDOWN_ENDED}));
  EXPECT_EQ(inputs(kPowerOff), (std::vector<DWORD>{1, 0}));
  EXPECT_EQ(device_->snapshot().power_off_at_reboot, 0u);
  EXPECT_EQ(SharedWord(kPowerSwitchOn), 1u);
  EXPECT_TRUE(requests().empty());

  // Run out: the shutdown under way keeps its power-off flag, and nothing says "cancelled".
  plat::clock::set_tick(plat::GetTickCount() + 20000);
  plat::dialog::set_driver(std::make_shared<ScriptedDriver>());
  device_->forget_controls();
  first = next_record(root_);
  handle(0);
  // Listed by ascending id, not by time.
  EXPECT_EQ(sorted_ids(written(first)), (std::vector<DWORD>{VLT_SHUTTING_DOWN, VLT_POWER_SWITCH_OFF}));
  EXPECT_EQ(inputs(kPowerOff), (std::vector<DWORD>{1, 1}));
  EXPECT_EQ(device_->snapshot().power_off_at_reboot, 1u);
  EXPECT_EQ(SharedWord(kPowerSwitchOn), 0u);
  EXPECT_EQ(requests(), std::vector<UINT>{kPowerdownFlags});
}

// A supply must be left working even when nothing is needed, and what is left must cover the need.
// One present with two failed counts as none left, not as a wrapped unsigned number. Requirements
// that cannot be read mean no redundancy, plus one log entry.
TEST_F(WorkerTest, RedundancyNeedsAWorkingSupplyAndKnownRequirements) {
  struct Case {
    const char* name;
    BYTE present;
    bool requirements_fail;
    DWORD required;
    DWORD failed;
    BOOL holds;
  };
  const std::vector<Case> cases = {
      {"two of three left, 500 needed", 0x07, false, 500, 0x02, TRUE},
      {"two of three left, 700 needed", 0x07, false, 700, 0x02, FALSE},
      {"every supply failed, nothing needed", 0x07, false, 0, 0x07, FALSE},
      {"more failed than present", 0x01, false, 0, 0x06, FALSE},
      {"requirements unknown", 0x07, true, 0, 0x01, FALSE},
      {"one left, nothing needed", 0x03, false, 0, 0x01, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->set_supply_status({c.present, 0, 0, 0, 0});
    set_requirements(c.required);
    // The next row expects TRUE and no log entry, so the failure must not outlast this row.
    if (c.requirements_fail) device_->fail_control(0x8001E040, plat::ERROR_GEN_FAILURE);
    DWORD first = next_record(root_);
    InitWorkerState(driver_);
    EXPECT_EQ(RedundancyHolds(c.failed), c.holds);
    EXPECT_EQ(ids(written(first)),
              c.requirements_fail ? std::vector<DWORD>{VLT_NO_POWER_REQUIREMENTS} : std::vector<DWORD>{});
  }
}

TEST_F(WorkerTest, AcFailureOnTheUpsAndItsReturn) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::dialog::set_driver(std::make_shared<ScriptedDriver>());
  device_->set_ups_status(1);
  InitWorkerState(driver_);
  EXPECT_EQ(SharedWord(kUpsStatus), 1u);
  // A count of supplies, not the 0x07 mask.
  EXPECT_EQ(SharedWord(kSuppliesPresent), 3u);

  // AC fails: the service waits on the UPS; the restore thread polls every 15 s until it is back.
  device_->set_supply_status({0x07, 0, 0x03, 0, 0});
  DWORD first = next_record(root_);
  handle(5, 0x03);
  EXPECT_EQ(SharedWord(kWaitingForAc), 1u);
  EXPECT_EQ(ids(written(first)), std::vector<DWORD>{VLT_AC_FAILURE_ON_UPS});
  // UPS voltage low while AC is still off: the powerdown.
  first = next_record(root_);
  // Low UPS voltage powers down only while AC is off, so the supply status set above decides the
  // outcome, not the event alone.
  handle(7, 0x01);
  auto records = written(first);
  EXPECT_EQ(sorted_ids(records), (std::vector<DWORD>{VLT_SHUTTING_DOWN, VLT_UPS_VOLTAGE_LOW}));
  EXPECT_EQ(requests(), std::vector<UINT>{kPowerdownFlags});

  // AC comes back: the restore thread sees it at its next poll.
  first = next_record(root_);
  device_->set_supply_status({0x07, 0, 0, 0, 0});
  // The poll runs in its own thread, so the word has to be waited for.
  ASSERT_TRUE(wait_for([&] { return SharedWord(kWaitingForAc) == 0; }));
  EXPECT_EQ(ids(written(first)), std::vector<DWORD>{VLT_AC_RESTORED});
  // The next UPS event finds AC back: "AC has returned" with its list, and the wait is over.
  first = next_record(root_);
  // The shared word is already 0, yet this event is still taken as the return of AC: the worker's
  // own wait ends here, apart from the thread's. The same event once more is then an ordinary
  // low-voltage report.
  handle(7, 0x01);
  records = written(first);
  ASSERT_EQ(ids(records), std::vector<DWORD>{VLT_AC_RESTORED});
  EXPECT_EQ(records[0].strings, std::vector<std::string>{" 1  "});
  first = next_record(root_);
  handle(7, 0x01);
  EXPECT_EQ(ids(written(first)), std::vector<DWORD>{VLT_UPS_VOLTAGE_LOW});
}

// Fans are paired by bit: 0x03 is group 0, 0x0C group 1, 0x30 group 2 and 0xC0 group 3, and
// FanCountdownGroups has one bit per group, so 0x0C gives 0x2. A group counts down only while both
// of its fans are failed.
TEST_F(WorkerTest, FanGroupCountdowns) {
  if (!enable_shutdown_privilege()) GTEST_SKIP() << "this account cannot hold the shutdown privilege";
  plat::dialog::set_driver(std::make_shared<ScriptedDriver>());
  // Both fans of group 1, then one of them recovers.
  handle(10, 0x0C);
  EXPECT_EQ(FanCountdownGroups(), 0x2u);
  // The event carries the fans that are failed now, not a change, so 0x04 means that fan 4 runs
  // again.
  handle(10, 0x04);
  EXPECT_EQ(FanCountdownGroups(), 0u);
  // Two groups failed: only the first gets a countdown; all fans running ends every one.
  handle(10, 0x0F);
  EXPECT_EQ(FanCountdownGroups(), 0x1u);
  DWORD first = next_record(root_);
  handle(10, 0);
  EXPECT_EQ(FanCountdownGroups(), 0u);
  auto records = written(first);
  ASSERT_EQ(ids(records), std::vector<DWORD>{VLT_FANS_RUNNING});
  EXPECT_EQ(records[0].strings, std::vector<std::string>{" "});
  // A group reported twice keeps its one countdown, and its recovery still ends it: no
  // powerdown comes, well past the two minutes.
  handle(10, 0x30);
  handle(10, 0x30);
  EXPECT_EQ(FanCountdownGroups(), 0x4u);
  handle(10, 0x10);
  EXPECT_EQ(FanCountdownGroups(), 0u);
  first = next_record(root_);
  // Longer than the 120 s a countdown lasts, so one that had survived the recovery would show up
  // here as an entry or a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 300 s of clock time
  EXPECT_TRUE(ids(written(first)).empty());
  EXPECT_TRUE(requests().empty());
  // A group left failed for 120 s powers the server down.
  handle(10, 0xC0);
  ASSERT_TRUE(wait_for([&] { return !requests().empty(); }));
  EXPECT_EQ(requests(), std::vector<UINT>{kPowerdownFlags});
  // The mark is still the one from before the sleep. The search is for one id because the fan
  // report and the shutdown add entries of their own.
  auto all = ids(written(first));
  EXPECT_NE(std::find(all.begin(), all.end(), VLT_FAN_GROUP_TIMED_OUT), all.end());
  EXPECT_EQ(FanCountdownGroups(), 0u);
}

TEST_F(WorkerTest, FailedWaitsBeepsAndFlagsReadForEveryEvent) {
  DeliverySettings startup;
  put_config();
  ServiceConfig config(nullptr);
  ASSERT_EQ(config.status(), 0);
  Worker().failed_waits = 0;
  Worker().slowed_down = false;
  DWORD first = next_record(root_);
  std::size_t beeps_before = plat::beeps::read_sounds(root_).size();
  // Twelve failures and one success make 13 returns of the wait. The failure count survives the
  // success: only the first kReportedWaitFailures failures get their own entry, one closing entry
  // follows, and the rest are silent.
  for (int i = 0; i < 12; ++i) {
    if (i == 5) {
      Worker().event = {1, 1, 0};  // a success in between is handled
      AfterEventWait(TRUE, &config, startup);
    }
    AfterEventWait(FALSE, &config, startup);
  }
  // Five failures, i from 0 to 4, come before the success, so its entry belongs at index 5; this
  // needs kReportedWaitFailures to be at least 5.
  std::vector<DWORD> want(kReportedWaitFailures, VLT_EVENT_WAIT_FAILED);
  want.insert(want.begin() + 5, VLT_SECURITY_SWITCH_ON);
  want.push_back(VLT_EVENT_WAITS_FAILING);
  EXPECT_EQ(ids(written(first)), want);
  EXPECT_TRUE(Worker().slowed_down);
  // "BeepEnable": 440, 880, 440 after every return of the wait, failed ones too.
  auto sounds = plat::beeps::read_sounds(root_);
  // Three sounds for each of 13 returns, 39 in all. Fatal because the next line indexes the list;
  // its + 1 picks the middle tone of the first return.
  ASSERT_EQ(sounds.size(), beeps_before + 13 * 3);
  EXPECT_EQ(sounds[beeps_before + 1].frequency, 880u);

  // The alert flag is read again for each event; a worker without its configuration uses the
  // start-up values.
  TrapRecorder traps;
  set_config_dword("NetAlertEnable", 0);
  set_config_dword("SnmpTrapEnable", 1);
  Worker().event = {1, 0, 0};
  ASSERT_TRUE(traps.ready());
  AfterEventWait(TRUE, &config, startup);
  // The sender gives up on the answer after its limit, so under load a trap can be recorded
  // after the call has returned.
  ASSERT_TRUE(wait_for([&] { return traps.records().size() == 1u; }));
  // A value remembered from the previous event would send a second trap here.
  set_config_dword("SnmpTrapEnable", 0);
  ASSERT_TRUE(traps.ready());
  AfterEventWait(TRUE, &config, startup);
  EXPECT_EQ(traps.records().size(), 1u);
  startup.snmp_trap = 1;
  ASSERT_TRUE(traps.ready());
  // Without a configuration the start-up value 1 decides, although the registry still says 0.
  AfterEventWait(TRUE, nullptr, startup);
  EXPECT_TRUE(wait_for([&] { return traps.records().size() == 2u; }));
}

}  // namespace

namespace {

TEST_F(WorkerTest, ErrorLogCopiedToEachLogUntilTheDriverHasNoMore) {
  plat::testkit::TempNet* net = &*net_;
  fs::path loghost = net->add_machine("LOGHOST");
  ASSERT_EQ(StartEventLogger(1, 1, "LOGHOST"), 0u);
  // Each pair is the size of the data and, where given, the count reported for it; 9000 claims
  // more than the 8192 bytes there are.
  const std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> entries_in = {
      {10, std::nullopt}, {8192, std::nullopt}, {8192, 9000}};
  for (const auto& [size, count] : entries_in) {
    std::vector<std::uint8_t> data(size);
    // Adding the size tells entries apart: byte 3 is 31 in the 10-byte entry and 8213, cut to 21,
    // in the larger ones.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
    device_->add_error_log(data, count);
  }
  DWORD first_local = next_record(root_), first_remote = next_record(loghost);
  HANDLE thread = plat::CreateThread(nullptr, 0, ErrorLogThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 5000 * 1000), plat::WAIT_OBJECT_0);  // it ends by itself
  plat::CloseHandle(thread);
  // Pointers, because a list of paths would hold copies and the address test below would fail to
  // recognise root_.
  for (const fs::path* root : {&root_, &loghost}) {
    auto got = entries(*root, root == &root_ ? first_local : first_remote);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::size_t> sizes = {10, 8192, 8192};  // a count past 8192 is cut to 8192
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].event_id, VLT_ERROR_LOG_ENTRY);
      EXPECT_EQ(got[k].event_type, plat::EVENTLOG_WARNING_TYPE);
      EXPECT_TRUE(got[k].strings.empty());
      ASSERT_EQ(got[k].data.size(), sizes[k]);
      EXPECT_EQ(got[k].data[3], static_cast<BYTE>(3 * 7 + entries_in[k].first));
    }
  }
  // Reading an entry takes it out of the simulator, so none may remain once the thread has ended.
  EXPECT_EQ(device_->snapshot().error_log_entries, 0u);
}

}  // namespace
