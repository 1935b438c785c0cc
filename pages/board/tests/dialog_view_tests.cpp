// The board dialogs' windows on Qt's offscreen platform: the person in front of them fills the
// fields and presses the buttons while the dialog runs modally.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <cstring>
#include <functional>

#include "board_dialogs.h"
#include "board_test_support.h"
#include "login_kpx.h"
#include "status_kpx.h"
#include "plat/testing/qt_person.h"

using namespace cfgkpx;
using namespace cfgkpx::test;

namespace {

template <class T>
T* Child(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id));
}

// Runs `act` on the dialog once it is up (bounded: a dialog that never comes is closed by the
// test's own timer and fails the test).
void WhenUp(std::function<void(QDialog*)> act) {
  auto* poll = new QTimer;
  auto started = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, act, started] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog && ++*started < 2000) return;
    poll->stop();
    poll->deleteLater();
    if (dialog) act(dialog);
  });
  poll->start(5);
}

class DialogViews : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testkit::offscreen_application();
    session.machine = kMachine;
  }

  plat::testkit::TempNet net_{kMachine};
  BoxRecorder recorder_;
  BoardSession session;
};

TEST_F(DialogViews, LoginWindowLogsInOnOkAndGivesZeroOnCancel) {
  LegacyServer server;
  server.Answer(LEGACY_CHECK_LOGIN, Status(0));
  bool phone_enabled = true;
  QString title, mask;
  WhenUp([&](QDialog* dialog) {
    title = dialog->windowTitle();
    phone_enabled = Child<QLineEdit>(dialog, login_id::kPhone)->isEnabled() ||
                    Child<QLabel>(dialog, login_id::kPhoneLabel)->isEnabled();
    Child<QLineEdit>(dialog, login_id::kUserId)->setText("admin");
    auto* password = Child<QLineEdit>(dialog, login_id::kPassword);
    password->setText("pw");
    mask = password->displayText();
    Child<QPushButton>(dialog, plat::IDOK)->click();
  });
  EXPECT_EQ(RunLoginDialog(nullptr, session), plat::IDOK);
  EXPECT_EQ(title, "Login for Brantel Module");
  EXPECT_FALSE(phone_enabled);
  EXPECT_NE(mask, "pw") << "the password is masked";
  EXPECT_EQ(session.user_name, "admin");
  EXPECT_EQ(session.password, "pw");

  // A refused login keeps the dialog open; then Cancel ends it with 0.
  server.Answer(LEGACY_CHECK_LOGIN, Status(1));
  bool still_open = false;
  WhenUp([&](QDialog* dialog) {
    Child<QLineEdit>(dialog, login_id::kPassword)->setText("wrong");
    Child<QPushButton>(dialog, plat::IDOK)->click();
    still_open = dialog->isVisible();
    Child<QPushButton>(dialog, plat::IDCANCEL)->click();
  });
  EXPECT_EQ(RunLoginDialog(nullptr, session), 0);
  EXPECT_TRUE(still_open);
  EXPECT_EQ(recorder_.boxes.size(), 1u);
}

TEST_F(DialogViews, StatusWindowListsTheReportRefreshesItAndClosesOnAFailure) {
  KpxStateRecord record = {};
  std::strcpy(record.slots[23], "SRV1");
  LegacyServer server;
  server.Answer(LEGACY_GET_BOARD_STATE, StateReply(0, record));
  QString title;
  int before = 0, after = 0;
  WhenUp([&](QDialog* dialog) {
    title = dialog->windowTitle();
    auto* list = Child<QListWidget>(dialog, status_id::kList);
    before = list->count();
    Child<QPushButton>(dialog, status_id::kRefresh)->click();
    after = list->count();
    if (after > 0) {
      EXPECT_EQ(list->item(0)->text().toStdString(), "Server Name:\tSRV1");
    }
    Child<QPushButton>(dialog, plat::IDOK)->click();
  });
  RunStatusDialog(nullptr, session);
  EXPECT_EQ(title, "Brantel Module Status");
  EXPECT_EQ(before, 24);
  EXPECT_EQ(after, 24);

  // A refresh the server refuses reports it and closes the window.
  bool closed = false;
  WhenUp([&](QDialog* dialog) {
    server.Answer(LEGACY_GET_BOARD_STATE, StateReply(1, record));
    Child<QPushButton>(dialog, status_id::kRefresh)->click();
    closed = !dialog->isVisible();
  });
  RunStatusDialog(nullptr, session);
  EXPECT_TRUE(closed);
  ASSERT_EQ(recorder_.boxes.size(), 1u);
  EXPECT_EQ(recorder_.boxes[0].text, "Unable to get status.");
}

}  // namespace
