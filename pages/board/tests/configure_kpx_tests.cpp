// The board page's logic without a window: a control table, the temporary machine's registry and
// a stand-in of the earlier service's legacy pipe on it (network mode), and a scripted board
// console (modem mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "configure_kpx.h"
#include "legacy_requests.h"
#include "board_test_support.h"
#include "numbers.h"
#include "plat/io.h"
#include "plat/registry.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

using namespace cfgkpx;
using namespace cfgkpx::id;

namespace {

// ---- number routines ----

TEST(BoardNumbers, TextsScaledFormattedAndConverted) {
  // The text must open with a digit: "-5", ".5" and " 1" are refused, while letters after a
  // number, as in "12abc", are accepted. "1e999" counts as numeric although it is too large to
  // hold; turning that down is left to the storable check further down.
  const std::pair<const char*, bool> numeric[] = {{"0", true},      {"12abc", true}, {"40.0", true}, {"-5", false},
                                                  {".5", false},    {" 1", false},   {"", false},    {"1e-999", false},
                                                  {"1e999", true}};
  for (auto [text, ok] : numeric) EXPECT_EQ(IsNumericText(text), ok) << text;

  // ParseScaled multiplies by the scale and rounds half up, so "0.005" at 100 is 0.5 and becomes
  // 1. The limit is a signed 32-bit value: 214748364.7 at 10 is exactly 2147483647, and one tenth
  // more yields no value rather than a wrapped one.
  const std::tuple<const char*, int, std::optional<std::int32_t>> parses[] = {
      {"12abc", 10, 120},       {"40.0", 10, 400},           {"2.0", 10, 20},
      {"0.005", 100, 1},        {"11.50", 100, 1150},        {"0", 100, 0},
      {"214748364.7", 10, INT32_MAX}, {"214748364.8", 10, std::nullopt}, {"99999999999", 100, std::nullopt},
      {"1e999", 10, std::nullopt}};
  for (auto [text, scale, value] : parses) EXPECT_EQ(ParseScaled(text, scale), value) << text;

  // A number the page cannot store is refused like a malformed one.
  const std::tuple<const char*, int, bool> storable[] = {
      {"12abc", 10, true}, {"214748364.7", 10, true}, {"214748364.8", 10, false}, {"21474836.48", 100, false},
      {"1e999", 10, false}, {"-5", 10, false}};
  for (auto [text, scale, ok] : storable) EXPECT_EQ(IsStorableNumber(text, scale), ok) << text;

  // The scale decides the number of decimals, one for 10 and two for 100, with zeros filled in so
  // that 5 at 100 reads "0.05". Values are unsigned here: all bits set is 4294967295, shown as
  // 429496729.5 and not as -0.1.
  const std::tuple<std::uint32_t, int, const char*> formats[] = {
      {400, 10, "40.0"}, {1150, 100, "11.50"}, {5, 100, "0.05"}, {0, 10, "0.0"}, {0xFFFFFFFFu, 10, "429496729.5"},
      {0xFFFFFFFFu, 100, "42949672.95"}};
  for (auto [value, scale, text] : formats) EXPECT_EQ(FormatScaled(value, scale), text) << value;

  // Results below freezing are held at zero: 20 F would be -6.67 C but gives "0.00". The ordinary
  // case is (104 - 32) * 5 / 9 = 40.
  const std::pair<const char*, const char*> to_celsius[] = {
      {"104", "40.00"}, {"104.00", "40.00"}, {"32", "0.00"}, {"20", "0.00"}, {"302", "150.00"}};
  for (auto [f, c] : to_celsius) EXPECT_EQ(FahrenheitToCelsiusText(f), c) << f;
  // This direction also stops at zero, so -40 C gives "0.00" where the plain formula gives -40.
  // Just above the limit, -17.7 * 1.8 + 32 = 0.14 comes through unchanged.
  const std::pair<const char*, const char*> to_fahrenheit[] = {
      {"40.0", "104.00"}, {"150.0", "302.00"}, {"0", "32.00"}, {"-40", "0.00"}, {"-17.7", "0.14"}};
  for (auto [c, f] : to_fahrenheit) EXPECT_EQ(CelsiusToFahrenheitText(c), f) << c;
  // Round trip of a threshold.
  EXPECT_EQ(FahrenheitToCelsiusText(CelsiusToFahrenheitText("40.0")), "40.00");
  // The largest text a validated threshold gives still formats whole.
  EXPECT_EQ(CelsiusToFahrenheitText("214748364.7"), "386547088.46");
}

// Number routines built on the C library's locale-aware functions would read "40.5" as 40 and
// print "11,50" under such a locale. The page's texts must keep the point whatever the user's
// settings are.
TEST(BoardNumbers, AUserLocaleWithADecimalCommaChangesNothing) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  // The name is copied because setlocale returns a pointer to storage that a later setlocale call
  // may overwrite.
  std::string saved = before ? before : "C";
  bool comma = false;
  // Locale names differ between systems, so several spellings are tried and the first one
  // installed is used. A failed setlocale returns null and leaves the current locale alone, which
  // is why the skip below has nothing to restore.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_ALL, name)) {
      comma = true;
      break;
    }
  if (!comma) GTEST_SKIP() << "no decimal-comma locale on this machine";
  EXPECT_EQ(ParseScaled("40.5", 10), 405);
  EXPECT_EQ(FormatScaled(1150, 100), "11.50");
  EXPECT_EQ(CelsiusToFahrenheitText("40.0"), "104.00");
  // The locale belongs to the whole process, so it has to be put back for the tests that follow.
  // The checks above are EXPECT and not ASSERT so that a failure still reaches this line.
  std::setlocale(LC_ALL, saved.c_str());
}

// ---- the earlier service's legacy pipe, played by the test ----

using test::LegacyServer;
using test::Status;
using test::Texts;
using test::Words;

// The board's console, played by the test: each command's result, the records it gives, and
// every call in order.
class ScriptedConsole : public BoardConsole {
 public:
  // Like the other reads, this copies the scripted record out only when the command is not set to
  // fail. On failure the caller's record stays as it was.
  BOOL GetTemperatureAlerts(KpxConsoleHandle, TemperatureAlertRecord* r) override {
    return Call("GetTemperatureAlerts", [&] { *r = temperature_alerts; });
  }
  BOOL GetVoltageAlerts(KpxConsoleHandle, VoltageAlertRecord* r) override {
    BOOL ok = Call("GetVoltageAlerts", [&] { *r = voltage_alerts; });
    // Simulates a failing read that has already overwritten the caller's buffer. A page that
    // passed its own stored record to the read would then hold 7777 in it, which the fifth rail
    // test looks for.
    if (!ok && scribble) std::fill(std::begin(r->values), std::end(r->values), 7777);  // a read cut short
    return ok;
  }
  BOOL SetTemperatureAlerts(KpxConsoleHandle, const TemperatureAlertRecord* r) override {
    // The record is kept before the result is decided, so a test can see what was sent even when
    // the command is scripted to fail.
    sent_temperature_alerts = *r;
    return Call("SetTemperatureAlerts");
  }
  BOOL SetVoltageAlerts(KpxConsoleHandle, const VoltageAlertRecord* r) override {
    sent_voltage_alerts = *r;
    return Call("SetVoltageAlerts");
  }
  BOOL GetTemperatures(KpxConsoleHandle, TemperatureRecord* r) override {
    return Call("GetTemperatures", [&] { *r = temperatures; });
  }
  BOOL GetVoltages(KpxConsoleHandle, VoltageRecord* r) override {
    return Call("GetVoltages", [&] { *r = voltages; });
  }
  BOOL GetKpxState(KpxConsoleHandle, KpxStateRecord* r) override {
    return Call("GetKpxState", [&] { *r = state; });
  }
  BOOL ResetKpx(KpxConsoleHandle) override { return Call("ResetKpx"); }
  BOOL RebootKpx(KpxConsoleHandle) override { return Call("RebootKpx"); }
  BOOL RebootServer(KpxConsoleHandle) override { return Call("RebootServer"); }
  BOOL ResetServer(KpxConsoleHandle) override { return Call("ResetServer"); }
  BOOL PowerdownServer(KpxConsoleHandle) override { return Call("PowerdownServer"); }
  BOOL PowerupServer(KpxConsoleHandle) override { return Call("PowerupServer"); }
  BOOL UpdateKpxSoftware(KpxConsoleHandle, int which) override {
    // The argument becomes part of the recorded name, so the two updates can be told apart in the
    // call list and made to fail separately.
    return Call(which == 0 ? "UpdateKpxSoftware(0)" : "UpdateKpxSoftware(1)");
  }
  // Not recorded in the call list, so the exact lists that tests compare hold commands and not the
  // error lookups that follow failures.
  DWORD GetLastError(KpxConsoleHandle) override { return last_error; }
  BOOL DrainAlerts(KpxConsoleHandle) override {
    // Recorded directly instead of through Call, because the result here means "alerts were
    // waiting" and not success. Naming it in the failing set has no effect.
    calls.push_back("DrainAlerts");
    return alerts_waiting ? TRUE : FALSE;
  }
  void Terminate(KpxConsoleHandle) override { calls.push_back("Terminate"); }

