// The housekeeping thread against the board simulator: the board's set-up from the registry
// (thresholds and their defaults, host state, host information, date and time), text requests,
// the set-up request and the probe; and the records of the host information, date and time zone
// built from seeded machine keys.
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "HostInfo.h"
#include "HouseKeeping.h"
#include "NT_Reg.h"
#include "api_fixture.h"
#include "plat/clock.h"
#include "plat/registry.h"

namespace {

constexpr const char* kLibraryKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";

// A key of the local machine, created when missing.
struct Key {
  explicit Key(const char* path) { key.Create(path, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr); }
  Key& Dword(const char* name, DWORD value) {
    key.SetDword(name, value);
    return *this;
  }
  Key& Text(const char* name, const char* text, DWORD type = plat::REG_SZ) {
    key.SetValue(name, text, type, 0);
    return *this;
  }
  Key& Raw(const char* name, DWORD type, const void* data, DWORD size) {
    plat::RegSetValueExA(key.GetKey(), name, 0, type, static_cast<const BYTE*>(data), size);
    return *this;
  }
  Key& Drop(const char* name) {
    plat::RegDeleteValueA(key.GetKey(), name);
    return *this;
  }
  // The value as a number, with its type.
  DWORD Number(const char* name, DWORD* type) {
    DWORD size = 0;
    char* data = key.Query(name, type, &size);
    DWORD value = 0;
    std::memcpy(&value, data, size < 4 ? size : 4);
    delete[] data;
    return value;
  }
  NT_Reg key;
};

std::vector<BYTE> Bytes(const KpxMessage& m) {
  return std::vector<BYTE>(m.Payload(0), m.Payload(0) + m.GetLength());
}

class HouseKeeping : public ApiMachine {
 protected:
  void SetUp() override { net_.emplace("BOARD"); }
  void Attach() {
    board_.serve(net_->root());
    ZarvApiResetForTests();
    attached_ = DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != FALSE;
    ASSERT_TRUE(attached_);
  }
  // Ids of what the board received, in order.
  std::vector<WORD> Ids() {
    std::vector<WORD> ids;
    for (auto& r : board_.received()) ids.push_back(r.message.GetId());
    return ids;
  }
};

TEST_F(HouseKeeping, FirstSetUpCreatesTheKeyWithTheDefaultsAndSendsEverythingInOrder) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  EXPECT_EQ(Ids(), (std::vector<WORD>{55, 52, 49, 44, 48, 53}));
  EXPECT_EQ(Received(KpxMsg::HostState)[0].GetWord(0), KpxHostState::SetUpDone);

  // Every default was written back as a number (the attach made the key before).
  Key written(kLibraryKey);
  for (const Threshold& t : kThresholds) {
    DWORD type = 0;
    EXPECT_EQ(written.Number(t.value, &type), t.fallback) << t.value;
    EXPECT_EQ(type, plat::REG_DWORD) << t.value;
  }

  auto board = board_.snapshot();
  const float rails[4][2] = {{3.00f, 7.00f}, {-3.00f, -7.00f}, {10.00f, 14.00f}, {-10.00f, -14.00f}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(board.voltage_thresholds[i].low, rails[i][0]) << i;
    EXPECT_EQ(board.voltage_thresholds[i].high, rails[i][1]) << i;
  }
  for (const auto& t : board.temperature_thresholds) {
    EXPECT_EQ(t.low, 15.0f);
    EXPECT_EQ(t.high, 40.0f);
    EXPECT_EQ(t.panic, 50.0f);
    EXPECT_EQ(t.rising, 6.0f);
    EXPECT_EQ(t.start, 40.0f);
  }
}

