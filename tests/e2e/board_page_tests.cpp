// The board page's world end to end: a server with the board simulator and VltZrvSr2 serving the
// legacy pipe, and the console's machine with a modem on a line to the same board (board_rig.h).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "KpxConsole.h"
#include "board_rig.h"
#include "plat/registry.h"

namespace {

using namespace boardrig;

// The eighteen threshold values under the driver library's key, as the page writes them.
struct Threshold {
  const char* name;
  DWORD value;
};
const std::vector<Threshold> kApplied = {
    {"Temperature High", 455},         {"Temperature Low", 105},          {"Temperature Panic", 465},
    {"Temperature Start", 415},        {"Remote Temperature High", 425},  {"Remote Temperature Low", 95},
    {"Remote Temperature Panic", 435}, {"Remote Temperature Start", 385}, {"Temperature Rising", 25},
    {"Remote Temperature Rising", 35}, {"Voltage Plus 12 High", 1310},    {"Voltage Minus 12 High", 1320},
    {"Voltage Plus 5 High", 610},      {"Voltage Minus 5 High", 620},     {"Voltage Plus 12 Low", 1110},
    {"Voltage Minus 12 Low", 1120},    {"Voltage Plus 5 Low", 410},       {"Voltage Minus 5 Low", 420},
};

// What the board holds once the housekeeping has sent kApplied: sensors (low, high, panic, rising,
// start) and rails +5, -5, +12, -12 (low, high; the negative rails' bounds negated).
bool BoardHoldsApplied(boardsim::Board& board) {
  auto s = board.snapshot();
  const auto& t0 = s.temperature_thresholds[0];
  const auto& t1 = s.temperature_thresholds[1];
  auto is = [](float got, float want) { return got > want - 0.001f && got < want + 0.001f; };
  return is(t0.low, 10.5f) && is(t0.high, 45.5f) && is(t0.panic, 46.5f) && is(t0.rising, 2.5f) &&
         is(t0.start, 41.5f) && is(t1.low, 9.5f) && is(t1.high, 42.5f) && is(t1.panic, 43.5f) &&
         is(t1.rising, 3.5f) && is(t1.start, 38.5f) && is(s.voltage_thresholds[0].low, 4.10f) &&
         is(s.voltage_thresholds[0].high, 6.10f) && is(s.voltage_thresholds[1].low, -4.20f) &&
         is(s.voltage_thresholds[1].high, -6.20f) && is(s.voltage_thresholds[2].low, 11.10f) &&
         is(s.voltage_thresholds[2].high, 13.10f) && is(s.voltage_thresholds[3].low, -11.20f) &&
         is(s.voltage_thresholds[3].high, -13.20f);
}

// The rig itself, by direct calls: the legacy login check and readings through the server's pipe,
// thresholds through the server's registry and the re-initialise request, and a console session
// over the modem line.
TEST(BoardRig, ServerPipeRegistryAndModemLineReachTheBoard) {
  BoardServerRig rig;
  rig.board().set_voltage(0, 5.25f);  // exact in binary, so the hundredths are too
  rig.board().set_voltage(1, -4.75f);
  rig.board().set_voltage(2, 12.25f);
  rig.board().set_voltage(3, -11.75f);
  rig.board().set_temperature(0, 31.5f);
  rig.board().set_temperature(1, 28.0f);
  ASSERT_TRUE(rig.StartService());

  // The login check is the service's console session with the board.
  auto accepted = legacy_request(0x81D, {kUser, kPassword});
  ASSERT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.status(), 0u);
  EXPECT_EQ(legacy_request(0x81D, {kUser, "wrong"}).status(), 1u);

  // The seven readings: +5, -5 and channel 1 (0 on a board), +12, -12 (the negative rails as
  // magnitudes), on-board and remote temperature.
  auto readings = legacy_request(0x813);
  ASSERT_TRUE(readings.ok);
  ASSERT_EQ(readings.status(), 0u);
  const std::vector<std::pair<DWORD, DWORD>> words = {{8, 525}, {12, 475}, {16, 0}, {20, 1225},
                                                      {24, 1175}, {28, 315}, {32, 280}};
  for (auto [offset, value] : words) EXPECT_EQ(readings.word(offset), value) << "offset " << offset;

  // Thresholds written into the server's registry from here reach the board after 0x816.
  HKEY remote = nullptr, key = nullptr;
  ASSERT_EQ(plat::RegConnectRegistry(kServer, plat::HKEY_LOCAL_MACHINE, &remote), 0);
  ASSERT_EQ(plat::RegCreateKey(remote, kThresholdKey, &key), 0);
  for (const auto& t : kApplied)
    EXPECT_EQ(plat::RegSetValueEx(key, t.name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&t.value), 4), 0);
  plat::RegCloseKey(key);
  plat::RegCloseKey(remote);
  EXPECT_FALSE(BoardHoldsApplied(rig.board()));
  EXPECT_EQ(legacy_request(0x816).status(), 0u);
  EXPECT_TRUE(wait_for([&] { return BoardHoldsApplied(rig.board()); }));

  // The modem route: the console machine's modem dials the same board's console.
  KpxConsoleHandle handle = nullptr;
  ASSERT_EQ(KpxConsoleConnect(&handle, KPX_TRANSPORT_MODEM, kPhone, nullptr, kUser, kPassword, 1), 0u);
  TemperatureRecord temperatures{};
  ASSERT_TRUE(KpxConsoleGetTemperatures(handle, &temperatures));
  EXPECT_EQ(temperatures.values[0], 253);  // the console firmware's own reading
  TemperatureAlertRecord alerts{};
  ASSERT_TRUE(KpxConsoleGetTemperatureAlerts(handle, &alerts));
  alerts.values[1] = 455;
  alerts.values[6] = 425;
  ASSERT_TRUE(KpxConsoleSetTemperatureAlerts(handle, &alerts));
  TemperatureAlertRecord back{};
  ASSERT_TRUE(KpxConsoleGetTemperatureAlerts(handle, &back));
  EXPECT_EQ(back.values[1], 455);
  EXPECT_EQ(back.values[6], 425);
  KpxTerminateConnection(handle);
  auto state = rig.console().State();
  EXPECT_DOUBLE_EQ(state.temperatures[0].upper, 45.5);
  EXPECT_DOUBLE_EQ(state.temperatures[1].upper, 42.5);
}

}  // namespace
