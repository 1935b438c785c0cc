// The board API's exports in each mode (none, simulate, board), and the board operations against
// the board simulator.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "AttachTable.h"
#include "MSGMAN.h"
#include "Indications.h"
#include "KpxBuilders.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "UpdateSession.h"
#include "api_fixture.h"
#include "plat/clock.h"
#include "plat/eventlog.h"

namespace {

HANDLE const kInvalid = plat::INVALID_HANDLE_VALUE;

// Every device-control export with `h`, as BOOL or status word, after the other exports left
// `value` (GetDvm's output) alone or not.
struct DeviceAnswers {
  BOOL event, log, dvm, supply, power_off, watchdog, disks, disk_control, requirements;
  DWORD security, power_switch, ups;
  DWORD dvm_value;
  PowerSupplyStatus supply_status;
};

DeviceAnswers AskDevice(HANDLE h, DWORD channel) {
  DeviceAnswers a{};
  ZarvEvent event{};
  static SusErrorLogRecord log;  // 8 KiB
  InstalledDisksRecord disks{};
  DiskControlRecord control{};
  PowerRequirements requirements{};
  a.supply_status = {9, 9, 9, 9, 9};
  a.dvm_value = 4242;
  a.log = ZarvDvrGetSusErrorLog(h, &log);
  a.dvm = ZarvDvrGetDvm(h, channel, &a.dvm_value);
  a.supply = ZarvDvrGetPowerSupplyStatus(h, &a.supply_status);
  a.power_off = ZarvDvrEnablePowerOffAtReboot(h, 1);
  a.watchdog = ZarvDvrEnableWatchDogTimer(h, 1);
  a.disks = ZarvDvrGetInstalledDisks(h, &disks);
  a.disk_control = ZarvDvrSetDiskControl(h, &control);
  a.requirements = ZarvDvrGetPowerRequirements(h, &requirements);
  a.security = ZarvDvrGetSecuritySwitchStatus(h);
  a.power_switch = ZarvDvrGetPowerSwitchStatus(h);
  a.ups = ZarvDvrGetUpsStatus(h);
  (void)event;
  return a;
}

// Every board-mode export; true for those that reported success.
std::vector<bool> AskBoard(HANDLE h) {
  MetricRecord metric{};
  KpxMessage console(KpxMsg::ConsoleToBoard);
  WORD kind = 0;
  char name[32];
  BYTE value[8];
  WORD items[1] = {7};
  const BYTE alert[2] = {1, 2};
  return {
      ZarvAddUser(h, "u", "d", "p") != FALSE,
      ZarvModifyUser(h, "u", "Modified", "q") != FALSE,
      ZarvDelUser(h, "u") != FALSE,
      ZarvAgentAlert(h, alert, 2, 3) != FALSE,
      ZarvSetTemperatureMetric(h, &metric) != FALSE,
      ZarvGetTemperatureMetric(h, &metric) != FALSE,
      ZarvSetVoltageMetric(h, &metric) != FALSE,
      ZarvGetVoltageMetric(h, &metric) != FALSE,
      ZarvFromConsole(h, &console) != FALSE,
      ZarvAddStatusItem(h, 7, 0, "x", 1, value) != FALSE,
      ZarvGetStatusItem(h, 7, &kind, name, sizeof name, value, sizeof value) != FALSE,
      ZarvDelStatusItem(h, items, 1) != FALSE,
      ZarvBeginUpdate(h, 2) != FALSE,  // never a valid update
  };
}

class NoBoard : public ApiMachine {
 protected:
  void SetUp() override { Start(false); }
};

TEST_F(NoBoard, WithoutDriverAndBoardNothingOpensAndEveryExportRefuses) {
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);  // the load's own result
  EXPECT_FALSE(LibraryInitialised());
  EXPECT_EQ(AttachedCount(), 0);
  EXPECT_EQ(ZarvDvrOpen(), kInvalid);
  EXPECT_EQ(ZarvDvrGetId(), ZARV_DRIVER_NONE);
  EXPECT_EQ(ZarvDvrGetLastError(), plat::ERROR_FILE_NOT_FOUND);
  DeviceAnswers a = AskDevice(kInvalid, 3);
  EXPECT_FALSE(a.log || a.dvm || a.supply || a.power_off || a.watchdog || a.disks || a.disk_control || a.requirements);
  EXPECT_EQ(a.security + a.power_switch + a.ups, 0u);
  EXPECT_EQ(a.dvm_value, 3u);  // the channel is written before the back-end is chosen
  for (bool ok : AskBoard(kInvalid)) EXPECT_FALSE(ok);
  EXPECT_EQ(KrlDvrOpen(), kInvalid);  // an uninitialised library makes no board handle
  EXPECT_EQ(ZarvDvrClose(kInvalid), FALSE);
}