  // Common path of the scripted commands: record the name, look it up in the failing set, and run
  // the fill step only on success. A failed command is therefore still part of the call list.
  BOOL Call(const std::string& name, const std::function<void()>& fill = {}) {
    calls.push_back(name);
    bool ok = !failing.count(name);
    if (ok && fill) fill();
    return ok ? TRUE : FALSE;
  }

  // Names in call order, kept until a test clears them. Tests usually clear after the login so
  // that its reads do not mix with the commands under test.
  std::vector<std::string> calls;
  // Matched against the whole recorded name, so an update has to be listed with its argument, as
  // in "UpdateKpxSoftware(1)".
  std::set<std::string> failing;
  DWORD last_error = 0xB004;
  bool alerts_waiting = false;
  bool scribble = false;
  // Tenths of a degree Celsius. The first slots are low, high, rise per minute and start; slot 6
  // is the remote high, so 410 shows as "41.0". Slot 7 is the remote rise and slot 8 the remote
  // start.
  TemperatureAlertRecord temperature_alerts{{150, 400, 20, 400, 7, 100, 410, 30, 410, 9}};
  // Hundredths of a volt in low and high pairs for +5, -5, +12, -12 and a fifth rail. The negative
  // rails carry negative numbers, which the page shows without the sign: -600 is "6.00". The fifth
  // pair has no edit on the page and has to come back unchanged in an apply.
  VoltageAlertRecord voltage_alerts{{400, 600, -400, -600, 1100, 1300, -1100, -1300, 300, 370}};
  TemperatureAlertRecord sent_temperature_alerts{};
  VoltageAlertRecord sent_voltage_alerts{};
  // Slot 0 is the local reading and slot 2 the remote one, in tenths of a degree: 253 is 25.3.
  TemperatureRecord temperatures{{253, 0, 301, 0}};
  // Same rail order as the alerts, one value for each rail. The page takes the server's power
  // state from the two 12 volt entries.
  VoltageRecord voltages{{503, -498, 1210, -1190, 330}};
  // Starts with empty slots. An empty feature text counts as supported, so a modem login with this
  // state enables the power and reset buttons.
  KpxStateRecord state{};
};

// A copy of what a message box was asked to show. The owner is reduced to whether there was one,
// which is what the tests check.
struct Box {
  std::string caption, text;
  UINT type;
  bool owned;
};

// Any non-null value will do: the scripted console ignores its handle argument, and the page tells
// an open session from none by comparing with null.
KpxConsoleHandle FakeHandle() { return reinterpret_cast<KpxConsoleHandle>(static_cast<std::uintptr_t>(0x5A5A0)); }

constexpr const char* kUser = "admin";
constexpr const char* kPasswordText = "s3cret";

// Fixture that builds the page on an in-memory control table and replaces its outside contacts:
// message boxes go to a hook, dialogs to callbacks, the board to the scripted console and the
// registry to a temporary machine. A test calls Page for a mode, usually LogIn, then a handler,
// and checks texts, boxes and calls.
class BoardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::ui::set_answer_hook([this](const plat::ui::Box& box) -> std::optional<int> {
      // The box is stored before the callback runs, so boxes raised from inside the callback come
      // after it in the list.
      boxes.push_back({box.caption, box.text, box.type, box.owner != nullptr});
      if (on_box) on_box(box);
      // The low four bits of the type select the buttons, so the mask lets a yes/no box match
      // whatever icon it carries. Queued answers are used up by such boxes alone; the result boxes
      // in between do not take one.
      if ((box.type & 0xF) == plat::MB_YESNO && !answers.empty()) {
        int a = answers.front();
        answers.pop_front();
        return a;
      }
      // No scripted answer. Several tests queue nothing for a question and rely on the operation
      // going ahead in that case.
      return std::nullopt;
    });
    session.machine = "SRV1";
    // Stands for the login dialog: it fills in the credentials and, in modem mode, opens the
    // session by setting the handle. The page sees the outcome in the return value, where 0 means
    // cancelled.
    dialogs.login = [this](BoardSession& s) -> INT_PTR {
      ++logins;
      s.user_name = kUser;
      s.password = kPasswordText;
      if (s.mode == MODE_MODEM) s.console = FakeHandle();
      return login_result;
    };
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be gone before the fixture is destroyed; a later
    // box would otherwise call into freed memory.
    plat::ui::set_answer_hook({});
    for (const auto& b : boxes) EXPECT_EQ(b.text.find(kPasswordText), std::string::npos) << "a box shows the password";
  }

  // Builds a fresh page in the given mode and may be called many times in one test. The session,
  // console script, registry and collected boxes carry over from the previous page; the controls
  // do not.
  ConfigureKPX& Page(int mode) {
    session.mode = mode;
    // The old page is destroyed first because it works on the control table that the next line
    // replaces.
    page.reset();
    c = plat::ControlTable{};
    page.emplace(c, session, console, dialogs);
    // The initial control states are set here, not in the constructor, so a page without this call
    // would not match what a test expects before login.
    page->OnInitDialog();
    return *page;
  }

  // Writes the value as its four raw bytes, the form a REG_DWORD has in the registry. The ASSERT
  // ends this helper alone and not the calling test.
  static void WriteNumber(const std::filesystem::path& root, const char* name, DWORD value) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_EQ(plat::registry::write_value(root, kThresholdKey, name, plat::REG_DWORD, bytes), 0);
  }
  static std::optional<DWORD> Number(const std::filesystem::path& root, const char* name) {
    return plat::registry::read_dword(root, kThresholdKey, name);
  }
  // A network login needs every one of these sixteen values, or it is refused. They all differ, so
  // a value loaded into the wrong edit shows up. Temperatures are in tenths of a degree and
  // voltages in hundredths: 455 is "45.5" and 1400 is "14.00".
  void WriteAllThresholds() {
    const std::pair<const char*, DWORD> values[] = {
        {"Temperature High", 455},       {"Temperature Low", 150},       {"Temperature Rising", 60},
        {"Temperature Start", 400},      {"Remote Temperature High", 420}, {"Remote Temperature Low", 120},
        {"Remote Temperature Rising", 50}, {"Remote Temperature Start", 380}, {"Voltage Plus 12 High", 1400},
        {"Voltage Minus 12 High", 1350}, {"Voltage Plus 5 High", 700},   {"Voltage Minus 5 High", 650},
        {"Voltage Plus 12 Low", 1000},   {"Voltage Minus 12 Low", 1050}, {"Voltage Plus 5 Low", 300},
        {"Voltage Minus 5 Low", 350}};
    for (auto [name, value] : values) WriteNumber(net.root(), name, value);
  }
  // Scripts the readings reply. Over the network the negative rails come as plain magnitudes, 498
  // for -5 V and 1190 for -12 V, while the console record carries them with a sign. The answer
  // stays in place until another one is set for the same code.
  static void AnswerReadings(LegacyServer& peer, std::uint32_t temperature = 253, std::uint32_t remote = 301) {
    peer.Answer(0x813, Words(0, {{8, 503}, {12, 498}, {16, 330}, {20, 1210}, {24, 1190}, {28, temperature}, {32, remote}}));
  }
  // The defaults pass validation and are written in Celsius. A test that clears the Celsius box
  // afterwards makes the page read the same texts as Fahrenheit.
  void FillValidThresholds() {
    for (const auto& f : kVoltageFields) c.setText(f.edit, f.default_text);
    for (const auto& f : kTemperatureFields) c.setText(f.edit, f.default_text);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
  }
  std::set<int> EnabledControls() const {
    std::set<int> out;
    for (int i = 0; i < kPageControlCount; ++i)
      if (c.enabled(kPageControls[i])) out.insert(kPageControls[i]);
    return out;
  }
  // Logs in with the scripted dialog; network mode needs the registry values and the peer.
  void LogIn() {
    // OnLogin is a toggle: called while logged in it would log out, so this helper is for a
    // logged-out page. In network mode the thresholds and the peer's readings must be set up
    // first. Boxes are cleared so a test counts just those of its own steps.
    page->OnLogin();
    ASSERT_TRUE(page->logged_in());
    boxes.clear();
  }

  // Declared first and so destroyed last, after the page and everything else that may use it. Its
  // name must equal the session's machine for a connection to succeed.
  plat::testkit::TempNet net{"SRV1"};
  plat::ControlTable c;
  BoardSession session;
  ScriptedConsole console;
  BoardDialogs dialogs;
  // Declared after the table, session, console and dialogs it is built on, so it is destroyed
  // before them.
  std::optional<ConfigureKPX> page;
  std::vector<Box> boxes;
  // Replies for yes/no boxes, taken from the front.
  std::deque<int> answers;
  // Runs while a box is "open", which lets a test look at the page at that moment or deliver a
  // timer tick during it.
  std::function<void(const plat::ui::Box&)> on_box;
  INT_PTR login_result = 1;
  int logins = 0;
};