TEST_F(HouseKeeping, EachSetUpReadsTheThresholdsAfreshAndMendsMissingOrWrongValues) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  HANDLE h = OpenBoard();
  struct Case {
    const char* what;
    void (*seed)(Key&);
    float on_board_high, on_board_low, plus12_high;
    DWORD stored_high;  // "Temperature High" afterwards
  } cases[] = {
      {"only High = 455", [](Key& k) { k.Dword("Temperature High", 455); }, 45.5f, 15.0f, 14.00f, 455},
      {"1205 and 7",
       [](Key& k) { k.Dword("Voltage Plus 12 High", 1205).Dword("Temperature Low", 7); }, 45.5f, 0.7f, 12.05f, 455},
      {"text is no number", [](Key& k) { k.Text("Temperature High", "400").Drop("Temperature Low"); }, 40.0f,
       15.0f, 12.05f, 400},
      {"short binary is no number",
       [](Key& k) { k.Raw("Temperature High", plat::REG_BINARY, "\x07", 1); }, 40.0f, 15.0f, 12.05f, 400},
  };
  std::size_t setups = 1;
  for (const Case& c : cases) {
    Key key(kLibraryKey);
    c.seed(key);
    ZarvReinitialize(h);
    ASSERT_TRUE(AwaitSetUps(++setups)) << c.what;
    auto board = board_.snapshot();
    EXPECT_EQ(board.temperature_thresholds[0].high, c.on_board_high) << c.what;
    EXPECT_EQ(board.temperature_thresholds[0].low, c.on_board_low) << c.what;
    EXPECT_EQ(board.voltage_thresholds[2].high, c.plus12_high) << c.what;
    DWORD type = 0;
    EXPECT_EQ(key.Number("Temperature High", &type), c.stored_high) << c.what;
    EXPECT_EQ(type, plat::REG_DWORD) << c.what;  // a wrong value is replaced by the default
    EXPECT_EQ(key.Number("Temperature Low", &type), c.on_board_low == 0.7f ? 7u : 150u) << c.what;
  }
  EXPECT_EQ(ThresholdValue(0, 4294967295u), 429496729.5f);
  ZarvDvrClose(h);
}

TEST_F(HouseKeeping, TextRequestsAreAnsweredFromTheStringTable) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  struct Case {
    WORD id;
    const char* text;
  } cases[] = {{1805, "Server hung"}, {2, ""}, {4002, "Veltro Orvanta 4.0"}, {1, "US English"}};
  std::size_t replies = 0;
  for (const Case& c : cases) {
    board_.text_request(c.id);
    ASSERT_TRUE(AwaitReceived(KpxMsg::TextReply, ++replies)) << c.id;
    KpxMessage reply = Received(KpxMsg::TextReply).back();
    EXPECT_EQ(reply.GetWord(0), c.id);
    EXPECT_EQ(reply.GetLength(), std::strlen(c.text) + 4) << c.id;
    EXPECT_EQ(board_.snapshot().host.text, c.text);
  }
}

TEST_F(HouseKeeping, TheBoardsSetUpRequestAndAQueuedOneEachGiveACompleteSetUp) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  board_.forget_received();
  board_.setup_request();  // the board asks (4095 from the board)
  ASSERT_TRUE(AwaitSetUps(1));
  MessageQueue misc(kMiscQueue, 40, "KPX_QUEUE_MUTEX");
  ASSERT_TRUE(misc.Put(KpxMessage(KpxMsg::ReinitializeRequest)));  // queued as a request
  ASSERT_TRUE(misc.Put(KpxMessage(KpxMsg::MiscNotification)));     // taken and ignored
  HANDLE h = OpenBoard();
  KrlReinitialize(h);  // wakes the housekeeping for the records put directly
  ASSERT_TRUE(AwaitSetUps(3));
  EXPECT_EQ(Ids(), (std::vector<WORD>{55, 52, 49, 44, 48, 53, 55, 52, 49, 44, 48, 53, 55, 52, 49, 44, 48, 53}));
  ZarvDvrClose(h);
}