TEST_F(NoBoard, SimulateOpensOnceUntilClosedAndAnswersNoDeviceCall) {
  EXPECT_EQ(ZarvDvrSimulateOpen(), ZARV_SIMULATE_HANDLE);
  EXPECT_EQ(ZarvDvrSimulateOpen(), kInvalid);
  EXPECT_EQ(ZarvDvrGetLastError(), 33u);
  DeviceAnswers a = AskDevice(ZARV_SIMULATE_HANDLE, 4);
  EXPECT_FALSE(a.log || a.dvm || a.supply || a.power_off || a.watchdog || a.disks || a.disk_control || a.requirements);
  EXPECT_EQ(a.security + a.power_switch + a.ups, 0u);
  EXPECT_EQ(a.dvm_value, 4242u);  // untouched
  ZarvEvent event{};
  EXPECT_FALSE(ZarvDvrGetEvent(ZARV_SIMULATE_HANDLE, &event));
  EXPECT_EQ(ZarvDvrGetId(), ZARV_DRIVER_NONE);
  EXPECT_EQ(ZarvDvrClose(ZARV_SIMULATE_HANDLE), 0);
  EXPECT_EQ(ZarvDvrSimulateOpen(), ZARV_SIMULATE_HANDLE);
  ZarvDvrSimulateClose();
  EXPECT_EQ(ZarvDvrSimulateOpen(), ZARV_SIMULATE_HANDLE);
}

class DeviceName : public ApiMachine {};

TEST_F(DeviceName, TheRegistryNamesTheBoardDeviceElseAWarningAndTheDefault) {
  net_.emplace("BOARD");
  {
    DrvInfo info;
    EXPECT_STREQ(info.GetDriverName(), "\\\\.\\KPX");
    DrvInfo again;
    again.GetDriverName();
  }
  std::vector<plat::eventlog::Record> entries;
  ASSERT_EQ(plat::eventlog::read_records(net_->root(), 1, &entries), 0u);
  ASSERT_EQ(entries.size(), 2u);  // once per lookup
  EXPECT_EQ(entries[0].source, "ZARV");
  EXPECT_EQ(entries[0].event_id, 0x8FFF0016u);
  EXPECT_EQ(entries[0].event_type, plat::EVENTLOG_WARNING_TYPE);

  NT_SEC sec;
  NT_Reg key;
  key.Create("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL", plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS,
             sec.GetAttributes());
  const char* other = "\\\\.\\KPX2";
  key.SetValue("Device Driver", other, plat::REG_SZ, std::strlen(other) + 1);
  board_.serve(net_->root(), "KPX2");
  ZarvApiResetForTests();
  attached_ = DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != FALSE;
  ASSERT_TRUE(LibraryInitialised());  // the named device was found
  HANDLE h = OpenBoard();
  DWORD value = 0;
  EXPECT_TRUE(ZarvDvrGetDvm(h, 4, &value));
  EXPECT_NE(ZarvDvrClose(h), 0);
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  attached_ = false;
  // The last detach's final state, on that device.
  EXPECT_TRUE(board_.wait_received(
      [](const std::vector<boardsim::Received>& all) {
        for (auto& r : all)
          if (r.message.GetId() == KpxMsg::HostState && r.message.GetWord(0) == KpxHostState::Unloaded) return true;
        return false;
      },
      10s));
}