std::set<int> AllControls() { return std::set<int>(kPageControls, kPageControls + kPageControlCount); }

// Takes the set by value, so the caller's set is not changed.
std::set<int> Without(std::set<int> all, std::initializer_list<int> ids) {
  for (int i : ids) all.erase(i);
  return all;
}

// ---- control states ----

TEST_F(BoardPage, ControlStatesPerModeAndLogin) {
  // What stays enabled in both modes without a login: the login button, the labels and the group
  // frames.
  const std::set<int> logged_out = {kLogin,       kConnectionType, kStatusLine, kConnectionLabel,
                                    kTemperatureGroup, kVoltageGroup, kBoardGroup, kServerGroup};
  std::set<int> network_out = logged_out;
  // Network mode also offers these before a login. In modem mode they need the console session
  // that the login opens.
  network_out.insert({kAutoRefresh, kUpdateBios, kUpdateApp, kKpxReset});

  Page(MODE_MODEM);
  EXPECT_EQ(EnabledControls(), logged_out);
  EXPECT_EQ(c.text(kLogin), "BVX Log&in...");
  LogIn();
  // The password, console and pager dialogs stay off in modem mode even when logged in; the
  // network login below enables the full set.
  EXPECT_EQ(EnabledControls(), Without(AllControls(), {kPassword, kConsole, kPager}));
  EXPECT_EQ(c.text(kLogin), "BVX Log&out");

  // Ticked beforehand so that the check after the logout shows the page clearing it.
  c.setChecked(kAutoRefresh, true);
  page->OnLogin();  // out again
  EXPECT_FALSE(page->logged_in());
  EXPECT_EQ(EnabledControls(), logged_out);
  // Ending the console session has to be the last command, since nothing can be sent on the handle
  // afterwards.
  EXPECT_EQ(console.calls.back(), "Terminate");
  EXPECT_EQ(session.console, nullptr);
  EXPECT_TRUE(session.user_name.empty());
  EXPECT_TRUE(session.password.empty());
  EXPECT_FALSE(c.checked(kAutoRefresh));
  for (const auto& f : kTemperatureFields) EXPECT_EQ(c.text(f.edit), "") << f.name;
  for (const auto& f : kVoltageFields) EXPECT_EQ(c.text(f.edit), "") << f.name;
  EXPECT_EQ(c.text(kPlus12Current), "12.10") << "logout keeps the readings";

  LegacyServer peer;
  // Without these values the network login below would be refused and the page would stay in its
  // logged-out state.
  WriteAllThresholds();
  AnswerReadings(peer);
  Page(MODE_NETWORK);
  EXPECT_EQ(EnabledControls(), network_out);
  LogIn();
  EXPECT_EQ(EnabledControls(), AllControls());
  page->OnLogin();
  EXPECT_EQ(EnabledControls(), network_out);
  EXPECT_TRUE(session.user_name.empty() && session.password.empty());

  // A reading while logged out gives no server Reboot or Reset back.
  c.setChecked(kAutoRefresh, true);
  // A reading sets Reboot and Reset from the server's power state. The peer reports live 12 volt
  // rails here, so without regard to the login both buttons would be enabled.
  page->OnAutoRefresh();
  EXPECT_EQ(EnabledControls(), network_out);
}

// Feature texts are matched without regard to case and anywhere in the text: "none", "unsupported"
// and "notsupported" switch a feature off. Other texts leave it on, including an empty one and
// "Not Supported" with its space.
TEST_F(BoardPage, FeatureTextsDecideThePowerAndResetButtons) {
  LegacyServer peer;
  WriteAllThresholds();
  AnswerReadings(peer);
  struct Case {
    const char* power;
    const char* reset;
    bool power_supported, reset_supported;
  } cases[] = {{"Supported", "Supported", true, true},
               {"Not Supported", "none", true, false},
               {"UNSUPPORTED", "", false, true},
               {"NotSupported", "xNONEx", false, false}};
  for (const auto& k : cases) {
    // The reset text comes before the power text in the reply, the reverse of the order in the
    // case table.
    peer.Answer(0x81E, Texts(0, k.reset, k.power));
    Page(MODE_NETWORK);
    // Both features start as unsupported on a new page and change only through the login that
    // reads them.
    EXPECT_FALSE(page->power_control_supported());
    EXPECT_FALSE(page->reset_supported());
    page->OnLogin();
    ASSERT_TRUE(page->logged_in());
    EXPECT_EQ(page->power_control_supported(), k.power_supported) << k.power;
    EXPECT_EQ(c.enabled(kPowerDown), k.power_supported) << k.power;
    EXPECT_EQ(page->reset_supported(), k.reset_supported) << k.reset;
    EXPECT_EQ(c.enabled(kServerReset), k.reset_supported) << k.reset;
    // The server Reboot does not depend on either feature text.
    EXPECT_TRUE(c.enabled(kServerReboot));
  }
  // The features cannot be read: a box, and both count as supported.
  peer.Answer(0x81E, Status(1));
  Page(MODE_NETWORK);
  boxes.clear();
  page->OnLogin();
  EXPECT_EQ(texts(), std::vector<std::string>{"Unable to get state of BVX (Supported Features List)"});
  EXPECT_TRUE(page->power_control_supported() && page->reset_supported());

  // Modem: the state's PowerControl and Reset slots.
  std::strcpy(console.state.slots[10], "unsupported");
  // Slot 10 is the reset feature and slot 11 the power feature. The text with a space still counts
  // as supported, as over the network, so power stays available and reset does not.
  std::strcpy(console.state.slots[11], "Not Supported");
  Page(MODE_MODEM);
  page->OnLogin();
  EXPECT_TRUE(page->power_control_supported());
  EXPECT_FALSE(page->reset_supported());
  EXPECT_FALSE(c.enabled(kServerReset));
  EXPECT_TRUE(c.enabled(kAutoRefresh));
}

// ---- validation, units, defaults ----

TEST_F(BoardPage, ValidationStopsAtTheFirstFieldInItsOrder) {
  Page(MODE_MODEM);
  FillValidThresholds();
  // Two edits are made invalid, and the one further down in checking order is a temperature. A
  // single box about +5 Low shows that voltages come first and that checking stops at the first
  // bad edit.
  c.setText(kPlus5Low, "");
  c.setText(kTempHigh, "");
  EXPECT_FALSE(page->ValidateThresholds());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "The +5 Low value is empty or formated incorrectly.");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONERROR);
  EXPECT_FALSE(boxes[0].owned);

  // Each field alone, in order: voltages first, then temperatures.
  std::vector<std::string> order;
  for (const auto& f : kVoltageFields) order.push_back(f.name);
  for (const auto& f : kTemperatureFields) order.push_back(f.name);
  // This order decides which field a user with several mistakes hears about first, so reordering
  // the field tables changes what the page reports.
  EXPECT_EQ(order, (std::vector<std::string>{"+12 High", "-12 High", "+5 High", "-5 High", "+12 Low", "-12 Low",
                                             "+5 Low", "-5 Low", "Temperature High", "Temperature Low",
                                             "Temperature Start", "Max Rise/Min", "Remote Temperature High",
                                             "Remote Temperature Low", "Remote Temperature Start",
                                             "Remote Max Rise/Min"}));
  // "99999999999" is well formed but does not fit once scaled, so it is refused with the same box
  // as a malformed text.
  const std::pair<const char*, bool> texts_of_a_field[] = {
      {"-5", false}, {".5", false}, {" 1", false}, {"1e-999", false}, {"99999999999", false},
      {"0", true},   {"12abc", true}};
  for (auto [text, ok] : texts_of_a_field)
    for (const auto* fields : {kVoltageFields, kTemperatureFields})
      for (int i = 0; i < 8; ++i) {
        // The edits are refilled for each field; otherwise the bad text from the previous round
        // would stop the check before it reached the field under test.
        FillValidThresholds();
        c.setText(fields[i].edit, text);
        boxes.clear();
        EXPECT_EQ(page->ValidateThresholds() != FALSE, ok) << fields[i].name << " " << text;
        if (!ok) {
          ASSERT_EQ(boxes.size(), 1u);
          EXPECT_NE(boxes[0].text.find(fields[i].name), std::string::npos);
        }
      }
}

