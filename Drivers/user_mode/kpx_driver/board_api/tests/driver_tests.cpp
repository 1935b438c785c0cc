// The board API over the Tessel driver: each export's device control on the wire, failures and
// their stored error, and a process that has both the driver and the board open.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "plat/errors.h"
#include "zarvsim/zarv_device.h"

namespace {

// Checks the Zarv exports against a simulated Tessel driver instead of the board. The fixtures
// attach the library, serve a simulated device under the temporary machine's root and open a
// handle; the tests call exports on that handle and then read back what the simulator recorded.
// One fixture has the driver alone, the other has the board as well, to show that a handle stays
// with the back-end that opened it. The device must be served before ZarvDvrOpen, because the open
// settles which back-end answers.
HANDLE const kInvalid = plat::INVALID_HANDLE_VALUE;

std::vector<std::uint8_t> Bytes(const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + n};
}
// Gives the four bytes of a DWORD as they lie in memory, so 3 becomes 3, 0, 0, 0 on a
// little-endian machine.
std::vector<std::uint8_t> Word(DWORD v) { return Bytes(&v, 4); }

class TesselDriver : public ApiMachine {
 protected:
  void SetUp() override {
    Start(false);  // no board device: the library stays uninitialised
    driver_.serve(net_->root());
    h_ = ZarvDvrOpen();
    ASSERT_NE(h_, kInvalid);
    ASSERT_EQ(ZarvDvrGetId(), ZARV_DRIVER_TESSEL);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed ASSERT in SetUp, so h_ may still be kInvalid here.
    // The handle is closed while the device is still being served.
    if (h_ != kInvalid) ZarvDvrClose(h_);
    driver_.stop();
    ApiMachine::TearDown();
  }
  zarvsim::ZarvDevice driver_;
  HANDLE h_ = kInvalid;
};

