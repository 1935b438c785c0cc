// The window system for programs that have no Qt of their own (the services): the dialogs of
// plat::DialogBoxIndirectParam become real windows. The dialog facility loads this module only
// where the machine has a desktop and the process a display (plat::dialog::desktop_driver).
//
// The dialog keeps running on its own thread; the windows live on a GUI thread, the program's
// QApplication if it has one, else one this module starts. A button the person clicks (or the
// window's close box, which is Cancel) is pressed at the dialog's next timer tick.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "plat/dialog.h"

namespace {

using plat::dialog::View;

// Pixels per dialog unit, for the default font.
constexpr int kUnitX = 2, kUnitY = 2;

QObject* gui() {
  static QObject* context = [] {
    if (!QCoreApplication::instance()) {
      // A display that has gone away falls back to an unseen screen instead of ending the program.
      if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb;wayland;offscreen", 0);
      std::promise<void> ready;
      std::thread([&ready] {
        static int argc = 1;
        static char name[] = "zarvel";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        ready.set_value();
        app->exec();
      }).detach();
      ready.get_future().wait();
    }
    return static_cast<QObject*>(QCoreApplication::instance());
  }();
  return context;
}

template <class F>
void on_gui(F f, bool wait) {
  QMetaObject::invokeMethod(gui(), std::move(f), wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// One dialog's window. Its close box presses Cancel instead of closing it.
class DialogWindow : public QDialog {
 public:
  explicit DialogWindow(std::atomic<int>* pressed) : pressed_(pressed) {}
  void closeEvent(QCloseEvent* event) override {
    pressed_->store(plat::IDCANCEL);
    event->ignore();
  }
  void reject() override { pressed_->store(plat::IDCANCEL); }

 private:
  std::atomic<int>* pressed_;
};

struct Window {
  std::atomic<int> pressed{0};
  QPointer<DialogWindow> dialog;        // GUI thread only
  std::map<int, QPointer<QWidget>> controls;  // GUI thread only
  std::map<int, QString> early_texts;   // texts set before the window was made
};

void set_text(QWidget* control, const QString& text) {
  if (auto* label = qobject_cast<QLabel*>(control)) label->setText(text);
  else if (auto* button = qobject_cast<QAbstractButton*>(control)) button->setText(text);
}

void build(Window& w, const plat::DialogTemplate& t) {
  w.dialog = new DialogWindow(&w.pressed);
  w.dialog->setWindowTitle(QString::fromStdString(t.caption));
  w.dialog->setFixedSize(t.cx * kUnitX, t.cy * kUnitY);
  for (const auto& c : t.controls) {
    QString text = QString::fromStdString(c.text);
    QWidget* widget = nullptr;
    if (c.window_class == "BUTTON" && (c.style & 0xF) == plat::BS_GROUPBOX) {
      widget = new QGroupBox(text, w.dialog);
      widget->lower();
    } else if (c.window_class == "BUTTON") {
      auto* button = new QPushButton(text, w.dialog);
      int id = c.id;
      Window* owner = &w;
      QObject::connect(button, &QPushButton::clicked, [owner, id] { owner->pressed.store(id); });
      widget = button;
    } else {
      auto* label = new QLabel(text, w.dialog);
      label->setWordWrap(true);
      label->setAlignment((c.style & plat::SS_CENTER) ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
      widget = label;
    }
    widget->setGeometry(c.x * kUnitX, c.y * kUnitY, c.cx * kUnitX, c.cy * kUnitY);
    w.controls[c.id] = widget;
  }
  for (const auto& [id, text] : w.early_texts) set_text(w.controls[id], text);
  w.dialog->show();
  w.dialog->raise();
}

class DesktopDriver : public plat::dialog::Driver {
 public:
  int shown(const View& view) override {
    auto w = window(view.window);
    const plat::DialogTemplate* t = view.dialog;
    on_gui([w, t] { build(*w, *t); }, true);
    return 0;
  }
  void text_set(const View& view, int control, const std::string& text) override {
    auto w = window(view.window);
    QString value = QString::fromStdString(text);
    on_gui(
        [w, control, value] {
          if (!w->dialog) w->early_texts[control] = value;
          else if (auto it = w->controls.find(control); it != w->controls.end()) set_text(it->second, value);
        },
        false);
  }
  int ticked(const View& view, unsigned) override { return window(view.window)->pressed.exchange(0); }
  void ended(const View& view) override {
    std::shared_ptr<Window> w;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(view.window);
      if (it == windows_.end()) return;
      w = it->second;
      windows_.erase(it);
    }
    on_gui([w] { delete w->dialog.data(); }, true);
  }

 private:
  std::shared_ptr<Window> window(HWND handle) {
    std::lock_guard lock(mutex_);
    auto& w = windows_[handle];
    if (!w) w = std::make_shared<Window>();
    return w;
  }
  std::mutex mutex_;
  std::map<HWND, std::shared_ptr<Window>> windows_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) plat::dialog::Driver* plat_desktop_driver() {
  static auto* driver = new DesktopDriver;
  return driver;
}