TEST_F(BoardPage, CelsiusBoxConvertsThresholdsAndReadingsButNeverRatesOrNA) {
  Page(MODE_MODEM);
  page->OnShowWindow();
  EXPECT_TRUE(c.checked(kCelsius));
  FillValidThresholds();
  // The readings are set by hand because showing the page in modem mode reads nothing from the
  // console.
  c.setText(kTempCurrent, "25.0");
  c.setText(kRemoteCurrent, "N/A");

  // The box changes state before its handler runs, so the handler converts towards the state it
  // finds: cleared means from Celsius to Fahrenheit.
  c.setChecked(kCelsius, false);  // the click
  page->OnCelsius();
  EXPECT_EQ(c.text(kTempHigh), "104.00");
  EXPECT_EQ(c.text(kTempLow), "50.00");
  EXPECT_EQ(c.text(kRemoteStart), "104.00");
  // A rise per minute is a difference, so the 32 degree offset does not apply. Converted like a
  // threshold, 2.0 would become 35.60.
  EXPECT_EQ(c.text(kTempRising), "2.0");
  EXPECT_EQ(c.text(kRemoteRising), "2.0");
  EXPECT_EQ(c.text(kTempCurrent), "77.00");
  EXPECT_EQ(c.text(kRemoteCurrent), "N/A");
  EXPECT_EQ(c.text(kPlus5High), "6.00");

  c.setChecked(kCelsius, true);
  page->OnCelsius();
  // Converted texts have two decimals, so going there and back turns "40.0" into "40.00" with the
  // value unchanged.
  EXPECT_EQ(c.text(kTempHigh), "40.00");
  EXPECT_EQ(c.text(kTempRising), "2.0");
  EXPECT_EQ(c.text(kTempCurrent), "25.00");
  EXPECT_EQ(c.text(kRemoteCurrent), "N/A");
  EXPECT_TRUE(boxes.empty());

  // An empty temperature edit: the format box, and the box goes back as it was.
  c.setText(kRemoteLow, "");
  c.setChecked(kCelsius, false);
  page->OnCelsius();
  EXPECT_EQ(texts(), std::vector<std::string>{"The Remote Temperature Low value is empty or formated incorrectly."});
  // The tick is put back because no conversion took place; left clear, the page would take its
  // Celsius texts for Fahrenheit.
  EXPECT_TRUE(c.checked(kCelsius));
  // Temperature High comes before the bad field, yet it is not converted. All edits are checked
  // before the first one is changed, so a page with mixed units cannot arise.
  EXPECT_EQ(c.text(kTempHigh), "40.00");

  // Reset Defaults from Fahrenheit: Celsius defaults, the box ticked, the readings converted.
  c.setText(kRemoteLow, "10.0");
  c.setChecked(kCelsius, false);
  page->OnCelsius();
  ASSERT_EQ(c.text(kTempCurrent), "77.00");
  boxes.clear();
  page->OnResetDefaults();
  EXPECT_TRUE(c.checked(kCelsius));
  for (const auto* fields : {kVoltageFields, kTemperatureFields})
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.text(fields[i].edit), fields[i].default_text) << fields[i].name;
  // The readings are not defaults, so they are converted back to Celsius, 77.00 to 25.00, instead
  // of being replaced.
  EXPECT_EQ(c.text(kTempCurrent), "25.00");
  EXPECT_EQ(c.text(kRemoteCurrent), "N/A");
  EXPECT_TRUE(boxes.empty());
}

// ---- thresholds over the network ----

TEST_F(BoardPage, NetworkLoginLoadsTheRegistryAndAMissingValueKeepsThePageOut) {
  LegacyServer peer;
  WriteAllThresholds();
  AnswerReadings(peer);
  Page(MODE_NETWORK);
  page->OnShowWindow();
  LogIn();
  const std::pair<int, const char*> shown[] = {
      {kTempHigh, "45.5"},   {kTempLow, "15.0"},     {kTempRising, "6.0"},  {kTempStart, "40.0"},
      {kRemoteHigh, "42.0"}, {kRemoteLow, "12.0"},   {kRemoteRising, "5.0"}, {kRemoteStart, "38.0"},
      {kPlus12High, "14.00"}, {kMinus12High, "13.50"}, {kPlus5High, "7.00"}, {kMinus5High, "6.50"},
      {kPlus12Low, "10.00"}, {kMinus12Low, "10.50"}, {kPlus5Low, "3.00"},   {kMinus5Low, "3.50"}};
  for (auto [edit, text] : shown) EXPECT_EQ(c.text(edit), text) << edit;
  // The first 0x813 is the reading at the first show. The login then asks for the features with
  // 0x81E and reads the values again.
  EXPECT_EQ(peer.Codes(), (std::vector<DWORD>{0x813, 0x81E, 0x813}));
  // The feature request carries the credentials typed in the dialog: the user in field 1 and the
  // password in field 2.
  EXPECT_EQ(TextField(peer.Records()[1], 1), kUser);
  EXPECT_EQ(TextField(peer.Records()[1], 2), kPasswordText);
  // Logs out, so that the OnLogin further down is a new login.
  page->OnLogin();

  // One value missing and one of another type: the rest load, those edits keep their text.
  ASSERT_EQ(plat::registry::write_value(net.root(), kThresholdKey, "Voltage Minus 5 Low", plat::REG_SZ, {'4', 0}), 0);
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kThresholdKey, &key), 0);
  ASSERT_EQ(plat::RegDeleteValue(key, "Remote Temperature Start"), 0);
  plat::RegCloseKey(key);
  // The logout emptied the edits, so these texts are put in to tell an edit that was skipped from
  // one that was overwritten with nothing.
  c.setText(kRemoteStart, "kept");
  c.setText(kMinus5Low, "kept too");
  page->OnLogin();
  EXPECT_FALSE(page->logged_in());
  // Two values failed to load but there is one box: the failures are gathered and reported at the
  // end.
  EXPECT_EQ(texts(), std::vector<std::string>{"Not all values could be loaded"});
  EXPECT_EQ(boxes[0].caption, "SRV1 (ERROR)");
  EXPECT_EQ(c.text(kRemoteStart), "kept");
  EXPECT_EQ(c.text(kMinus5Low), "kept too");
  EXPECT_EQ(c.text(kTempHigh), "45.5");
  EXPECT_EQ(c.text(kLogin), "BVX Log&in...");
  EXPECT_TRUE(session.password.empty()) << "an incomplete login keeps no credentials";
  EXPECT_FALSE(c.waitCursor());
}

