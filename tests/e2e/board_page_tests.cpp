// The board page end to end: a server with the board simulator and VltZrvSr2 serving the legacy
// pipe, and the console's machine with a modem on a line to the same board (board_rig.h). The
// page runs in a real window of the console (under Xvfb), in network mode through the service
// and in modem mode through the console API over the modem line.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KpxConsole.h"
#include "board_rig.h"
#include "page_plugins.h"
#include "plat/eventlog.h"
#include "plat/qt/property_page.h"
#include "plat/registry.h"
#include "plat/testing/qt_person.h"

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

// The person's hand on the page's own dialogs (the message boxes are QtPerson's): each scripted
// step waits for a modal dialog that has a control of its id and acts on it once. A dialog that
// no step is for is closed after 10 s and fails the test, so a wrong turn never hangs the run.
class DialogHand {
 public:
  using Step = std::function<void(QDialog*)>;
  DialogHand() {
    QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    poll_.start(5);
  }
  void next(int marker_id, Step step) { steps_.push_back({QString::number(marker_id), std::move(step)}); }
  bool done() const { return steps_.empty(); }

 private:
  void look() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || qobject_cast<QMessageBox*>(dialog) || dialog == last_) return;
    if (steps_.empty() || !dialog->findChild<QWidget*>(steps_.front().marker)) {
      if (dialog != unexpected_) unexpected_ = dialog, since_.start();
      if (since_.elapsed() > 10000) {
        ADD_FAILURE() << "a dialog no step is for: " << dialog->windowTitle().toStdString();
        last_ = dialog;
        dialog->reject();
      }
      return;
    }
    last_ = dialog;
    Step step = std::move(steps_.front().step);
    steps_.pop_front();
    QPointer<QDialog> target(dialog);
    QTimer::singleShot(0, dialog, [target, step] {
      if (target) step(target);
    });
  }
  struct Scripted {
    QString marker;
    Step step;
  };
  std::deque<Scripted> steps_;
  QPointer<QDialog> last_, unexpected_;
  QElapsedTimer since_;
  QTimer poll_;
};

template <class W = QWidget>
W* Control(QWidget* window, int id) {
  return window->findChild<W*>(QString::number(id));
}
// The text a control shows (edit, label, button), "<none>" when there is no such control.
std::string Text(QWidget* window, int id) {
  QWidget* w = Control(window, id);
  return w ? w->property("text").toString().toStdString() : "<none>";
}
bool Enabled(QWidget* window, int id) {
  QWidget* w = Control(window, id);
  return w && w->isEnabled();
}
void Type(QWidget* window, int id, const std::string& text) {
  if (auto* edit = Control<QLineEdit>(window, id)) edit->setText(QString::fromStdString(text));
  else ADD_FAILURE() << "no edit " << id;
}
void Click(QWidget* window, int id) {
  if (auto* button = Control<QAbstractButton>(window, id)) button->click();
  else ADD_FAILURE() << "no button " << id;
}

// A dialog's OK: the button of id 1, or the OK of its button box.
void ClickOk(QDialog* dialog) {
  if (auto* ok = Control<QAbstractButton>(dialog, 1)) return ok->click();
  if (auto* box = dialog->findChild<QDialogButtonBox*>())
    if (auto* ok = box->button(QDialogButtonBox::Ok)) return ok->click();
  ADD_FAILURE() << "no OK in " << dialog->windowTitle().toStdString();
}

// The login dialog filled in and confirmed.
DialogHand::Step LogIn(const std::string& user, const std::string& password, const std::string& phone = "") {
  return [=](QDialog* dialog) {
    Type(dialog, 1000, user);
    Type(dialog, 1002, password);
    if (!phone.empty()) Type(dialog, 1004, phone);
    ClickOk(dialog);
  };
}
// The status dialog's report read and the dialog closed.
DialogHand::Step ReadStatus(std::vector<std::string>* lines) {
  return [lines](QDialog* dialog) {
    if (auto* list = Control<QListWidget>(dialog, 1060))
      for (int i = 0; i < list->count(); ++i) lines->push_back(list->item(i)->text().toStdString());
    dialog->accept();
  };
}

// The threshold edits and the texts that stand for kApplied (Celsius), and what the console's
// alert records hold for them.
const std::vector<std::pair<int, std::string>> kTypedThresholds = {
    {1015, "45.5"},  {1016, "10.5"},  {1019, "41.5"}, {1018, "2.5"},   {1017, "42.5"},  {1027, "9.5"},
    {1030, "38.5"},  {1029, "3.5"},   {1000, "13.10"}, {1001, "13.20"}, {1002, "6.10"}, {1003, "6.20"},
    {1010, "11.10"}, {1011, "11.20"}, {1012, "4.10"},  {1013, "4.20"},
};

class BoardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.board().set_voltage(0, 5.25f);
    rig_.board().set_voltage(1, -4.75f);
    rig_.board().set_voltage(2, 12.25f);
    rig_.board().set_voltage(3, -11.75f);
    rig_.board().set_temperature(0, 31.5f);
    rig_.board().set_temperature(1, 28.0f);
    ASSERT_TRUE(rig_.StartService());
    // The service's driver library has written the default thresholds into the registry.
    ASSERT_TRUE(wait_for([&] { return rig_.ServerDword(kThresholdKey, "Voltage Minus 12 Low").has_value(); }));
  }
  void TearDown() override { Close(); }

  // The console's board page for the server in network (2) or modem (3) mode, in its sheet,
  // shown; NULL when the plug-in gives none or the first show does not name the connection.
  QWidget* Open(int type, const char* connection) {
    for (const auto& plugin : console::load_page_plugins(std::filesystem::path(CFGKPX_ZRV).parent_path()))
      if (plugin.path.filename() == "CfgKpx.ZRV")
        page_.reset(console::make_page(plugin, kServer, type).page);
    if (!page_) return nullptr;
    sheet_ = std::make_unique<plat::qt::PropertySheet>(kServer);
    sheet_->addPage(page_.get());
    sheet_->resize(760, 520);
    sheet_->open();
    QWidget* page = page_.get();
    bool shown = page_->created() && plat::testkit::run_until([&] { return Text(page, 1040) == connection; });
    return shown ? page : nullptr;
  }
  // The sheet closed by OK: the page's window goes.
  void Close() {
    if (sheet_ && sheet_->isVisible()) sheet_->accept();
  }

  bool application_ = (plat::testkit::offscreen_application(), true);
  BoardServerRig rig_;
  plat::testkit::QtPerson person_;
  DialogHand hand_;
  std::unique_ptr<CPropertyPage> page_;
  std::unique_ptr<plat::qt::PropertySheet> sheet_;  // never owns the page: goes first
};