TEST_F(HouseKeeping, AKeyThatCannotBeCreatedSendsNoThresholdsButTheRestOfTheSetUp) {
  std::string blocked = kLibraryKey;
  std::vector<BYTE> list(blocked.begin(), blocked.end());
  list.insert(list.end(), {0, 0});
  ASSERT_EQ(plat::registry::write_value(net_->root(), plat::settings::kKey, plat::settings::kFailCreateKeys,
                                        plat::REG_MULTI_SZ, list),
            0);
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  EXPECT_EQ(Ids(), (std::vector<WORD>{49, 44, 48, 53}));
  auto host = board_.snapshot().host;
  EXPECT_EQ(std::vector<int>({host.hard_reset, host.power_switch, host.line_power_ok}), std::vector<int>({1, 2, 1}));
}

TEST_F(HouseKeeping, TheProbeResetsOnlyABoardThatDoesNotAnswer) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  // The 10 s reply wait and the reset's wait for the board, on a clock 50 times faster.
  struct Faster {
    Faster() { plat::clock::set_scale(50); }
    ~Faster() { plat::clock::set_scale(1); }
  } faster;
  plat::clock::set_tick(plat::GetTickCount() + 31000);  // no reset of an earlier test counts
  board_.set_reset_silence(50ms);
  KrlWaitLimits().board_back = 30000;
  MessageQueue misc(kMiscQueue, 40, "KPX_QUEUE_MUTEX");
  HANDLE h = OpenBoard();
  ASSERT_TRUE(misc.Put(KpxMessage(KpxMsg::ProbeBoard)));  // the board answers: no reset
  KrlReinitialize(h);
  ASSERT_TRUE(AwaitReceived(KpxMsg::ReadVoltages, 1));
  board_.drop_replies(KpxMsg::VoltageReadings, 1);
  ASSERT_TRUE(misc.Put(KpxMessage(KpxMsg::ProbeBoard)));  // this one goes unanswered
  KrlReinitialize(h);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (board_.snapshot().resets == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(board_.snapshot().resets, 1u);
  // The reset waits for the board to answer again; then the probe is over.
  ASSERT_TRUE(AwaitReceived(KpxMsg::ReadTemperatures, 1));
  ZarvDvrClose(h);
}

TEST_F(HouseKeeping, DateAndTimeNameTheSameMomentWhenASetUpCrossesMidnight) {
  Attach();
  ASSERT_TRUE(AwaitSetUps(1));
  std::tm eve{};
  eve.tm_year = 1995 - 1900, eve.tm_mon = 11, eve.tm_mday = 31, eve.tm_hour = 23, eve.tm_min = 59, eve.tm_sec = 59;
  eve.tm_isdst = -1;
  // Every reading of the clock moves it on by half a second: a second reading is past midnight.
  plat::clock::set_wall(std::chrono::system_clock::from_time_t(std::mktime(&eve)) + 600ms, 500ms);
  board_.setup_request();
  bool done = AwaitSetUps(2);
  plat::clock::clear_wall();
  ASSERT_TRUE(done);
  auto host = board_.snapshot().host;
  EXPECT_EQ(std::vector<int>({host.weekday, host.month, host.day, host.year}), std::vector<int>({0, 12, 31, 1995}));
  EXPECT_EQ(std::vector<int>({host.hour, host.minute, host.second}), std::vector<int>({23, 59, 59}));
}

// The records built from the machine's keys, without a board.
class HostRecords : public ::testing::Test {
 protected:
  plat::testkit::TempNet net_{"HOST"};
};