TEST_F(BoardPage, NetworkApplyWritesEighteenValuesWithPanicAboveHigh) {
  LegacyServer peer;
  WriteAllThresholds();
  AnswerReadings(peer);
  Page(MODE_NETWORK);
  page->OnShowWindow();
  LogIn();
  std::vector<std::string> written;
  // Records the name and then really writes, so the test can check both the order of the writes
  // and the values that reach the registry.
  page->set_value_writer([&](HKEY key, const char* name, DWORD value) {
    written.push_back(name);
    return plat::RegSetValueEx(key, name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  });

  // The two rows mean the same temperatures in different units: 104 F, 50 F and 113 F are 40, 10
  // and 45 C. One table of expected registry values therefore serves both.
  struct Case {
    bool celsius;
    const char* high;
    const char* low;
    const char* start;
  } cases[] = {{false, "104", "50", "113"}, {true, "40.0", "10.0", "45.0"}};
  for (const auto& k : cases) {
    FillValidThresholds();
    c.setChecked(kCelsius, k.celsius);
    c.setText(kTempHigh, k.high);
    c.setText(kRemoteHigh, k.high);
    c.setText(kTempLow, k.low);
    c.setText(kTempStart, k.start);
    // A rate is stored as typed in either unit, 3.0 as 30.
    c.setText(kTempRising, "3.0");
    c.setText(kMinus12Low, "11.25");
    written.clear();
    peer.Clear();
    boxes.clear();
    page->OnApplyNow();
    // Eighteen values from sixteen edits: the two panic values have no edit and are derived from
    // the high ones, one degree above, so 400 gives 410.
    EXPECT_EQ(written, (std::vector<std::string>{
                           "Temperature High", "Temperature Low", "Temperature Panic", "Temperature Start",
                           "Remote Temperature High", "Remote Temperature Low", "Remote Temperature Panic",
                           "Remote Temperature Start", "Temperature Rising", "Remote Temperature Rising",
                           "Voltage Plus 12 High", "Voltage Minus 12 High", "Voltage Plus 5 High",
                           "Voltage Minus 5 High", "Voltage Plus 12 Low", "Voltage Minus 12 Low",
                           "Voltage Plus 5 Low", "Voltage Minus 5 Low"}));
    // The remote low and start are left out on purpose. Their edits keep the default texts, which
    // mean different temperatures in the two rows: "10.0" is 100 in Celsius but below freezing,
    // and so 0, in Fahrenheit.
    const std::pair<const char*, DWORD> values[] = {
        {"Temperature High", 400},        {"Temperature Panic", 410},       {"Temperature Low", 100},
        {"Temperature Start", 450},       {"Remote Temperature High", 400}, {"Remote Temperature Panic", 410},
        {"Temperature Rising", 30},       {"Remote Temperature Rising", 20}, {"Voltage Minus 12 Low", 1125},
        {"Voltage Plus 5 Low", 400},      {"Voltage Plus 12 High", 1300}};
    for (auto [name, value] : values) EXPECT_EQ(Number(net.root(), name), value) << name << " " << k.high;
    EXPECT_EQ(peer.Codes(), (std::vector<DWORD>{0x816, 0x816}));
    auto times = peer.Times();
    ASSERT_EQ(times.size(), 2u);
    // Measured against 900 ms rather than a full second, to leave room for timing differences
    // between the two sides.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(900)) << "a second apart";
    EXPECT_EQ(texts(), std::vector<std::string>{"Values Updated."});
    EXPECT_EQ(boxes[0].caption, "Information");
  }

  // One write fails: the other seventeen are still written and both requests still go.
  FillValidThresholds();
  // Differs from the stored 6.00, so the check for 600 afterwards proves that the failed write
  // left the old value.
  c.setText(kPlus5High, "6.50");
  // Replaces the recording writer. It reports error 5 for one name without touching the registry
  // and writes the others.
  page->set_value_writer([&](HKEY key, const char* name, DWORD value) -> LONG {
    if (std::string(name) == "Voltage Plus 5 High") return 5;
    return plat::RegSetValueEx(key, name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  });
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kThresholdKey, &key), 0);
  DWORD zero = 0;
  // The last round already stored 400 for this value. Setting it to 0 first makes it visible that
  // the value is written again after the failure earlier in the list.
  plat::RegSetValueEx(key, "Voltage Minus 5 Low", 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
  plat::RegCloseKey(key);
  peer.Clear();
  boxes.clear();
  page->OnApplyNow();
  // The failed value is named with its error code at once, and the summary box follows when the
  // writes are done.
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to set Voltage Plus 5 High value. Error code 5",
                                               "Unable to update all values."}));
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_FALSE(boxes[0].owned);
  EXPECT_EQ(boxes[1].caption, "SRV1 (ERROR)");
  EXPECT_EQ(Number(net.root(), "Voltage Plus 5 High"), 600u) << "the earlier value stays";
  EXPECT_EQ(Number(net.root(), "Voltage Minus 5 Low"), 400u) << "the last value is still written";
  EXPECT_EQ(peer.Codes(), (std::vector<DWORD>{0x816, 0x816}));

  // An invalid edit stops the apply before anything is written or sent.
  c.setText(kTempStart, "x");
  written.clear();
  peer.Clear();
  page->OnApplyNow();
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(peer.Codes().empty());
}

TEST_F(BoardPage, AnUnreachableServerIsReportedAndNothingIsApplied) {
  // This name differs from the temporary machine's, so connecting to its registry fails with error
  // 53.
  session.machine = "NOWHERE";
  Page(MODE_NETWORK);
  // An empty edit would stop the apply at validation, before it tried to connect.
  FillValidThresholds();
  page->OnApplyNow();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to connect to NOWHERE.\nPlease check to see if the machine name is valid.\nError Code = 53");
  EXPECT_EQ(boxes[0].caption, "NOWHERE (ERROR)");

  // A key that cannot be made: its own message, at an apply and at a login alike.
  std::string fail(kThresholdKey);
  std::vector<BYTE> keys(fail.begin(), fail.end());
  // A multi-string ends each entry with a zero and the list with another, so one entry needs two.
  keys.insert(keys.end(), {0, 0});
  ASSERT_EQ(plat::registry::write_value(net.root(), plat::settings::kKey, plat::settings::kFailCreateKeys,
                                        plat::REG_MULTI_SZ, keys),
            0);
  session.machine = "SRV1";
  Page(MODE_NETWORK);
  FillValidThresholds();
  boxes.clear();
  page->OnApplyNow();
  page->OnLogin();
  const std::string open_failed =
      "Unable to open key \"SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL\".\nError Code = 5";
  // The apply raises one box and stops. The login raises the same box and then its own summary,
  // since no value could be loaded.
  EXPECT_EQ(texts(), (std::vector<std::string>{open_failed, open_failed, "Not all values could be loaded"}));
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
  EXPECT_FALSE(page->logged_in());
  EXPECT_EQ(c.text(kStatusLine), "Status: Ready");
}

// ---- thresholds over the console ----

TEST_F(BoardPage, ModemLoginShowsTheConsoleThresholdsAndApplySendsTheRecords) {
  // A low limit below freezing is shown as "0.0", and the -12 V low of -1150 appears as "11.50"
  // without its sign.
  console.temperature_alerts = {{-25, 400, 20, 400, 7, 100, 410, 30, 410, 9}};
  console.voltage_alerts = {{400, 600, -400, -600, 1100, 1300, -1150, -1300, 300, 370}};
  Page(MODE_MODEM);
  page->OnShowWindow();
  LogIn();
  EXPECT_EQ(c.text(kTempLow), "0.0");
  EXPECT_EQ(c.text(kRemoteHigh), "41.0");
  EXPECT_EQ(c.text(kMinus12Low), "11.50");
  EXPECT_EQ(c.text(kMinus5High), "6.00");
  EXPECT_EQ(c.text(kPlus12High), "13.00");
  // Thresholds are read first, then readings, then the state with the feature texts. The order is
  // part of what the test fixes.
  EXPECT_EQ(console.calls, (std::vector<std::string>{"GetTemperatureAlerts", "GetVoltageAlerts", "GetTemperatures",
                                                     "GetVoltages", "GetKpxState"}));

  FillValidThresholds();
  // The box is cleared without calling its handler, so the texts are not converted. The apply then
  // takes every temperature edit, the untouched defaults too, as Fahrenheit.
  c.setChecked(kCelsius, false);
  c.setText(kTempHigh, "104");
  c.setText(kRemoteStart, "113");
  c.setText(kTempRising, "3.0");  // rates are never converted
  console.calls.clear();
  page->OnApplyNow();
  EXPECT_EQ(console.calls, (std::vector<std::string>{"SetTemperatureAlerts", "SetVoltageAlerts"}));
  // 104 F and 113 F are 40 and 45 C; the defaults 40.0 F are 4.4 C, and 10.0 F is below freezing.
  const LONG temperatures[10] = {0, 400, 30, 44, 0, 0, 44, 20, 450, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(console.sent_temperature_alerts.values[i], temperatures[i]) << i;
  // The negative rails get their sign back. The last pair, 300 and 370, has no edit and is
  // returned from the record read at login.
  const LONG voltages[10] = {400, 600, -400, -600, 1100, 1300, -1100, -1300, 300, 370};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(console.sent_voltage_alerts.values[i], voltages[i]) << i;
  // A successful apply over the console raises no box, unlike the network apply with its "Values
  // Updated.".
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(c.text(kStatusLine), "Status: Ready");

  // A failed temperature set: its box and the console's error text, and the voltages still go.
  console.failing = {"SetTemperatureAlerts"};
  console.last_error = 0xB006;
  console.calls.clear();
  page->OnApplyNow();
  EXPECT_EQ(console.calls, (std::vector<std::string>{"SetTemperatureAlerts", "SetVoltageAlerts"}));
  // A console failure is reported in two boxes: what could not be done, then the text for the
  // console's last error.
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to update temperature alerts.", KpxErrorText(0xB006)}));
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
  EXPECT_EQ(boxes[1].type, plat::MB_OK | plat::MB_ICONINFORMATION);
  EXPECT_EQ(boxes[1].caption, "SRV1 (ERROR)");
}

TEST_F(BoardPage, AFailedThresholdReadKeepsTheFifthRailAsLastRead) {
  Page(MODE_MODEM);
  LogIn();
  page->OnLogin();  // out
  // The console now holds another fifth rail value, and the failing read below leaves 7777 behind.
  // Whichever of them the page wrongly took over would show in the record it sends.
  console.voltage_alerts.values[8] = 1;
  console.failing = {"GetVoltageAlerts"};
  console.scribble = true;
  page->OnLogin();
  ASSERT_TRUE(page->logged_in());
  console.failing.clear();
  // The logout emptied the edits and the failed read did not fill the voltages again, so without
  // this the apply would stop at validation.
  FillValidThresholds();
  page->OnApplyNow();
  // 300 and 370 come from the first login: they outlast both the logout and the failed read.
  // Sending zeros or leftovers would change limits that the user cannot see on the page.
  EXPECT_EQ(console.sent_voltage_alerts.values[8], 300);
  EXPECT_EQ(console.sent_voltage_alerts.values[9], 370);
}

TEST_F(BoardPage, ModemLoginWhoseReadsFailStillEndsLoggedIn) {
  // One read of each kind fails. The login carries on to the next read after each failure, so the
  // boxes below come in three pairs.
  console.failing = {"GetTemperatureAlerts", "GetVoltages", "GetKpxState"};
  console.last_error = 0xB008;
  Page(MODE_MODEM);
  c.setText(kPlus5Low, "kept");
  // Called directly and not through LogIn, which would clear the boxes that this test compares.
  page->OnLogin();
  EXPECT_TRUE(page->logged_in());
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to get temperature alerts", KpxErrorText(0xB008),
                                               "Unable to get current voltages", KpxErrorText(0xB008),
                                               "Unable to get state of BVX (Supported Features List)",
                                               KpxErrorText(0xB008)}));
  EXPECT_EQ(c.text(kPlus5Low), "4.00") << "the voltage alerts were read";
  EXPECT_EQ(c.text(kTempHigh), "") << "a failed read leaves its edits";
  EXPECT_FALSE(c.waitCursor());
}