// Network mode: readings before any login, the login through the service, the status report,
// thresholds applied through the server's registry that the board then holds, a new board
// password, and the logout.
TEST_F(BoardPage, OverTheNetwork) {
  rig_.console().Update([](boardsim::ConsoleBoardState& s) {
    for (auto& [label, value] : s.board_state)
      if (label == "\t\tReset:") value = "Unsupported";
  });
  // At the first show, before a login: the readings through the service, the login button.
  QWidget* p = Open(2, "NETWORK");
  ASSERT_NE(p, nullptr);
  const std::vector<std::pair<int, std::string>> readings = {{1022, "5.25"}, {1024, "4.75"}, {1008, "12.25"},
                                                             {1009, "11.75"}, {1025, "31.5"}, {1031, "28.0"}};
  for (const auto& [id, text] : readings) EXPECT_EQ(Text(p, id), text) << id;
  EXPECT_TRUE(Enabled(p, 1021));
  EXPECT_FALSE(Enabled(p, 1023)) << "no apply before a login";
  EXPECT_TRUE(person_.texts().empty()) << person_.texts().front();

  // A refused login leaves the dialog open; the right password logs in.
  hand_.next(1000, [](QDialog* dialog) {
    Type(dialog, 1000, kUser);
    Type(dialog, 1002, "wrong");
    ClickOk(dialog);
    Type(dialog, 1002, kPassword);
    ClickOk(dialog);
  });
  Click(p, 1021);
  EXPECT_TRUE(hand_.done());
  ASSERT_EQ(person_.seen().size(), 1u);
  EXPECT_EQ(person_.seen()[0].caption, std::string(kServer) + " ERROR");
  EXPECT_EQ(Text(p, 1021), "BVX Log&out");
  EXPECT_TRUE(Enabled(p, 1023));
  EXPECT_TRUE(Enabled(p, 1035)) << "power control is supported";
  EXPECT_FALSE(Enabled(p, 1068)) << "the board does not support the server reset";
  // The registry's thresholds (the driver library's defaults), in Celsius.
  EXPECT_EQ(Text(p, 1015), "40.0");
  EXPECT_EQ(Text(p, 1016), "15.0");
  EXPECT_EQ(Text(p, 1018), "6.0");
  EXPECT_EQ(Text(p, 1000), "14.00");
  EXPECT_EQ(Text(p, 1013), "3.00");
  EXPECT_EQ(plat::registry::read_string(rig_.console_root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\KPX\\Previous Logins\\SRV1",
                                        "UserName"),
            std::optional<std::string>(kUser))
      << "remembered on the console's machine";

  // The status dialog: the board's state report through the service.
  std::vector<std::string> lines;
  hand_.next(1060, ReadStatus(&lines));
  Click(p, 1037);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "Server Name:\tSERVER1");
  EXPECT_EQ(lines[11], "Server Reset:\tUnsupported");
  EXPECT_EQ(lines[23], "Server BIOS Version:\t4.02");

  // Thresholds typed and applied: the server's registry holds them with the panic values, and
  // after the re-initialise the board reports them.
  for (const auto& [id, text] : kTypedThresholds) Type(p, id, text);
  std::size_t boxes = person_.seen().size();
  Click(p, 1023);
  ASSERT_EQ(person_.seen().size(), boxes + 1);
  EXPECT_EQ(person_.texts().back(), "Values Updated.");
  for (const auto& t : kApplied) EXPECT_EQ(rig_.ServerDword(kThresholdKey, t.name), std::optional<DWORD>(t.value)) << t.name;
  EXPECT_TRUE(wait_for([&] { return BoardHoldsApplied(rig_.board()); }));

  // Auto Refresh reads the board at once.
  rig_.board().set_temperature(0, 33.5f);
  Click(p, 1039);
  EXPECT_EQ(Text(p, 1025), "33.5");

  // A new board password, through the service's login with the current one.
  hand_.next(1001, [](QDialog* dialog) {
    Type(dialog, 1000, "newpass7");
    Type(dialog, 1001, "newpass7");
    ClickOk(dialog);
  });
  Click(p, 1061);
  EXPECT_TRUE(hand_.done());
  ASSERT_EQ(person_.seen().size(), boxes + 2);
  EXPECT_EQ(person_.texts().back(), "The password was changed successfully.");
  auto users = rig_.board().snapshot().users;
  ASSERT_EQ(users.count(kUser), 1u);
  EXPECT_EQ(users[kUser].password, "newpass7");
  // The board's console now takes the new password and refuses the old one.
  auto changed = legacy_request(0x81D, {kUser, "newpass7"});
  ASSERT_TRUE(changed.ok);
  EXPECT_EQ(changed.status(), 0u);
  EXPECT_EQ(legacy_request(0x81D, {kUser, kPassword}).status(), 1u);

  // Logging out empties the thresholds and keeps the readings.
  Click(p, 1021);
  EXPECT_EQ(Text(p, 1021), "BVX Log&in...");
  EXPECT_EQ(Text(p, 1015), "");
  EXPECT_EQ(Text(p, 1025), "33.5");
  EXPECT_FALSE(Enabled(p, 1023));
  EXPECT_EQ(person_.seen().size(), boxes + 2) << person_.texts().back();
  Close();
}

// A server whose service is not running: the page says so at its first show and at the login,
// and stays logged out.
TEST_F(BoardPage, AServerWithoutTheServiceSaysSo) {
  rig_.StopService();
  QWidget* p = Open(2, "NETWORK");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(person_.seen().size(), 1u);
  EXPECT_EQ(person_.seen()[0].caption, std::string(kServer) + " (ERROR)");
  EXPECT_EQ(person_.texts()[0], "Unable to get current temperature and voltage values");
  EXPECT_EQ(Text(p, 1025), "");

  hand_.next(1000, [](QDialog* dialog) {
    LogIn(kUser, kPassword)(dialog);
    Click(dialog, 2);  // Cancel, after the failed attempt
  });
  Click(p, 1021);
  EXPECT_TRUE(hand_.done());
  ASSERT_EQ(person_.seen().size(), 3u);
  EXPECT_EQ(person_.texts()[1], "Could not connect to pipe.");
  EXPECT_EQ(person_.seen()[2].caption, std::string(kServer) + " ERROR");
  EXPECT_EQ(Text(p, 1021), "BVX Log&in...");
  EXPECT_FALSE(Enabled(p, 1023));
}