TEST_F(HostRecords, ANewThresholdKeyIsMadeWithItsClassAndTheDefaults) {
  MessageQueue requests("KPX_RequestQ", 40, "KPX_QUEUE_MUTEX");  // held open: the sends stay in it
  {
    ThreadManager tm(10000, ThreadManager::kWriterFile);  // no board: nothing takes them
    ReadRegistry(tm);
  }
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, kLibraryKey, 0, plat::KEY_ALL_ACCESS, &key), 0);
  char class_name[64] = {};
  DWORD class_chars = sizeof class_name;
  ASSERT_EQ(plat::RegQueryInfoKey(key, class_name, &class_chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr),
            0);
  plat::RegCloseKey(key);
  EXPECT_STREQ(class_name, kThresholdKeyClass);
  Key written(kLibraryKey);
  DWORD type = 0;
  EXPECT_EQ(written.Number("Voltage Minus 12 Low", &type), 1000u);
  KpxMessage rails, sensors;
  ASSERT_TRUE(requests.Get(rails));
  ASSERT_TRUE(requests.Get(sensors));
  EXPECT_EQ(rails.GetId(), KpxMsg::SetVoltageThresholds);
  EXPECT_EQ(sensors.GetId(), KpxMsg::SetTemperatureThresholds);
  KpxPayloadCursor cursor(rails, 2);
  std::string name(cursor.GetWord(), '\0');
  cursor.GetBytes(name.data(), name.size());
  EXPECT_EQ(name, "Plus 5 Volts");
  EXPECT_EQ(cursor.GetFloat(), 3.00f);
  EXPECT_EQ(cursor.GetFloat(), 7.00f);
}

TEST_F(HostRecords, HostInformationCarriesTheSwitchesTheTextsAndTheComputerName) {
  Key("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName").Text("ComputerName", "FIFTEEN-CHARS-X");
  Key(kSystemDescriptionKey).Raw("SystemBiosVersion", plat::REG_MULTI_SZ, "Board 1.2\0Extra 7\0", 19);
  struct Case {
    const char* what;
    void (*seed)(Key&);
    WORD hard_reset, power_switch, line_power_ok;
  } cases[] = {
      {"0 1 0", [](Key& k) { k.Dword("Server Configuration Hard Reset", 0).Dword("Server Configuration Power Switch", 1).Dword("Server Configuration Line Power OK", 0); }, 0, 1, 0},
      {"only Hard Reset 4", [](Key& k) { k.Dword("Server Configuration Hard Reset", 0x10004).Drop("Server Configuration Power Switch").Drop("Server Configuration Line Power OK"); }, 4, 2, 1},
      {"Hard Reset missing", [](Key& k) { k.Drop("Server Configuration Hard Reset").Dword("Server Configuration Power Switch", 7); }, 1, 2, 1},
      {"Hard Reset as text", [](Key& k) { k.Text("Server Configuration Hard Reset", "0"); }, 1, 2, 1},
  };
  for (const Case& c : cases) {
    Key key(kLibraryKey);
    c.seed(key);
    KpxMessage m = KpxMakeHostInformation(nullptr);
    EXPECT_EQ(m.GetId(), KpxMsg::HostInformation);
    EXPECT_EQ(m.GetWord(4), 3) << c.what;
    EXPECT_EQ(m.GetWord(6), c.hard_reset) << c.what;
    EXPECT_EQ(m.GetWord(8), c.power_switch) << c.what;
    EXPECT_EQ(m.GetWord(14), c.line_power_ok) << c.what;
    std::vector<BYTE> zeros(22, 0);
    EXPECT_EQ(std::vector<BYTE>(m.Payload(16), m.Payload(16) + 22), zeros);
    EXPECT_EQ(m.GetWord(0) | m.GetWord(2) | m.GetWord(10) | m.GetWord(12), 0);
  }
  KpxMessage m = KpxMakeHostInformation(nullptr);
  KpxPayloadCursor cursor(m, 38);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    std::string text(cursor.GetWord(), '\0');
    cursor.GetBytes(text.data(), text.size());
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"3.51 Build 1057 ", "Board 1.2", "Veltro Orvanta 4.0", "FIFTEEN-CHARS-X"}));
  EXPECT_EQ(m.GetLength(), 38 + 8 + 16 + 9 + 18 + 15);
}