// ---- readings ----

TEST_F(BoardPage, NetworkReadingsShowNAAboveFifteenHundredTenths) {
  LegacyServer peer;
  struct Case {
    std::uint32_t word;
    bool celsius;
    const char* shown;
  } cases[] = {{1500, true, "150.0"}, {1500, false, "302.00"}, {1501, true, "N/A"}, {1501, false, "N/A"},
               {0xFFFFFFFFu, true, "N/A"}, {253, true, "25.3"}};
  Page(MODE_NETWORK);
  for (const auto& k : cases) {
    AnswerReadings(peer, k.word, 301);
    c.setChecked(kCelsius, k.celsius);
    // Readings need no login, and this page has none.
    page->LoadValuesFromNetwork();
    EXPECT_EQ(c.text(kTempCurrent), k.shown) << k.word << " " << k.celsius;
  }
  EXPECT_EQ(c.text(kPlus5Current), "5.03");
  EXPECT_EQ(c.text(kMinus5Current), "4.98");
  EXPECT_EQ(c.text(kPlus12Current), "12.10");
  EXPECT_EQ(c.text(kMinus12Current), "11.90");
  EXPECT_EQ(c.text(kRemoteCurrent), "30.1");
  EXPECT_EQ(c.text(kPowerDown), "Power Down");
  EXPECT_TRUE(boxes.empty());
  auto request = peer.Records().back();
  EXPECT_EQ(request.code, 0x813u);
}

TEST_F(BoardPage, ConsoleReadingsAndThePowerStateOfTheTwelveVoltRails) {
  Page(MODE_MODEM);
  LogIn();
  // The server counts as powered when either 12 volt rail is not zero; the third row has both at
  // zero. A temperature below zero shows N/A like one above 1500, and the voltages lose their
  // sign.
  struct Case {
    LONG temperature, remote, plus12, minus12;
    const char* temperature_text;
    const char* minus12_text;
    bool powered;
  } cases[] = {{253, 301, 1210, -1210, "25.3", "12.10", true},
               {-1, 1501, 0, -1190, "N/A", "11.90", true},
               {1500, 0, 0, 0, "150.0", "0.00", false},
               {253, 301, 1205, 0, "25.3", "0.00", true}};
  for (const auto& k : cases) {
    console.temperatures = {{k.temperature, 0, k.remote, 0}};
    console.voltages = {{500, -500, k.plus12, k.minus12, 330}};
    page->RefreshValuesFromConsole();
    EXPECT_EQ(c.text(kTempCurrent), k.temperature_text);
    EXPECT_EQ(c.text(kMinus12Current), k.minus12_text);
    EXPECT_EQ(c.text(kRemoteCurrent), k.remote > 1500 ? "N/A" : FormatScaled(k.remote, 10));
    EXPECT_EQ(page->server_powered() != FALSE, k.powered);
    EXPECT_EQ(c.text(kPowerDown), k.powered ? "Power Down" : "Power Up");
    EXPECT_EQ(c.enabled(kServerReboot), k.powered);
    // Power alone is not enough for Reset, which also needs the feature read at login. The
    // scripted state is still empty here, so the feature is supported.
    EXPECT_EQ(c.enabled(kServerReset), k.powered && page->reset_supported());
  }
  EXPECT_TRUE(boxes.empty());

  // Without the reset feature, neither a reading nor a power-up enables the server Reset.
  std::strcpy(console.state.slots[10], "None");
  console.voltages = {{500, -500, 0, 0, 0}};
  // Feature texts are read at login alone, so the changed slot takes effect after logging out and
  // in again.
  page->OnLogin();  // out
  page->OnLogin();  // in, with the server off
  EXPECT_FALSE(page->reset_supported());
  EXPECT_EQ(c.text(kPowerDown), "Power Up");
  EXPECT_FALSE(c.enabled(kServerReboot)) << "a login to an off server leaves Reboot off";
  EXPECT_FALSE(c.enabled(kServerReset));
  console.voltages = {{500, -500, 1200, -1200, 0}};
  page->RefreshValuesFromConsole();
  EXPECT_TRUE(c.enabled(kServerReboot));
  EXPECT_FALSE(c.enabled(kServerReset));
  console.voltages = {{500, -500, 0, 0, 0}};
  page->RefreshValuesFromConsole();
  page->OnPowerDown();  // powers up: no question
  EXPECT_EQ(texts(), std::vector<std::string>{"Server powered up."});
  // The script still reports zero volts at this point, so the button is enabled by the successful
  // power-up itself and not by a new reading.
  EXPECT_TRUE(c.enabled(kServerReboot));
  EXPECT_FALSE(c.enabled(kServerReset));

  // A failed temperature read stops the automatic refresh; a failed voltage read does not.
  c.setChecked(kAutoRefresh, true);
  console.failing = {"GetVoltages"};
  boxes.clear();
  page->RefreshValuesFromConsole();
  EXPECT_TRUE(c.checked(kAutoRefresh));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to get current voltages", KpxErrorText(0xB004)}));
  console.failing = {"GetTemperatures"};
  boxes.clear();
  page->RefreshValuesFromConsole();
  // Clearing the box keeps a dead connection from raising the same error boxes at each timer tick.
  EXPECT_FALSE(c.checked(kAutoRefresh));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to get current temperatures", KpxErrorText(0xB004)}));
}

// ---- first show and the timer ----

TEST_F(BoardPage, TheTimerStartsOnceAndAFailedReadingStopsTheRefresh) {
  LegacyServer peer;
  AnswerReadings(peer);
  Page(MODE_NETWORK);
  page->OnShowWindow();
  EXPECT_EQ(c.text(kConnectionType), "NETWORK");
  // The first show starts the timer and, in network mode, takes one reading. The interval depends
  // on the mode: 40 seconds here and 60 seconds over a modem.
  EXPECT_EQ(c.timers(), (std::map<UINT_PTR, DWORD>{{787, 40000}}));
  EXPECT_EQ(peer.Codes(), std::vector<DWORD>{0x813});
  EXPECT_TRUE(c.checked(kCelsius));
  page->OnShowWindow();
  EXPECT_EQ(peer.Codes().size(), 1u) << "hiding and showing reads nothing again";

  page->OnTimer(787);
  EXPECT_EQ(peer.Codes().size(), 1u) << "Auto Refresh is clear";
  c.setChecked(kAutoRefresh, true);
  // Another timer's id is ignored even with Auto Refresh ticked.
  page->OnTimer(786);
  EXPECT_EQ(peer.Codes().size(), 1u);
  page->OnTimer(787);
  EXPECT_EQ(peer.Codes().size(), 2u);

  // The server stops answering: one box, even when ticks arrive while it is open.
  peer.Answer(0x813, Status(1));
  // A message box keeps delivering timer messages while it is open, which this imitates by ticking
  // from inside the box. The refresh must already be stopped by then, or each tick would send
  // another request and open another box.
  on_box = [this](const plat::ui::Box&) { page->OnTimer(787); };
  page->OnTimer(787);
  on_box = nullptr;
  EXPECT_EQ(peer.Codes().size(), 3u);
  EXPECT_EQ(texts(), std::vector<std::string>{"Unable to get current temperature and voltage values"});
  EXPECT_EQ(boxes[0].caption, "SRV1 (ERROR)");
  EXPECT_FALSE(c.checked(kAutoRefresh));
  EXPECT_EQ(c.text(kStatusLine), "Status: Ready");
  EXPECT_FALSE(c.waitCursor());
  // With the refresh cleared, later ticks send nothing until the user ticks the box again.
  page->OnTimer(787);
  EXPECT_EQ(peer.Codes().size(), 3u);
}

