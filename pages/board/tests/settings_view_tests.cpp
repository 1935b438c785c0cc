// The password, console and pager dialogs as real windows (Qt's offscreen platform): what a
// person picks and types reaches the server, and what the server keeps comes back.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "board_dialogs.h"
#include "board_test_support.h"
#include "plat/qt/backend.h"
#include "plat/registry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "settings_dialogs.h"
#include "zrv/common.h"

using namespace cfgkpx;

namespace {

// The fake network, the session and the refusal text expected in the pager test all carry this
// name, so a new value has to be matched in that literal.
constexpr const char* kServer = "BOARDSRV";

// Acts on each modal dialog titled `title` as it comes up, one action per showing.
class DialogHand {
 public:
  DialogHand(QString title, std::vector<std::function<void(QDialog&)>> acts)
      : title_(std::move(title)), acts_(std::move(acts)) {
    // The dialogs run modally, so the test body stands still until they close. This timer ticks
    // inside their event loop and is how the hand reaches them.
    QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    poll_.start(5);
  }
  // Counts acts handed out, not acts finished. Compared after the dialogs have returned, it shows
  // that each expected showing really came up.
  size_t done() const { return next_; }

 private:
  void look() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // One showing uses one act: the `last_` check keeps later ticks from spending the next act on
    // a dialog that is still open. The title check leaves message boxes alone, since a QMessageBox
    // is a QDialog too. Once the acts run out, a further dialog is not touched.
    if (!dialog || dialog == last_ || dialog->windowTitle() != title_ || next_ >= acts_.size()) return;
    last_ = dialog;
    auto act = acts_[next_++];
    // The act runs from the event loop after this tick has returned. With the dialog as context
    // object, Qt drops the call if the dialog is destroyed first; `act` is captured by copy
    // because the local ends here.
    QTimer::singleShot(0, dialog, [dialog, act] { act(*dialog); });
  }
  QString title_;
  std::vector<std::function<void(QDialog&)>> acts_;
  size_t next_ = 0;
  // A QPointer turns null when its dialog is destroyed, so a second dialog built at the same
  // address still counts as a new showing.
  QPointer<QDialog> last_;
  QTimer poll_;
};

template <class W>
W* Control(QDialog& dialog, int id) {
  // Controls are found by object name, which is the decimal id. A missing one records a failure
  // and gives null; ASSERT cannot be used here because gtest allows it only in functions returning
  // void.
  W* w = dialog.findChild<W*>(QString::number(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}

// OK and Cancel by their ids, as in the page's other dialogs; they are the button box's own.
void Press(QDialog& dialog, QDialogButtonBox::StandardButton which) {
  const int id = which == QDialogButtonBox::Ok ? plat::IDOK : plat::IDCANCEL;
  auto* button = Control<QPushButton>(dialog, id);
  ASSERT_NE(button, nullptr);
  // The button found by id must be the very one the button box made, not a second button beside
  // it.
  EXPECT_EQ(button, dialog.findChild<QDialogButtonBox*>()->button(which));
  EXPECT_EQ(button->text(), which == QDialogButtonBox::Ok ? "OK" : "Cancel");
  if (which == QDialogButtonBox::Ok) {
    EXPECT_TRUE(button->isDefault());
  }
  // click() runs the connected slots before it returns, so a caller can check the dialog's state
  // on the next line.
  button->click();
}

// Gives each test its own temporary network and a session that points at the same machine. The
// tests add a LegacyServer only where a request has to be answered.
class SettingsViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object must exist before any widget is built, so this comes first.
    plat::testkit::offscreen_application();
    plat::qt::install();
    session.machine = kServer;
    session.user_name = "admin";
    session.password = "Secret1";
  }
  // The hook is set through a free function and lives outside the fixture, so without this it
  // would carry over into the next test.
  void TearDown() override { plat::ui::set_answer_hook({}); }

  static bool HasValue(const char* key_path, const char* name) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key_path, 0, plat::KEY_READ, &key) != 0) return false;
    DWORD value = 0;
    // Any result other than "not found" counts as present, so a value that cannot be read as a
    // DWORD is still noticed. A key that cannot be opened counts as having no value.
    bool has = RegQuery(key, name, &value) != plat::ERROR_FILE_NOT_FOUND;
    plat::RegCloseKey(key);
    return has;
  }

  plat::testkit::TempNet net_{kServer};
  BoardSession session;
};