// Modem mode: the login dials the board's console; the page shows the console's readings,
// thresholds and status, powers the server down and up, applies new thresholds with the console
// commands, and the board reports them back at the next login. Alerts that came meanwhile go to the console machine's event log at the logout.
TEST_F(BoardPage, OverTheModem) {
  QWidget* p = Open(3, "MODEM");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(Enabled(p, 1021));
  EXPECT_FALSE(Enabled(p, 1039)) << "no readings without the console";

  hand_.next(1004, LogIn(kUser, kPassword, kPhone));
  Click(p, 1021);
  EXPECT_TRUE(hand_.done());
  EXPECT_TRUE(person_.texts().empty()) << person_.texts().front();
  ASSERT_EQ(Text(p, 1021), "BVX Log&out");
  EXPECT_TRUE(rig_.console().LoggedIn());
  // The console firmware's own readings and thresholds (not the board's sensor records).
  const std::vector<std::pair<int, std::string>> shown = {
      {1025, "25.3"}, {1031, "27.0"}, {1022, "5.02"}, {1024, "5.01"}, {1008, "12.05"}, {1009, "12.05"},
      {1016, "5.0"},  {1015, "40.0"}, {1018, "2.0"},  {1019, "35.0"}, {1012, "4.75"},  {1013, "5.25"}};
  for (const auto& [id, text] : shown) EXPECT_EQ(Text(p, id), text) << id;
  EXPECT_FALSE(Enabled(p, 1061)) << "the password dialog works over the network only";
  EXPECT_TRUE(Enabled(p, 1039));

  std::vector<std::string> lines;
  hand_.next(1060, ReadStatus(&lines));
  Click(p, 1037);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[12], "Server Power Control:\tSUPPORTED");

  // The server's power through the board's console (the simulator's power state), down and up.
  person_.answer_next(QMessageBox::Yes);
  Click(p, 1035);
  EXPECT_FALSE(rig_.console().State().server_powered);
  EXPECT_EQ(Text(p, 1035), "Power Up");
  EXPECT_FALSE(Enabled(p, 1036));
  ASSERT_EQ(person_.seen().size(), 2u);
  EXPECT_EQ(person_.texts().back(), "Server powered down.");
  // A refresh while the server is off reads 0 on its 12 V rails, so it still shows as off.
  Click(p, 1039);
  EXPECT_EQ(Text(p, 1008), "0.00");
  EXPECT_EQ(Text(p, 1009), "0.00");
  EXPECT_EQ(Text(p, 1035), "Power Up");
  EXPECT_FALSE(Enabled(p, 1036));
  Click(p, 1039);  // Auto Refresh off again
  ASSERT_EQ(person_.seen().size(), 2u);
  Click(p, 1035);
  EXPECT_TRUE(rig_.console().State().server_powered);
  EXPECT_EQ(Text(p, 1035), "Power Down");
  EXPECT_TRUE(Enabled(p, 1036));
  ASSERT_EQ(person_.seen().size(), 3u);
  EXPECT_EQ(person_.texts().back(), "Server powered up.");

  for (const auto& [id, text] : kTypedThresholds) Type(p, id, text);
  Click(p, 1023);
  EXPECT_EQ(person_.seen().size(), 3u) << "an apply that worked says nothing: " << person_.texts().back();
  auto state = rig_.console().State();
  EXPECT_NEAR(state.temperatures[0].upper, 45.5, 1e-9);
  EXPECT_NEAR(state.temperatures[0].lower, 10.5, 1e-9);
  EXPECT_NEAR(state.temperatures[1].rate, 3.5, 1e-9);
  EXPECT_NEAR(state.voltages[0].upper, 6.10, 1e-9);
  EXPECT_NEAR(state.voltages[3].lower, -11.20, 1e-9) << "the negative rails as negative values";

  // An alert of the board while logged in; the logout drains it into the console's event log.
  rig_.console().Alert(1808, "Temperature too high");
  ASSERT_TRUE(rig_.console().WaitIdle()) << "the session took the alert";
  std::size_t boxes = person_.seen().size();
  Click(p, 1021);
  EXPECT_EQ(Text(p, 1021), "BVX Log&in...");
  ASSERT_EQ(person_.seen().size(), boxes + 1);
  EXPECT_EQ(person_.seen().back().caption, "Information");
  EXPECT_TRUE(wait_for([&] { return !rig_.console().LoggedIn(); }));
  std::vector<plat::eventlog::Record> records;
  plat::eventlog::read_records(rig_.console_root(), 0, &records);
  bool drained = false;
  for (const auto& r : records) drained |= r.source == "KPX Agent Alert" && r.event_id == 1808;
  EXPECT_TRUE(drained);

  // The next login shows what the board now reports.
  hand_.next(1004, LogIn(kUser, kPassword, kPhone));
  Click(p, 1021);
  ASSERT_EQ(Text(p, 1021), "BVX Log&out");
  for (const auto& [id, text] : kTypedThresholds) EXPECT_EQ(Text(p, id), text) << id;
  Close();
  EXPECT_TRUE(wait_for([&] { return !rig_.console().LoggedIn(); })) << "the page's window ended the session";
}

}  // namespace