TEST_F(BoardPage, ModemFirstShowReadsNothing) {
  Page(MODE_MODEM);
  page->OnShowWindow();
  EXPECT_EQ(c.text(kConnectionType), "MODEM");
  EXPECT_EQ(c.timers(), (std::map<UINT_PTR, DWORD>{{787, 60000}}));
  // Before a login there is no console session to read from, so the first show must not send a
  // command.
  EXPECT_TRUE(console.calls.empty());
  EXPECT_FALSE(c.enabled(kAutoRefresh));
}

// ---- actions ----

struct ActionCase {
  const char* name;
  void (ConfigureKPX::*handler)();
  // The request code expected on the legacy pipe in network mode.
  DWORD code;
  // The name the scripted console records. It serves both as the expected command and as the entry
  // that makes it fail.
  const char* command;
  const char* question;  // with SRV1 for %s
  // Shown on the status line after "Status: " while the operation runs.
  const char* status;
  // Texts of the boxes after the question. The list is empty for a server reboot, which reports
  // success by logging the page out.
  std::vector<std::string> success;
  std::vector<std::string> network_failure;
  std::vector<std::string> modem_failure;  // the console's error text follows where the table says
};

TEST_F(BoardPage, EveryActionAsksSendsAndReports) {
  const std::string error_text = KpxErrorText(0xB004);
  const ActionCase cases[] = {
      {"Update BIOS", &ConfigureKPX::OnUpdateBios, 0x814, "UpdateKpxSoftware(0)",
       "This operation will update the BIOS on the Orvanta Board.\nWould you like to continue?", "Updating BVX BIOS",
       {"The BVX BIOS was updated successfully."}, {"Unable to update BVX BIOS"},
       {"Unable to update BVX BIOS", error_text}},
      {"Update App", &ConfigureKPX::OnUpdateApp, 0x815, "UpdateKpxSoftware(1)",
       "This operation will update the Application software on the Brantel Module.\nWould you like to continue?",
       "Updating Application software on the BVX", {"The BVX Application was updated successfully"},
       {"Unable to update BVX Application"}, {"Unable to update BVX Application", error_text}},
      {"board Reset", &ConfigureKPX::OnKpxReset, 0x81B, "ResetKpx",
       "Are you sure you would like to reset the Brantel Module?\nThis operation will take approximately one minute.",
       "Resetting Orvanta Board", {"Brantel Module Reset Successful."}, {"Unable to reset Brantel Module."},
       {"Unable to reset Brantel Module.", error_text}},
      {"board Reboot", &ConfigureKPX::OnKpxReboot, 0x81C, "RebootKpx",
       "Are you sure you want to reboot the Brantel Module on SRV1?", "Rebooting Brantel Module",
       {"Brantel Module Rebooting."}, {"Unable to reboot Brantel Module."},
       {"Unable to reboot Brantel Module.", error_text}},
      {"server Reboot", &ConfigureKPX::OnServerReboot, 0x818, "RebootServer", "Are you sure you want to reboot SRV1?",
       "Rebooting Server", {}, {"Unable to reboot server.(BVX Error)"}, {"Unable to reboot server.", error_text}},
      {"server Reset", &ConfigureKPX::OnServerReset, 0x819, "ResetServer",
       "Resetting the power on a server will crash the Operating System!  Are you sure you want to reset SRV1?",
       "Resetting server", {"."}, {"Unable to reset SRV1"}, {"Unable to reset SRV1"}},
  };
  LegacyServer peer;
  WriteAllThresholds();
  AnswerReadings(peer);
  enum Outcome { kNo, kSuccess, kFailure };
  // Runs six actions in two modes with three outcomes, 36 runs in all. Each one has a new page and
  // a new login, because a successful reboot logs the page out.
  for (int mode : {MODE_NETWORK, MODE_MODEM})
    for (const auto& k : cases)
      for (Outcome outcome : {kNo, kSuccess, kFailure}) {
        std::string what = std::string(k.name) + (mode == MODE_NETWORK ? " network " : " modem ") +
                           std::to_string(outcome);
        Page(mode);
        LogIn();
        // A marker text: it must survive a "no" and be replaced in the other outcomes.
        c.setText(kStatusLine, "Status: before");
        // Drops the login's own traffic, so the first request or command found below belongs to
        // the action.
        peer.Clear();
        console.calls.clear();
        console.failing.clear();
        peer.Answer(k.code, Status(outcome == kFailure ? 1u : 0u));
        if (outcome == kFailure) console.failing = {k.command};
        answers = {outcome == kNo ? plat::IDNO : plat::IDYES};
        // The status line is back to "Ready" when the handler returns, so its text has to be
        // caught while the result box is open.
        std::string status_seen;
        on_box = [&](const plat::ui::Box& box) {
          if (box.caption != "Question") status_seen = c.text(kStatusLine);
        };
        (*page.*k.handler)();
        on_box = nullptr;

        ASSERT_FALSE(boxes.empty()) << what;
        EXPECT_EQ(boxes[0].text, k.question) << what;
        EXPECT_EQ(boxes[0].caption, "Question") << what;
        EXPECT_EQ(boxes[0].type, plat::MB_YESNO | plat::MB_ICONQUESTION) << what;
        std::vector<std::string> results;
        for (std::size_t i = 1; i < boxes.size(); ++i) results.push_back(boxes[i].text);
        std::vector<DWORD> sent = peer.Codes();
        std::vector<std::string> commands = console.calls;
        if (outcome == kNo) {
          EXPECT_TRUE(results.empty()) << what;
          EXPECT_TRUE(sent.empty() && commands.empty()) << what;
          EXPECT_EQ(c.text(kStatusLine), "Status: before") << what;
          continue;
        }
        if (mode == MODE_NETWORK) {
          ASSERT_FALSE(sent.empty()) << what;
          EXPECT_EQ(sent[0], k.code) << what;
          EXPECT_TRUE(commands.empty()) << what;
          // The two software updates are sent with empty credential fields even though the page is
          // logged in; the other four actions carry the user and password.
          bool credentials = k.code != 0x814 && k.code != 0x815;
          auto request = peer.Records()[0];
          EXPECT_EQ(TextField(request, 1), credentials ? kUser : "") << what;
          EXPECT_EQ(TextField(request, 2), credentials ? kPasswordText : "") << what;
        } else {
          EXPECT_TRUE(sent.empty()) << what;
          ASSERT_FALSE(commands.empty()) << what;
          EXPECT_EQ(commands[0], k.command) << what;
        }
        const auto& expected =
            outcome == kSuccess ? k.success : (mode == MODE_NETWORK ? k.network_failure : k.modem_failure);
        EXPECT_EQ(results, expected) << what;
        // Without a result box, as after a successful server reboot, there was no moment at which
        // the status text could be caught.
        if (!results.empty()) {
          EXPECT_EQ(status_seen, std::string("Status: ") + k.status) << what;
          // A failed server reset has a caption of its own, without the machine name.
          bool reset_failure = k.code == 0x819 && outcome == kFailure;
          EXPECT_EQ(boxes[1].caption, outcome == kSuccess ? "Information" : reset_failure ? "Error" : "SRV1 (ERROR)")
              << what;
          EXPECT_EQ(boxes[1].type, plat::MB_OK | (outcome == kSuccess ? plat::MB_ICONINFORMATION
                                                                      : plat::MB_ICONEXCLAMATION))
              << what;
        }
        EXPECT_EQ(c.text(kStatusLine), "Status: Ready") << what;
        EXPECT_FALSE(c.waitCursor()) << what;
        // A server reboot that worked logs the page out.
        bool reboot = k.code == 0x818 && outcome == kSuccess;
        // A rebooting server ends the login, while the board's own reset and reboot and a failed
        // server reboot leave it in place.
        EXPECT_EQ(page->logged_in(), !reboot) << what;
        if (reboot && mode == MODE_MODEM) {
          // Over a modem the console session is closed as well, after the reboot command has been
          // sent.
          EXPECT_EQ(commands.back(), "Terminate") << what;
        }
      }
}

TEST_F(BoardPage, ANetworkServerRebootTellsARefusalFromANetworkError) {
  {
    // Lives in this block alone: leaving it removes the pipe, so the same handler afterwards meets
    // a call that fails instead of a server that refuses.
    LegacyServer peer;
    peer.Answer(0x818, Status(1));
    Page(MODE_NETWORK);
    // One answer for the first question. The second question finds the queue empty and still goes
    // ahead.
    answers = {plat::IDYES};
    page->OnServerReboot();
  }
  page->OnServerReboot();  // no server: the pipe call fails
  EXPECT_EQ(texts(), (std::vector<std::string>{"Are you sure you want to reboot SRV1?",
                                               "Unable to reboot server.(BVX Error)",
                                               "Are you sure you want to reboot SRV1?",
                                               "Unable to reboot server.(Network Error)"}));
}

