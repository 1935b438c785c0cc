#include "plat/dialog.h"

#include <condition_variable>
#include <map>

#include "plat/clock.h"
#include "plat/errors.h"

namespace plat {
namespace {

struct Timer {
  UINT_PTR id;
  UINT elapse;
  TIMERPROC procedure;
  DWORD due;  // tick count
};

struct Dialog {
  const DialogTemplate* dialog = nullptr;
  DLGPROC procedure = nullptr;
  std::shared_ptr<dialog::Driver> driver;
  std::mutex mutex;  // never held while a procedure or the driver runs
  std::condition_variable changed;
  std::map<int, std::string> texts;
  std::vector<Timer> timers;
  LONG_PTR user = 0;
  bool ended = false;
  INT_PTR result = 0;
  int driver_calls = 0;  // text_set calls under way
  bool closing = false;  // the driver is told the dialog ended: it hears nothing more of it
};

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
std::map<HWND, std::shared_ptr<Dialog>>& live() {
  static std::map<HWND, std::shared_ptr<Dialog>> s;
  return s;
}
std::shared_ptr<dialog::Driver>& installed_driver() {
  static std::shared_ptr<dialog::Driver> d;
  return d;
}

// The dialog behind a window handle while it runs. Whoever finds it shares it, so a dialog that
// its owner ends meanwhile stays in memory until the last caller (another thread's EndDialog or
// SetDlgItemText) is done with it.
std::shared_ptr<Dialog> find(HWND window) {
  std::lock_guard lock(table_mutex());
  auto it = live().find(window);
  if (it == live().end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return it->second;
}

// Tells the driver a control's text, unless the dialog is ending: its ended() is the last call
// the driver gets for it, and the owner waits for calls under way before that one.
void tell_text(Dialog& d, HWND window, int control, const std::string& text) {
  {
    std::lock_guard lock(d.mutex);
    if (d.closing) return;
    ++d.driver_calls;
  }
  struct Done {
    Dialog& d;
    ~Done() {
      std::lock_guard lock(d.mutex);
      --d.driver_calls;
      d.changed.notify_all();
    }
  } done{d};
  d.driver->text_set(dialog::View{window, d.dialog}, control, text);
}

bool ended(Dialog& d) {
  std::lock_guard lock(d.mutex);
  return d.ended;
}

// Presses a button: the dialog procedure gets WM_COMMAND with its id.
void press(Dialog& d, HWND window, int button) {
  if (button != 0 && !ended(d)) d.procedure(window, WM_COMMAND, static_cast<WPARAM>(button), 0);
}

// Waits for the next due timer (or the end) and takes it; false when the dialog has ended.
bool next_tick(Dialog& d, Timer* out) {
  std::unique_lock lock(d.mutex);
  for (;;) {
    if (d.ended) return false;
    if (d.timers.empty()) {
      d.changed.wait(lock);  // waits for the person (or another thread) to end it
      continue;
    }
    auto next = d.timers.begin();
    DWORD now = GetTickCount();
    for (auto it = d.timers.begin(); it != d.timers.end(); ++it)
      if (static_cast<LONG>(it->due - now) < static_cast<LONG>(next->due - now)) next = it;
    LONG wait = static_cast<LONG>(next->due - now);
    if (wait > 0) {
      d.changed.wait_until(lock, clock::deadline(static_cast<DWORD>(wait)));
      continue;  // timers may have changed meanwhile
    }
    *out = *next;
    // Ticks do not pile up: a timer that fell behind fires once and continues from now.
    next->due = static_cast<LONG>(now - next->due) >= static_cast<LONG>(next->elapse) ? now + next->elapse
                                                                                       : next->due + next->elapse;
    return true;
  }
}

}  // namespace

INT_PTR DialogBoxIndirectParam(HINSTANCE /*instance*/, const DialogTemplate* dialog, HWND /*owner*/,
                               DLGPROC procedure, LPARAM init_param) {
  if (dialog == nullptr || procedure == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto shared = std::make_shared<Dialog>();
  Dialog& d = *shared;
  {
    std::lock_guard lock(table_mutex());
    d.driver = installed_driver();
  }
  if (!d.driver) d.driver = dialog::desktop_driver();
  if (!d.driver) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  d.dialog = dialog;
  d.procedure = procedure;
  for (const auto& c : dialog->controls) d.texts[c.id] = c.text;
  auto* window = reinterpret_cast<HWND>(&d);
  {
    std::lock_guard lock(table_mutex());
    live().emplace(window, shared);
  }
  // The window goes with this call, also when a procedure's exception (or a thread's stop)
  // unwinds through it.
  struct Leave {
    HWND window;
    ~Leave() {
      std::lock_guard lock(table_mutex());
      live().erase(window);
    }
  } leave{window};
  dialog::View view{window, dialog};

  procedure(window, WM_INITDIALOG, 0, init_param);
  press(d, window, d.driver->shown(view));
  unsigned ticks = 0;
  for (Timer t; next_tick(d, &t);) {
    if (t.procedure)
      t.procedure(window, WM_TIMER, t.id, GetTickCount());
    else
      procedure(window, WM_TIMER, t.id, 0);
    if (!ended(d)) press(d, window, d.driver->ticked(view, ++ticks));
  }
  {
    // A text another thread is telling the driver reaches it before the end does.
    std::unique_lock lock(d.mutex);
    d.closing = true;
    d.changed.wait(lock, [&] { return d.driver_calls == 0; });
  }
  d.driver->ended(view);

  std::lock_guard own(d.mutex);
  return d.result;
}

BOOL EndDialog(HWND window, INT_PTR result) {
  auto d = find(window);
  if (!d) return FALSE;
  std::lock_guard lock(d->mutex);
  if (!d->ended) {
    d->ended = true;
    d->result = result;
  }
  d->changed.notify_all();
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
  auto d = find(window);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  Timer t{id, elapse, procedure, GetTickCount() + elapse};
  bool replaced = false;
  for (auto& existing : d->timers)
    if (existing.id == id) existing = t, replaced = true;
  if (!replaced) d->timers.push_back(t);
  d->changed.notify_all();
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  auto d = find(window);
  if (!d) return FALSE;
  std::lock_guard lock(d->mutex);
  auto before = d->timers.size();
  std::erase_if(d->timers, [id](const Timer& t) { return t.id == id; });
  if (d->timers.size() == before) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  d->changed.notify_all();
  return TRUE;
}

BOOL SetDlgItemText(HWND window, int control, const char* text) {
  auto d = find(window);
  if (!d) return FALSE;
  std::string value = text ? text : "";
  {
    std::lock_guard lock(d->mutex);
    d->texts[control] = value;
  }
  tell_text(*d, window, control, value);
  return TRUE;
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
  auto d = find(window);
  if (!d) return 0;
  if (index != DWLP_USER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(d->mutex);
  return std::exchange(d->user, value);
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
  auto d = find(window);
  if (!d) return 0;
  if (index != DWLP_USER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(d->mutex);
  return d->user;
}

namespace dialog {

std::string View::text(int control) const {
  auto d = find(window);
  if (!d) return "";
  std::lock_guard lock(d->mutex);
  auto it = d->texts.find(control);
  return it == d->texts.end() ? std::string() : it->second;
}

void set_driver(std::shared_ptr<Driver> driver) {
  std::lock_guard lock(table_mutex());
  installed_driver() = std::move(driver);
}

std::vector<ScriptedDriver::Text> ScriptedDriver::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::vector<std::string> ScriptedDriver::texts_of(int control) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : texts_)
    if (t.control == control) out.push_back(t.text);
  return out;
}

unsigned ScriptedDriver::dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int ScriptedDriver::shown(const View&) {
  std::lock_guard lock(mutex_);
  ++shown_;
  return ticks_ == 0 ? button_ : 0;
}

void ScriptedDriver::text_set(const View& view, int control, const std::string& text) {
  std::lock_guard lock(mutex_);
  texts_.push_back({view.window, control, text});
}

int ScriptedDriver::ticked(const View&, unsigned tick) {
  return ticks_ > 0 && tick == static_cast<unsigned>(ticks_) ? button_ : 0;
}

}  // namespace dialog
}  // namespace plat