TEST_F(DeviceName, AFailedFirstProcessSetUpCountsNothingAndStopsItsThreads) {
  net_.emplace("BOARD");
  board_.serve(net_->root());
  // A misc queue with no room: the set-up request cannot be queued.
  MessageQueue misc(kMiscQueue, 40, "KPX_QUEUE_MUTEX");
  while (misc.Put(KpxMessage(KpxMsg::MiscNotification))) {
  }
  ZarvApiResetForTests();
  EXPECT_FALSE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_FALSE(LibraryInitialised());
  EXPECT_EQ(AttachTable().Count(), 0);
  EXPECT_EQ(ZarvDvrOpen(), plat::INVALID_HANDLE_VALUE);
  // The board reader and writer it started have closed their device files.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (board_.snapshot().handles_open != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(board_.snapshot().handles_open, 0u);
}

class BoardApi : public ApiMachine {
 protected:
  void SetUp() override {
    Start(true);
    ASSERT_TRUE(attached_);
    ASSERT_TRUE(LibraryInitialised());
    h_ = OpenBoard();
    // The set-up the attach asked for comes first; the tests look at what follows it.
    ASSERT_TRUE(AwaitSetUps(1));
    board_.forget_received();
  }
  void TearDown() override {
    ZarvDvrClose(h_);
    ApiMachine::TearDown();
  }
  HANDLE h_ = nullptr;
};

TEST_F(BoardApi, DeviceExportsGiveTheBoardsFixedAnswersAndItsChannels) {
  DeviceAnswers a = AskDevice(h_, 0);
  EXPECT_TRUE(a.supply && a.power_off && a.watchdog && a.dvm);
  EXPECT_FALSE(a.log || a.disks || a.disk_control || a.requirements);
  EXPECT_EQ(a.security + a.power_switch + a.ups, 0u);
  const BYTE one_supply[5] = {1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&a.supply_status, one_supply, 5), 0);

  board_.set_voltage(1, -4.75f);
  board_.set_voltage(3, -11.5f);
  board_.set_temperature(1, 31.5f);
  struct Channel {
    DWORD channel;
    BOOL ok;
    DWORD value;
  };
  const Channel channels[] = {
      {0, TRUE, 500}, {6, TRUE, 500}, {16, TRUE, 475}, {2, TRUE, 1200}, {3, TRUE, 1150},
      {4, TRUE, 250}, {17, TRUE, 315}, {1, TRUE, 0},   {5, FALSE, 5},   {18, FALSE, 18},
  };
  for (const Channel& c : channels) {
    DWORD value = 99;
    EXPECT_EQ(ZarvDvrGetDvm(h_, c.channel, &value), c.ok) << c.channel;
    EXPECT_EQ(value, c.value) << c.channel;
  }
  ZarvEvent none{};
  EXPECT_FALSE(ZarvDvrGetEvent(kInvalid, &none));
}

TEST_F(BoardApi, SimulateModeAnswersDeviceCallsWhileBoardExportsStillReachTheBoard) {
  EXPECT_EQ(ZarvDvrSimulateOpen(), ZARV_SIMULATE_HANDLE);
  DeviceAnswers a = AskDevice(h_, 4);
  EXPECT_FALSE(a.supply || a.power_off || a.watchdog || a.dvm);
  EXPECT_EQ(a.dvm_value, 4242u);
  std::vector<bool> board = AskBoard(h_);
  std::vector<bool> expected(board.size(), true);
  expected.back() = false;  // BeginUpdate(2)
  EXPECT_EQ(board, expected);
  EXPECT_EQ(ZarvDvrClose(ZARV_SIMULATE_HANDLE), 0);
  EXPECT_EQ(ZarvDvrGetId(), ZARV_DRIVER_BOARD);
  EXPECT_TRUE(Received(KpxMsg::BeginUpdate).empty());
}

TEST_F(BoardApi, ClosedAndStaleHandlesAreRefused) {
  HANDLE second = ZarvDvrOpen();
  ASSERT_NE(second, kInvalid);
  EXPECT_NE(ZarvDvrClose(second), 0);
  DWORD value = 0;
  EXPECT_FALSE(ZarvDvrGetDvm(second, 4, &value));
  EXPECT_FALSE(ZarvAddUser(second, "u", "d", "p"));
  EXPECT_EQ(ZarvDvrClose(second), FALSE);
  HANDLE forged = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(h_) + 4000);
  EXPECT_FALSE(ZarvDvrGetDvm(forged, 4, &value));
  EXPECT_EQ(KrlDvrClose(nullptr), 0);
  EXPECT_EQ(KrlDvrClose(kInvalid), 0);
  EXPECT_TRUE(ZarvDvrGetDvm(h_, 4, &value));  // the other handle still works
}