TEST_F(BoardPage, PowerDownErrorsAndPowerUp) {
  // Error 53 counts as success, because a server that loses its power cannot answer any more. A
  // missing pipe on a machine that is still there, or a refusal, counts as failure.
  struct Case {
    const char* machine;
    bool peer;
    DWORD status;
    bool powered_down;
  } cases[] = {{"NOWHERE", false, 0, true},  // 53: the server went before it answered
               {"SRV1", false, 0, false},    // 2: no pipe
               {"SRV1", true, 1, false},
               {"SRV1", true, 0, true}};
  for (const auto& k : cases) {
    // Built inside the loop so that the pipe exists just for the rows that ask for it.
    std::optional<LegacyServer> peer;
    if (k.peer) {
      peer.emplace();
      WriteAllThresholds();
      AnswerReadings(*peer);
      peer->Answer(0x81A, Status(k.status));
    }
    session.machine = k.machine;
    Page(MODE_NETWORK);
    // A network login needs the peer, so the rows without one power down from a logged-out page.
    if (k.peer) LogIn();
    boxes.clear();
    // Kept to show that a failed power-down leaves the button's label as it was.
    std::string button = c.text(kPowerDown);
    page->OnPowerDown();
    std::string what = std::string(k.machine) + " " + std::to_string(k.peer) + " " + std::to_string(k.status);
    ASSERT_EQ(boxes.size(), 2u) << what;
    EXPECT_EQ(boxes[0].text, "Turning off the power on a server will crash the Operating System!  Are you sure you "
                             "want to Power Down " + std::string(k.machine) + "?")
        << what;
    if (k.powered_down) {
      EXPECT_EQ(boxes[1].text, "Server powered down.") << what;
      EXPECT_EQ(boxes[1].caption, k.machine) << what;
      EXPECT_EQ(boxes[1].type, plat::MB_OK | plat::MB_ICONINFORMATION) << what;
      // The server the page talks to is gone, so no control is left enabled. A modem power-down
      // differs: the board is still reachable and the page stays logged in.
      EXPECT_TRUE(EnabledControls().empty()) << what << ": the whole page, the login button too";
      EXPECT_FALSE(page->logged_in());
      EXPECT_EQ(c.text(kPowerDown), "Power Up");
    } else {
      EXPECT_EQ(boxes[1].text, "Unable to power down server SRV1.") << what;
      EXPECT_EQ(boxes[1].caption, "Error") << what;
      EXPECT_EQ(boxes[1].type, plat::MB_OK | plat::MB_ICONEXCLAMATION) << what;
      EXPECT_TRUE(c.enabled(kLogin)) << what;
      EXPECT_EQ(c.text(kPowerDown), button) << what;
    }
  }

  // Modem: down, a failed up with nothing after it, then up.
  session.machine = "SRV1";
  Page(MODE_MODEM);
  LogIn();
  console.calls.clear();
  page->OnPowerDown();
  EXPECT_EQ(console.calls, std::vector<std::string>{"PowerdownServer"});
  EXPECT_TRUE(page->logged_in());
  // Reboot makes no sense for a server that is off, and it comes back with the power-up below.
  EXPECT_FALSE(c.enabled(kServerReboot));
  console.failing = {"PowerupServer"};
  // The server is now off, so the same button powers it up and asks no question. This failure
  // raises a single box, without the console's error text that follows a failed power-down.
  page->OnPowerDown();
  console.failing.clear();
  page->OnPowerDown();
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "Turning off the power on a server will crash the Operating System!  Are you sure you want "
                         "to Power Down SRV1?",
                         "Server powered down.", "Unable to power up SRV1.", "Server powered up."}));
  EXPECT_EQ(c.text(kPowerDown), "Power Down");
  EXPECT_TRUE(c.enabled(kServerReboot));
  console.failing = {"PowerdownServer"};
  boxes.clear();
  page->OnPowerDown();
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "Turning off the power on a server will crash the Operating System!  Are you sure you want "
                         "to Power Down SRV1?",
                         "Unable to power down server SRV1.", KpxErrorText(0xB004)}));
}

// ---- dialogs and the end of a session ----

TEST_F(BoardPage, APasswordChangeCarriesTheCurrentPasswordAndKeepsTheNewOne) {
  std::string typed = "n3wpass";
  INT_PTR answer = plat::IDOK;
  int runs = 0;
  // Captures by reference, so the test can change the typed text and the result between runs
  // without building a new page.
  dialogs.password = [&](const BoardSession&, std::string* out) {
    ++runs;
    *out = typed;
    return answer;
  };
  LegacyServer peer;
  WriteAllThresholds();
  AnswerReadings(peer);
  Page(MODE_NETWORK);
  LogIn();

  peer.Clear();
  peer.Answer(0x817, Status(1));
  page->OnPassword();
  ASSERT_EQ(peer.Codes(), std::vector<DWORD>{0x817});
  auto request = peer.Records()[0];
  EXPECT_EQ(TextField(request, 1), kUser);
  // Field 2 holds a fixed word here in place of the password. The new password goes in field 3 and
  // the current one in field 4.
  EXPECT_EQ(TextField(request, 2), "Modified");
  EXPECT_EQ(TextField(request, 3), "n3wpass");
  EXPECT_EQ(TextField(request, 4), kPasswordText);
  EXPECT_EQ(session.password, kPasswordText) << "a refused change keeps the old password";

  peer.Answer(0x817, Status(0));
  page->OnPassword();
  EXPECT_EQ(session.password, "n3wpass");
  typed = "th1rd";
  page->OnPassword();
  // The session's password has to be replaced after a change the server accepted; otherwise the
  // next change would send an outdated one as the current password.
  EXPECT_EQ(TextField(peer.Records().back(), 4), "n3wpass") << "the next change logs in with the new one";

  // The dialog still writes the typed text when cancelled, so the page must go by the result and
  // not by whether it was given a text.
  answer = plat::IDCANCEL;
  peer.Clear();
  page->OnPassword();
  EXPECT_TRUE(peer.Codes().empty());
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to change password.", "The password was changed successfully.",
                                               "The password was changed successfully."}));
  EXPECT_EQ(boxes[0].caption, "Password Not Changed");
  EXPECT_EQ(boxes[1].caption, "Password Changed");
  EXPECT_EQ(runs, 4);
}

TEST_F(BoardPage, APasswordChangeWithoutTheServer) {
  dialogs.password = [&](const BoardSession&, std::string* out) {
    *out = "n3wpass";
    return INT_PTR{plat::IDOK};
  };
  Page(MODE_NETWORK);
  // Set by hand because a network login would need the server that is missing here.
  session.user_name = kUser;
  session.password = kPasswordText;
  page->OnPassword();
  EXPECT_EQ(texts(), std::vector<std::string>{"Could not connect to pipe."});
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(session.password, kPasswordText);
}

TEST_F(BoardPage, DialogsMissingOrCancelledDoNothing) {
  // Empty callbacks must be tested before use, since calling an empty std::function throws. A
  // handler without its dialog returns with no box and no command.
  dialogs.login = nullptr;
  Page(MODE_MODEM);
  page->OnStatus();
  page->OnConsole();
  page->OnPager();
  page->OnPassword();
  page->OnLogin();  // no login dialog yet
  EXPECT_FALSE(page->logged_in());
  // A result of 0 is a cancelled login: the page stays logged out and reads nothing from the
  // console.
  dialogs.login = [](BoardSession&) { return INT_PTR{0}; };
  Page(MODE_MODEM);
  page->OnLogin();
  EXPECT_FALSE(page->logged_in());
  EXPECT_TRUE(console.calls.empty());
  EXPECT_TRUE(boxes.empty());

  int status_runs = 0;
  dialogs.status = [&](const BoardSession& s) {
    ++status_runs;
    // The dialog gets the page's own session object and not a copy.
    EXPECT_EQ(&s, &session);
  };
  Page(MODE_MODEM);
  page->OnStatus();
  EXPECT_EQ(status_runs, 1);
}

TEST_F(BoardPage, EndingAModemSessionDrainsItsAlerts) {
  Page(MODE_MODEM);
  // No login has set the handle, so there is no session to drain or close.
  page->OnDestroy();
  EXPECT_TRUE(console.calls.empty()) << "no session, nothing to end";

  for (bool alerts : {true, false}) {
    Page(MODE_MODEM);
    LogIn();
    console.calls.clear();
    console.alerts_waiting = alerts;
    page->OnDestroy();
    // The alerts have to be fetched while the session is still open, so draining comes before
    // terminating. Both happen whether or not alerts were waiting; just the box depends on it.
    EXPECT_EQ(console.calls, (std::vector<std::string>{"DrainAlerts", "Terminate"}));
    EXPECT_EQ(session.console, nullptr);
    if (alerts) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, "Alerts from the BVX were detectected\nPlease check the EventLog to review these alerts");
      EXPECT_EQ(boxes[0].caption, "Information");
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    // Emptied for the second round, which expects no box.
    boxes.clear();
  }
}

}  // namespace
