// The person in front of the desktop module's windows (plat::dialog::desktop_driver), for tests
// that run a program's dialogs as real windows on the offscreen platform. The windows live on
// the module's GUI thread; everything here runs there and waits for it. Header only; tests that
// include it link Qt themselves.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plat/registry.h"

namespace plat::testkit {

// Gives the machine at `root` a desktop served by the module at `module`, on the offscreen
// platform of this process.
inline void use_offscreen_desktop(const std::filesystem::path& root, const std::string& module) {
  DWORD one = 1;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&one);
  registry::write_value(root, settings::kKey, "Desktop", REG_DWORD, std::vector<BYTE>(bytes, bytes + 4));
  registry::write_value(root, settings::kKey, "DesktopModule", REG_SZ,
                        std::vector<BYTE>(module.c_str(), module.c_str() + module.size() + 1));
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

class DesktopPerson {
 public:
  // What a window showed: its labels' texts in creation order.
  struct Window {
    bool shown = false;
    std::vector<std::string> labels;
  };

  // Looks at the visible window titled `title`.
  static Window look(const std::string& title) {
    return on_gui([&] {
      Window w;
      if (QDialog* d = find(title)) {
        w.shown = true;
        for (auto* label : d->findChildren<QLabel*>()) w.labels.push_back(label->text().toStdString());
      }
      return w;
    });
  }
  // Clicks the button with `text` in the window titled `title`; whether it was there.
  static bool click(const std::string& title, const std::string& text) {
    return on_gui([&] {
      QDialog* d = find(title);
      if (!d) return false;
      for (auto* button : d->findChildren<QAbstractButton*>())
        if (button->text().toStdString() == text) {
          button->click();
          return true;
        }
      return false;
    });
  }
  // Waits (at most `milliseconds`) until `done(look(title))`.
  template <class F>
  static bool wait_for(const std::string& title, F done, int milliseconds = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (QCoreApplication::instance() && done(look(title))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static QDialog* find(const std::string& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle().toStdString() == title) return d;
    return nullptr;
  }
  template <class F>
  static auto on_gui(F f) -> decltype(f()) {
    decltype(f()) result{};
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
};

}  // namespace plat::testkit