TEST_F(BoardApi, UsersAlertsAndStatusItemsReachTheBoard) {
  ASSERT_TRUE(ZarvAddUser(h_, "admin", "Administrator", "secret"));
  ASSERT_TRUE(ZarvModifyUser(h_, "admin", "Modified", "better"));
  auto adds = Received(KpxMsg::AddUser);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(board_.snapshot().users.at("admin").password, "better");
  ASSERT_TRUE(ZarvAddUser(h_, "guest", "g", "g"));
  ASSERT_TRUE(ZarvDelUser(h_, "guest"));
  EXPECT_EQ(board_.snapshot().users.count("guest"), 0u);

  const BYTE data[3] = {7, 8, 9};
  ASSERT_TRUE(ZarvAgentAlert(h_, data, 3, 0x10005));
  auto alerts = board_.snapshot().alerts;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].code, 5);
  EXPECT_EQ(alerts[0].data, (std::vector<std::uint8_t>{7, 8, 9}));

  DWORD number = 0x01020304;
  ASSERT_TRUE(ZarvAddStatusItem(h_, 12, 2, "Uptime", 4, &number));
  ASSERT_TRUE(ZarvAddStatusItem(h_, 13, 7, "Bad", 4, &number));  // no item, an empty list
  EXPECT_EQ(Received(KpxMsg::AddStatusItem).back().GetWord(0), 0);
  WORD kind = 0;
  char name[16] = {};
  DWORD value = 0;
  ASSERT_TRUE(ZarvGetStatusItem(h_, 12, &kind, name, sizeof name, &value, sizeof value));
  EXPECT_EQ(kind, 2);
  EXPECT_STREQ(name, "Uptime");
  EXPECT_EQ(value, number);
  const WORD gone[1] = {12};
  ASSERT_TRUE(ZarvDelStatusItem(h_, gone, 1));
  EXPECT_FALSE(ZarvGetStatusItem(h_, 12, &kind, name, sizeof name, &value, sizeof value));
}

TEST_F(BoardApi, MetricsRoundTripWithEachSensorInItsOwnRow) {
  MetricRecord set{};
  set.at(0, METRIC_HIGH) = 50, set.at(0, METRIC_LOW) = 10, set.at(0, METRIC_PANIC) = 60;
  set.at(0, METRIC_RISING) = 3, set.at(0, METRIC_START) = 45;
  ASSERT_TRUE(ZarvSetTemperatureMetric(h_, &set));  // Remote Low 0.0: On Board only
  ASSERT_TRUE(AwaitReceived(KpxMsg::SetTemperatureThresholds, 1));
  KpxMessage first = Received(KpxMsg::SetTemperatureThresholds).back();
  EXPECT_EQ(first.GetWord(0), 1);
  set.at(1, METRIC_HIGH) = 40, set.at(1, METRIC_LOW) = 15, set.at(1, METRIC_PANIC) = 55;
  set.at(1, METRIC_RISING) = 2, set.at(1, METRIC_START) = 35;
  ASSERT_TRUE(ZarvSetTemperatureMetric(h_, &set));
  ASSERT_TRUE(AwaitReceived(KpxMsg::SetTemperatureThresholds, 2));
  EXPECT_EQ(Received(KpxMsg::SetTemperatureThresholds).back().GetWord(0), 2);

  MetricRecord got{};
  got.cells[39] = 77;  // cells outside the table are never touched
  ASSERT_TRUE(ZarvGetTemperatureMetric(h_, &got));
  for (std::size_t row = 0; row < 2; ++row)
    for (std::size_t column = 0; column < 5; ++column)
      EXPECT_FLOAT_EQ(got.at(row, column), set.at(row, column)) << row << "," << column;
  EXPECT_EQ(got.cells[39], 77);

  MetricRecord volts{};
  const float limits[4][2] = {{5.5f, 4.5f}, {-4.5f, -5.5f}, {13.f, 11.f}, {-11.f, -13.f}};
  for (std::size_t rail = 0; rail < 4; ++rail) {
    volts.at(rail, METRIC_HIGH) = limits[rail][0];
    volts.at(rail, METRIC_LOW) = limits[rail][1];
  }
  ASSERT_TRUE(ZarvSetVoltageMetric(h_, &volts));
  MetricRecord read{};
  ASSERT_TRUE(ZarvGetVoltageMetric(h_, &read));
  for (std::size_t rail = 0; rail < 4; ++rail) {
    EXPECT_FLOAT_EQ(read.at(rail, METRIC_HIGH), limits[rail][0]);
    EXPECT_FLOAT_EQ(read.at(rail, METRIC_LOW), limits[rail][1]);
  }
}

