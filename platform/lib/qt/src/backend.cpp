/*
 * Turns message box requests into modal Qt boxes and ties window handles to live widgets. The
 * installed hook looks up the owner's widget, show_box moves the work to the GUI thread if needed,
 * and the button clicked is translated back to its ID. A handle is the widget's address, accepted
 * back only while that widget is registered and alive. The registry is shared between threads, so
 * its users hold the mutex.
 */
#include "plat/qt/backend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <mutex>
#include <vector>

namespace plat::qt {
namespace {

struct ButtonSet {
  std::vector<std::pair<QMessageBox::StandardButton, int>> buttons;  // in the order shown
  int closed;  // the answer when the box is closed by its frame
};

// The low four bits of the type select the buttons; an unlisted value gets a single OK.
ButtonSet buttons_of(UINT type) {
  using B = QMessageBox;
  switch (type & 0xF) {
    case MB_OKCANCEL: return {{{B::Ok, IDOK}, {B::Cancel, IDCANCEL}}, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {{{B::Abort, IDABORT}, {B::Retry, IDRETRY}, {B::Ignore, IDIGNORE}}, IDABORT};
    case MB_YESNOCANCEL: return {{{B::Yes, IDYES}, {B::No, IDNO}, {B::Cancel, IDCANCEL}}, IDCANCEL};
    case MB_YESNO: return {{{B::Yes, IDYES}, {B::No, IDNO}}, IDNO};
    case MB_RETRYCANCEL: return {{{B::Retry, IDRETRY}, {B::Cancel, IDCANCEL}}, IDCANCEL};
    default: return {{{B::Ok, IDOK}}, IDOK};
  }
}

QMessageBox::Icon icon_of(UINT type) {
  switch (type & 0xF0) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

std::mutex& windows_mutex() {
  static std::mutex m;
  return m;
}
// QPointer becomes null when its widget is destroyed, so a stale handle no longer matches an
// entry.
std::vector<QPointer<QWidget>>& windows() {
  static std::vector<QPointer<QWidget>> w;
  return w;
}

int show_on_gui_thread(const ui::Box& box, QWidget* owner) {
  QMessageBox message(icon_of(box.type), QString::fromStdString(box.caption), QString::fromStdString(box.text),
                      QMessageBox::NoButton, owner ? owner : QApplication::activeWindow());
  ButtonSet set = buttons_of(box.type);
  // MB_DEFBUTTON2 gives 1, the second button. An index past the last button sets no default here.
  UINT default_index = (box.type >> 8) & 0xF;
  for (std::size_t i = 0; i < set.buttons.size(); ++i) {
    auto* button = message.addButton(set.buttons[i].first);
    if (i == default_index) message.setDefaultButton(button);
  }
  // With an owner only its window is blocked; without one the whole application is.
  message.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  message.exec();
  auto clicked = message.standardButton(message.clickedButton());
  for (const auto& [button, answer] : set.buttons)
    if (button == clicked) return answer;
  return set.closed;
}

}  // namespace

int show_box(const ui::Box& box, QWidget* owner) {
  auto* app = QCoreApplication::instance();
  if (!app) return ui::default_answer(box.type);
  // A blocking queued call to the caller's own thread would deadlock, so the GUI thread shows the
  // box directly.
  if (QThread::currentThread() == app->thread()) return show_on_gui_thread(box, owner);
  int answer = ui::default_answer(box.type);
  QPointer<QWidget> guarded(owner);
  // Blocking keeps this frame alive while the lambda uses its references. If the owner is
  // destroyed before the lambda runs, the guarded pointer is null and the active window takes its
  // place.
  QMetaObject::invokeMethod(
      app, [&] { answer = show_on_gui_thread(box, guarded.data()); }, Qt::BlockingQueuedConnection);
  return answer;
}

void install() {
  ui::set_answer_hook([](const ui::Box& box) -> std::optional<int> { return show_box(box, window_of(box.owner)); });
}

HWND handle_of(QWidget* window) {
  std::lock_guard lock(windows_mutex());
  auto& all = windows();
  // Dropping dead entries on each registration keeps the list from growing with closed windows.
  std::erase_if(all, [](const QPointer<QWidget>& w) { return w.isNull(); });
  bool known = false;
  for (const auto& w : all) known = known || w == window;
  if (!known) all.emplace_back(window);
  return reinterpret_cast<HWND>(window);
}

QWidget* window_of(HWND handle) {
  if (!handle) return nullptr;
  std::lock_guard lock(windows_mutex());
  for (const auto& w : windows())
    if (reinterpret_cast<HWND>(w.data()) == handle) return w.data();
  return nullptr;
}

}  // namespace plat::qt