// The first showing picks and types, then presses OK; the second only looks at what was kept and
// presses Cancel. Both run against one server, so its records cover the two showings together.
TEST_F(SettingsViews, ConsoleListsStartUnselectedSendWhatIsPickedAndShowItAgain) {
  test::LegacyServer server;
  plat::testkit::QtPerson person;
  // No combo box index can be -2 (an empty choice is -1), so this value left at the end means the
  // second act never read the list.
  int parity_shown = -2;
  DialogHand hand("Brantel Console Configuration",
                  {[](QDialog& d) {
                     auto* parity = Control<QComboBox>(d, console_id::kParity);
                     // Index -1 is Qt's "nothing selected": with nothing kept yet, the dialog must
                     // not suggest a setting.
                     EXPECT_EQ(parity->currentIndex(), -1);
                     EXPECT_EQ(parity->count(), 3);
                     EXPECT_FALSE(parity->isEditable());
                     EXPECT_EQ(Control<QComboBox>(d, console_id::kBaudRate)->count(), 10);
                     auto* phone = Control<QLineEdit>(d, console_id::kPhoneNumber);
                     EXPECT_EQ(phone->maxLength(), 18);
                     phone->setText("5551212");
                     Control<QLineEdit>(d, console_id::kAutoAnswer)->setText("ATS0=1");
                     Control<QLineEdit>(d, console_id::kConsoleString)->setText("ATZ");
                     // The indexes picked here come back as text in the record: baud rate 4 as
                     // "9600", data bits 1 as "8", stop bits 0 as "1", parity 2 as "E" and flow
                     // control 2 as "x". Reordering a list therefore changes what is sent.
                     Control<QComboBox>(d, console_id::kBaudRate)->setCurrentIndex(4);
                     Control<QComboBox>(d, console_id::kDataBits)->setCurrentIndex(1);
                     Control<QComboBox>(d, console_id::kStopBits)->setCurrentIndex(0);
                     parity->setCurrentIndex(2);
                     Control<QComboBox>(d, console_id::kFlowControl)->setCurrentIndex(2);
                     Press(d, QDialogButtonBox::Ok);
                   },
                   [&](QDialog& d) {
                     parity_shown = Control<QComboBox>(d, console_id::kParity)->currentIndex();
                     EXPECT_EQ(Control<QComboBox>(d, console_id::kFlowControl)->currentText(), "xon/xoff");
                     EXPECT_EQ(Control<QLineEdit>(d, console_id::kAutoAnswer)->text(), "ATS0=1");
                     Press(d, QDialogButtonBox::Cancel);
                   }});
  RunConsoleDialog(nullptr, session);
  RunConsoleDialog(nullptr, session);
  EXPECT_EQ(hand.done(), 2u);
  EXPECT_TRUE(person.seen().empty());
  ASSERT_EQ(server.Records().size(), 1u) << "Cancel sends nothing";
  const LegacyRecord r = server.Records()[0];
  EXPECT_EQ(r.code, static_cast<DWORD>(LEGACY_SET_CONSOLE));
  // The console string goes ahead of the auto-answer string with one space between them, whatever
  // order they were typed in.
  EXPECT_EQ(TextField(r, 2), "ATZ ATS0=1");
  EXPECT_EQ(TextField(r, 3), "5551212 9600 E x");
  EXPECT_EQ(TextField(r, 4), "8 1");
  EXPECT_EQ(parity_shown, 2);
}

TEST_F(SettingsViews, APagerRefusalIsShownAndItsPasswordStaysHidden) {
  test::LegacyServer server;
  // Code 1 in place of 0 is what the dialog takes as a refusal.
  server.AnswerAll(1);
  plat::testkit::QtPerson person;
  DialogHand hand("Brantel Pager Configuration", {[](QDialog& d) {
                    auto* password = Control<QLineEdit>(d, pager_id::kPassword);
                    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
                    EXPECT_EQ(password->maxLength(), 16);
                    password->setText("hush");
                    // One of these four leads the password's field in the record, which is why "1
                    // hush" is expected below.
                    for (int id : {pager_id::kPhoneNumber, pager_id::kModemString, pager_id::kPagerNumber,
                                   pager_id::kServiceId})
                      Control<QLineEdit>(d, id)->setText("1");
                    Press(d, QDialogButtonBox::Ok);
                  }});
  // The hand has a single act, so this call returning shows that a refusal does not hold the
  // dialog open for another try.
  RunPagerDialog(nullptr, session);
  EXPECT_EQ(hand.done(), 1u);
  // The refusal comes from the server, so the request must have gone out once and must not be
  // repeated.
  ASSERT_EQ(server.Records().size(), 1u);
  EXPECT_EQ(TextField(server.Records()[0], 5), "1 hush");
  ASSERT_EQ(person.seen().size(), 1u);
  EXPECT_EQ(person.seen()[0].text, "The BVX on BOARDSRV did not accept the settings.");
  EXPECT_EQ(person.seen()[0].caption, "Pager Configuration Error");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::Warning);
  // The registry is looked at only after the refusal has been shown, when a value written too
  // early would already be there.
  EXPECT_FALSE(HasValue(kPagerKey, "Password")) << "nothing kept after a refusal";
}

// No server runs here: the dialog hands the new password back through the pointer, and the test
// looks only at that string and the return code.
TEST_F(SettingsViews, PasswordDialogStaysOpenUntilBothEntriesMatch) {
  plat::testkit::QtPerson person;
  std::string password = "unchanged";
  DialogHand hand("Change Brantel Password", {[](QDialog& d) {
                                                auto* entry = Control<QLineEdit>(d, password_id::kNewPassword);
                                                auto* again = Control<QLineEdit>(d, password_id::kReEntry);
                                                EXPECT_EQ(entry->maxLength(), 8);
                                                EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
                                                EXPECT_EQ(again->echoMode(), QLineEdit::Password);
                                                entry->setText("Board123x");  // the ninth is not taken
                                                // Differs from the first entry only in the case of
                                                // one letter, so the comparison has to be
                                                // case-sensitive for the mismatch to be seen.
                                                again->setText("board123");
                                                Press(d, QDialogButtonBox::Ok);  // mismatch: stays open
                                                EXPECT_TRUE(d.isVisible());
                                                again->setText("Board123");
                                                Press(d, QDialogButtonBox::Ok);
                                              },
                                              [](QDialog& d) { Press(d, QDialogButtonBox::Cancel); }});
  EXPECT_EQ(RunPasswordDialog(nullptr, session, &password), plat::IDOK);
  EXPECT_EQ(password, "Board123");
  // The string already holds "Board123" from the first run, so the check below shows that Cancel
  // leaves the caller's password as it was.
  EXPECT_EQ(RunPasswordDialog(nullptr, session, &password), plat::IDCANCEL);
  EXPECT_EQ(password, "Board123");
  EXPECT_EQ(hand.done(), 2u);
  // One box for both showings: the mismatch raises it, while the matching OK and the Cancel raise
  // none.
  ASSERT_EQ(person.seen().size(), 1u);
  EXPECT_EQ(person.seen()[0].caption, "Password Error");
}

}  // namespace