TEST_F(BoardApi, EventsAreTranslatedAcknowledgedAndTheWaitGoesOnForNonEvents) {
  struct Case {
    std::vector<WORD> reasons;  // indications the board sends, in order (0: a reboot request)
    DWORD kind;                 // what the wait returns
    std::size_t acks;           // 27s sent for them
  };
  const Case cases[] = {
      {{1802}, 8, 1},
      {{1804, 1801}, 9, 2},
      {{1808}, 12, 1},
      {{1813}, 5, 1},
      {{1800, 1799, 1815, 0xFFFF}, 14, 3},  // not events, then a reboot request
  };
  std::size_t acks = 0;
  for (const Case& c : cases) {
    for (WORD r : c.reasons) r == 0xFFFF ? board_.reboot_request() : board_.indicate(r);
    ZarvEvent event{99, 98, 97};
    ASSERT_TRUE(ZarvDvrGetEvent(h_, &event));
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.data1, 98u);  // the board writes only the kind
    acks += c.acks;
    EXPECT_TRUE(AwaitReceived(KpxMsg::IndicationAck, acks));
  }
  EXPECT_EQ(Received(KpxMsg::IndicationAck).size(), acks);
}

TEST_F(BoardApi, AnIndicationWithReasonZeroNeverReturnsAStaleKind) {
  board_.indicate(0);
  board_.indicate(1811);
  ZarvEvent event{12, 0, 0};
  ASSERT_TRUE(ZarvDvrGetEvent(h_, &event));
  EXPECT_EQ(event.kind, 5u);  // reason 0 was no event: the wait went on
  EXPECT_TRUE(AwaitReceived(KpxMsg::IndicationAck, 2));
}