// The calls below must stay in the same order as the rows of the expected table, since the
// recorded controls are compared by index.
TEST_F(TesselDriver, EachExportIsOneControlWithItsCodeAndBuffer) {
  driver_.inject({5, 6, 7});
  driver_.add_error_log({1, 2, 3});
  driver_.set_dvm(3, 1234);
  driver_.set_security_switch(1);
  driver_.set_power_switch(2);
  driver_.set_ups_status(3);
  // Five different bytes, so a field read from the wrong offset shows up; the first, third and
  // fifth are checked below.
  driver_.set_supply_status({0x1F, 0xAA, 0x02, 0xBB, 0xCC});
  zarvsim::Requirements need{{10, 20, 30, 40}, 99, {5, 6, 7, 8}};
  driver_.set_requirements(need);
  std::array<std::uint8_t, 64> disks{};
  disks[0] = 3, disks[63] = 9;
  driver_.set_installed_disks(disks);

  ZarvEvent event{};
  ASSERT_TRUE(ZarvDvrGetEvent(h_, &event));
  EXPECT_EQ(event.kind, 5u);
  EXPECT_EQ(event.data1, 6u);
  EXPECT_EQ(event.data2, 7u);
  static SusErrorLogRecord log;
  ASSERT_TRUE(ZarvDvrGetSusErrorLog(h_, &log));
  EXPECT_EQ(log.count, 3u);
  EXPECT_EQ(log.data[2], 3);
  DWORD value = 0;
  ASSERT_TRUE(ZarvDvrGetDvm(h_, 3, &value));
  EXPECT_EQ(value, 1234u);
  EXPECT_EQ(ZarvDvrGetSecuritySwitchStatus(h_), 1u);
  PowerSupplyStatus supplies{};
  ASSERT_TRUE(ZarvDvrGetPowerSupplyStatus(h_, &supplies));
  EXPECT_EQ(supplies.present, 0x1F);
  EXPECT_EQ(supplies.ac_failure, 0x02);
  EXPECT_EQ(supplies.reserved4, 0xCC);
  ASSERT_TRUE(ZarvDvrEnablePowerOffAtReboot(h_, 1));
  EXPECT_EQ(ZarvDvrGetPowerSwitchStatus(h_), 2u);
  EXPECT_EQ(ZarvDvrGetUpsStatus(h_), 3u);
  ASSERT_TRUE(ZarvDvrEnableWatchDogTimer(h_, 1));
  InstalledDisksRecord installed{};
  ASSERT_TRUE(ZarvDvrGetInstalledDisks(h_, &installed));
  EXPECT_EQ(installed.bytes[63], 9);
  DiskControlRecord control{{1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(ZarvDvrSetDiskControl(h_, &control));
  PowerRequirements requirements{};
  ASSERT_TRUE(ZarvDvrGetPowerRequirements(h_, &requirements));
  EXPECT_EQ(requirements.required[3], 40u);
  EXPECT_EQ(requirements.unused, 99u);
  EXPECT_EQ(requirements.per_supply[0], 5u);
  // Starts at 77 so that the 0 afterwards proves the export wrote the value itself.
  value = 77;
  ASSERT_TRUE(ZarvDvrGetDvm(h_, 16, &value));  // no -5 V rail: no control
  EXPECT_EQ(value, 0u);

  struct Wire {
    DWORD code;
    // An empty list skips the content check, whereas Word(0) does require four zero bytes.
    std::vector<std::uint8_t> input;  // empty: only its size is checked
    std::size_t size;
  };
  const std::vector<Wire> expected = {
      {IOCTL_ZARV_GET_EVENT, {}, 12},
      {IOCTL_ZARV_GET_SUS_ERROR_LOG, {}, 8196},
      {IOCTL_ZARV_GET_DVM, Word(3), 4},
      {IOCTL_ZARV_GET_SECURITY_SWITCH, Word(0), 4},
      {IOCTL_ZARV_GET_POWER_SUPPLY_STATUS, {}, 5},
      {IOCTL_ZARV_POWER_OFF_AT_REBOOT, {1, 0, 0, 0, 0}, 5},
      {IOCTL_ZARV_GET_POWER_SWITCH, Word(0), 4},
      {IOCTL_ZARV_GET_UPS_STATUS, Word(0), 4},
      {IOCTL_ZARV_ENABLE_WATCHDOG, Word(1), 4},
      {IOCTL_ZARV_GET_INSTALLED_DISKS, {}, 64},
      {IOCTL_ZARV_SET_DISK_CONTROL, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
      {IOCTL_ZARV_GET_POWER_REQUIREMENTS, {}, 36},
  };
  auto seen = driver_.controls_seen();
  // Must be an ASSERT, as the loop indexes expected by the position in seen. Twelve rows also
  // prove that channel 16 sent nothing.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].code, expected[i].code) << i;
    EXPECT_EQ(seen[i].input.size(), expected[i].size) << i;
    // Input and output share one size: the event's is 12 bytes, three DWORDs each way.
    EXPECT_EQ(seen[i].out_size, expected[i].size) << i;
    if (!expected[i].input.empty()) {
      EXPECT_EQ(seen[i].input, expected[i].input) << i;
    }
  }
  auto after = driver_.snapshot();
  EXPECT_EQ(after.power_off_at_reboot, 1u);
  EXPECT_EQ(after.watchdog, 1u);
  ASSERT_TRUE(after.disk_control.has_value());
  EXPECT_EQ((*after.disk_control)[7], 8);
}

TEST_F(TesselDriver, GetEventWaitsInTheDriverUntilAnEventComes) {
  std::atomic<DWORD> kind{0};
  std::thread waiter([&] {
    ZarvEvent event{};
    if (ZarvDvrGetEvent(h_, &event)) kind = event.kind;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Injecting only once the simulator reports a waiter makes the event release a blocked call, not
  // one that finds it already queued.
  while (driver_.snapshot().events_waiting == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(kind.load(), 0u);  // still waiting
  driver_.inject({21, 0, 0});
  waiter.join();  // bounded: the event releases it
  EXPECT_EQ(kind.load(), 21u);
}

TEST_F(TesselDriver, AFailedControlStoresItsErrorUntilTheNextFailure) {
  static SusErrorLogRecord log;
  EXPECT_FALSE(ZarvDvrGetSusErrorLog(h_, &log));  // the log is empty
  EXPECT_EQ(ZarvDvrGetLastError(), 259u);
  driver_.fail_control(IOCTL_ZARV_GET_UPS_STATUS, 21);
  // This export returns a status word, so 0 alone does not reveal a failure; the stored error
  // does.
  EXPECT_EQ(ZarvDvrGetUpsStatus(h_), 0u);
  EXPECT_EQ(ZarvDvrGetLastError(), 21u);
  DWORD value = 0;
  EXPECT_TRUE(ZarvDvrGetDvm(h_, 4, &value));
  EXPECT_EQ(ZarvDvrGetLastError(), 21u);  // success clears nothing
  // The board's own exports refuse a driver handle; simulate mode answers no control.
  EXPECT_FALSE(ZarvAddUser(h_, "u", "d", "p"));
  EXPECT_FALSE(ZarvBeginUpdate(h_, 0));
  EXPECT_EQ(ZarvDvrSimulateOpen(), ZARV_SIMULATE_HANDLE);
  // Empties the record, so the check below covers only calls made in simulate mode.
  driver_.forget_controls();
  EXPECT_FALSE(ZarvDvrGetDvm(h_, 4, &value));
  EXPECT_EQ(ZarvDvrGetUpsStatus(h_), 0u);
  EXPECT_TRUE(driver_.controls_seen().empty());
  ZarvDvrSimulateClose();
}

class BothBackEnds : public ApiMachine {
 protected:
  void SetUp() override { Start(true); }
  void TearDown() override {
    driver_.stop();
    ApiMachine::TearDown();
  }
  zarvsim::ZarvDevice driver_;
};

TEST_F(BothBackEnds, TheDriverOpensFirstAndEachHandleKeepsItsBackEnd) {
  HANDLE board = OpenBoard();  // the driver is not there yet
  driver_.serve(net_->root());
  // The board answers 250 on this same channel, so an answer from the wrong back-end cannot pass
  // unnoticed.
  driver_.set_dvm(4, 555);
  HANDLE driver = ZarvDvrOpen();
  ASSERT_NE(driver, kInvalid);
  EXPECT_EQ(ZarvDvrGetId(), ZARV_DRIVER_TESSEL);
  DWORD value = 0;
  ASSERT_TRUE(ZarvDvrGetDvm(driver, 4, &value));
  EXPECT_EQ(value, 555u);
  ASSERT_TRUE(ZarvDvrGetDvm(board, 4, &value));
  // Temperatures come in tenths, so 250 is 25.0 degrees.
  EXPECT_EQ(value, 250u);  // the board's on-board temperature, not the driver's
  EXPECT_TRUE(ZarvAddUser(board, "u", "d", "p"));
  EXPECT_FALSE(ZarvAddUser(driver, "u", "d", "p"));
  EXPECT_NE(ZarvDvrClose(board), 0);
  EXPECT_FALSE(KrlIsBoardHandle(board));
  // Closing the board handle must leave the driver handle working; only its own close ends it.
  EXPECT_TRUE(ZarvDvrGetDvm(driver, 4, &value));
  EXPECT_TRUE(ZarvDvrClose(driver));
  EXPECT_FALSE(ZarvDvrGetDvm(driver, 4, &value));
}

}  // namespace
