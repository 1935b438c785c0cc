// The person in front of a Qt window, for tests on the offscreen platform: answers every modal
// message box that comes up with the next scripted button (then the box's default) and remembers
// what the boxes said. Header only; tests that include it link Qt themselves.
#pragma once
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QElapsedTimer>
#include <QTimer>
#include <deque>
#include <string>
#include <vector>

namespace plat::testkit {

class QtPerson {
 public:
  struct Seen {
    std::string caption, text;
    QMessageBox::Icon icon;
  };

  explicit QtPerson(std::deque<QMessageBox::StandardButton> answers = {}) : answers_(std::move(answers)) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    poll_.start(5);
  }

  const std::vector<Seen>& seen() const { return seen_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.text);
    return out;
  }
  void answer_next(QMessageBox::StandardButton button) { answers_.push_back(button); }

 private:
  void look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == last_) return;
    last_ = box;
    seen_.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon()});
    QAbstractButton* press = box->defaultButton();
    if (!answers_.empty()) {
      if (auto* b = box->button(answers_.front())) press = b;
      answers_.pop_front();
    }
    if (!press && !box->buttons().isEmpty()) press = box->buttons().front();
    if (press) QTimer::singleShot(0, press, [press] { press->click(); });
  }

  std::deque<QMessageBox::StandardButton> answers_;
  std::vector<Seen> seen_;
  QPointer<QMessageBox> last_;
  QTimer poll_;
};

// The QApplication of the whole test program (made before the first test): on the offscreen
// platform, or on the display of the Xvfb that the test's launcher started for it (the launcher
// sets ZARVEL_TEST_DISPLAY), never on the desktop of whoever runs the tests.
inline QApplication& offscreen_application() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("ZARVEL_TEST_DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` or `milliseconds` passed; whether `done` came true.
template <class F>
bool run_until(F done, int milliseconds = 10000) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;  // the loop wakes at least every 5 ms to look again
  wake.start(5);
  while (!done()) {
    if (clock.elapsed() > milliseconds) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace plat::testkit