TEST_F(BoardApi, AFailedForwardStillReturnsTheEventAndADeadReaderLosesItsCopies) {
  // Two more attached processes that read events and take none (their entries live as long as
  // these objects hold them).
  auto stalled = std::make_unique<AttachTable>();
  auto dying = std::make_unique<AttachTable>();
  int count = 0;
  for (AttachTable* t : {stalled.get(), dying.get()}) {
    ASSERT_TRUE(t->Join([] { return true; }, &count));
    t->SetReader(true);
  }
  EXPECT_EQ(count, 3);
  MessageQueue events(kEventQueue, 40, "KPX_QUEUE_MUTEX");
  // Each event taken here leaves a copy for each, until the copies would take the room kept for
  // the board's messages (after 31 copies: 16 for the first reader, 15 for the second); later
  // copies are refused, while the board's events still come in and are returned.
  const int copies = events.Capacity() - 1 - MSGMAN::kBoardRoom;
  for (int i = 0; i < 20; ++i) {
    board_.indicate(1802);
    ZarvEvent event{};
    ASSERT_TRUE(ZarvDvrGetEvent(h_, &event)) << i;
    EXPECT_EQ(event.kind, 8u);
  }
  EXPECT_EQ(events.Count(), copies);

  dying.reset();  // its process ends without detaching
  std::atomic<DWORD> kind{0};
  std::thread reader([&] {
    ZarvEvent event{};
    if (ZarvDvrGetEvent(h_, &event)) kind = event.kind;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events.Count() != copies / 2 + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(events.Count(), copies / 2 + 1);  // the dead reader's copies went when the wait began
  board_.indicate(1801);
  reader.join();  // bounded: the indication is on its way
  EXPECT_EQ(kind.load(), 9u);
  EXPECT_EQ(events.Count(), copies / 2 + 2);  // one more copy, for the stalled reader alone
  stalled->Leave([] {});
}

TEST_F(BoardApi, WakeReleasesAWaitingToConsoleAndConsolePacketsPassBothWays) {
  std::atomic<int> result{-1};
  std::thread reader([&] {
    KpxMessage in;
    result = ZarvToConsole(h_, &in);
  });
  KrlWakeToConsole(h_);
  reader.join();  // bounded: the wake record is there for the reader at once
  EXPECT_EQ(result.load(), FALSE);
  KpxMessage from_board(KpxMsg::ConsoleFromBoard);
  from_board.SetWord(0, 0x1234);
  from_board.SetLength(2);
  board_.send(from_board);  // the board reader puts it into the misc pipe
  KpxMessage in;
  EXPECT_TRUE(ZarvToConsole(h_, &in));
  EXPECT_EQ(in.GetWord(0), 0x1234);

  KpxMessage packet(KpxMsg::ConsoleToBoard);
  packet.SetWord(0, 0x8A01);
  packet.SetLength(2);
  ASSERT_TRUE(ZarvFromConsole(h_, &packet));
  ASSERT_TRUE(AwaitReceived(KpxMsg::ConsoleToBoard, 1));
  EXPECT_EQ(Received(KpxMsg::ConsoleToBoard)[0].GetWord(0), 0x8A01);
}

TEST_F(BoardApi, ReinitializeQueuesOneMoreSetUpForTheHousekeeping) {
  // This process was the first to attach: it asked for the set-up once (done before the test).
  ZarvReinitialize(h_);
  ASSERT_TRUE(AwaitSetUps(1));
  EXPECT_EQ(Received(KpxMsg::SetVoltageThresholds).size(), 1u);
  EXPECT_EQ(Drain(kMiscQueue, KpxMsg::Reinitialize), 0);  // served, not left waiting
}

TEST_F(BoardApi, ResetIsSentOnceWithinThirtySecondsAndAgainAfter) {
  // The board is silent for a moment after a reset: the poll's first request goes unanswered and
  // waits its 10 s, on a clock that runs 50 times faster.
  plat::clock::set_scale(50);
  board_.set_reset_silence(50ms);
  ZarvReset(h_);
  EXPECT_EQ(board_.snapshot().resets, 1u);
  ZarvReset(h_);  // ten seconds later, as far as the clock knows
  EXPECT_EQ(board_.snapshot().resets, 1u);
  plat::clock::set_tick(plat::GetTickCount() + 31000);
  ZarvReset(h_);
  EXPECT_EQ(board_.snapshot().resets, 2u);
  DWORD value = 0;
  EXPECT_TRUE(ZarvDvrGetDvm(h_, 4, &value));  // the board answers after each
  plat::clock::set_scale(1);
}

class Update : public BoardApi {
 protected:
  std::string Image(const char* name, std::size_t size) {
    std::filesystem::path path = net_->net() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return path.string();
  }
  static void Name(const char* value, const std::string& path) {
    NT_SEC sec;
    NT_Reg key;
    key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, sec.GetAttributes());
    key.SetValue(value, path.c_str(), plat::REG_SZ, path.size() + 1);
  }
};

TEST_F(Update, BeginUpdateIsTrueOnlyWhenTheSessionCompleted) {
  KrlWaitLimits().update_session = 20000;
  Name(UpdateSession::kBiosValue, Image("bios.bin", 3000));
  EXPECT_FALSE(ZarvBeginUpdate(h_, 0));  // no application image: no session can run
  Name(UpdateSession::kApplicationValue, Image("app.bin", 2000));
  EXPECT_TRUE(ZarvBeginUpdate(h_, 1));
  EXPECT_EQ(board_.snapshot().updates_completed, 1);
  EXPECT_EQ(board_.snapshot().images.at(1).size(), 2000u);
}

}  // namespace