TEST_F(HostRecords, BiosTextFallsBackToTheDateAndIsCut) {
  struct Case {
    const char* what;
    void (*seed)(Key&);
    std::string bios;
  } cases[] = {
      {"version", [](Key& k) { k.Raw("SystemBiosVersion", plat::REG_MULTI_SZ, "V1\0V2\0", 7).Text("SystemBiosDate", "12/31/99"); }, "V1"},
      {"date only", [](Key& k) { k.Drop("SystemBiosVersion"); }, "12/31/99"},
      {"long", [](Key& k) { k.Text("SystemBiosVersion", std::string(100, 'V').c_str()); }, std::string(63, 'V')},
      {"neither", [](Key& k) { k.Drop("SystemBiosVersion").Drop("SystemBiosDate"); }, ""},
  };
  for (const Case& c : cases) {
    Key key(kSystemDescriptionKey);
    c.seed(key);
    char os[kHostTextSize], bios[kHostTextSize];
    EXPECT_EQ(GetHostInfo(os, bios), 1);
    EXPECT_EQ(std::string(bios), c.bios) << c.what;
  }
  char os[kHostTextSize];
  FormatOsText(os, 3, 51, 1057, "Service Pack 4");
  EXPECT_STREQ(os, "3.51 Build 1057 Service Pack 4");
  FormatOsText(os, 3, 51, 1057, std::string(200, 'S').c_str());
  EXPECT_EQ(std::strlen(os), 63u);
}

TEST_F(HostRecords, DateAndTimeZoneRecordsFromSeededKeys) {
  plat::SYSTEMTIME eve{};
  eve.wYear = 1995, eve.wMonth = 12, eve.wDay = 31, eve.wDayOfWeek = 0, eve.wHour = 23, eve.wMinute = 58, eve.wSecond = 7;
  EXPECT_EQ(Bytes(KpxMakeDate(eve)), (std::vector<BYTE>{0, 12, 31, 0xCB, 0x07}));

  const BYTE pst[] = {23, 58, 7, 0xE0, 0x01, 0, 0, 0xC4, 0xFF, 'P', 'S', 'T', 'P', 'D', 'T'};
  const BYTE east[] = {23, 58, 7, 0xC4, 0xFF, 0, 0, 0xC4, 0xFF, 'C', 'E', 'T', 'C', 'E', 'S'};
  const BYTE unread[] = {23, 58, 7, 0, 0, 0, 0, 0, 0, 'X', 'X', 'X', 'X', 'X', 'X'};
  const BYTE short_names[] = {23, 58, 7, 0, 0, 0, 0, 0, 0, 'U', ' ', ' ', ' ', ' ', ' '};
  struct Case {
    const char* what;
    void (*seed)(Key&);
    const BYTE* bytes;
  } cases[] = {
      {"Pacific", [](Key& k) { k.Dword("Bias", 480).Dword("ActiveTimeBias", 420).Dword("StandardBias", 0).Dword("DaylightBias", static_cast<DWORD>(-60)).Text("StandardName", "Pacific Standard Time").Text("DaylightName", "Pacific Daylight Time"); }, pst},
      {"east of UTC", [](Key& k) { k.Dword("Bias", static_cast<DWORD>(-60)).Text("StandardName", "Central European Time").Text("DaylightName", "Central European Summer Time"); }, east},
      {"a missing value", [](Key& k) { k.Drop("ActiveTimeBias"); }, unread},
      {"a bias as text", [](Key& k) { k.Dword("ActiveTimeBias", 0).Text("Bias", "480"); }, unread},
      {"fewer words", [](Key& k) { k.Dword("Bias", 0).Dword("DaylightBias", 0).Text("StandardName", "UTC").Text("DaylightName", ""); }, short_names},
  };
  for (const Case& c : cases) {
    Key key(kTimeZoneKey);
    c.seed(key);
    KpxMessage m = KpxMakeTimeAndZone(eve, TimeZoneInfo());
    EXPECT_EQ(Bytes(m), std::vector<BYTE>(c.bytes, c.bytes + 15)) << c.what;
  }
}

}  // namespace
