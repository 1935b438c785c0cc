#include "plat/dialog.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "plat/clock.h"
#include "plat/errors.h"

namespace plat {

namespace {

using steady = std::chrono::steady_clock;

struct Timer {
  UINT period = 0;  // clock milliseconds
  TIMERPROC proc = nullptr;
  steady::time_point due;
};

struct Posted {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// One live dialog. Its loop runs on the thread that opened it; other threads only post to it.
struct Dialog {
  DLGPROC proc = nullptr;
  std::shared_ptr<dialog::Driver> driver;  // the one it was shown with
  dialog::Template tmpl;
  std::map<int, std::string> texts;  // by control id

  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  std::map<UINT_PTR, Timer> timers;
  std::deque<Posted> posted;
  bool ended = false;
  INT_PTR result = 0;
  LONG_PTR user = 0;
  LONG_PTR msg_result = 0;
};

// Leaked on purpose: dialogs may still be looked up while the process ends.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<HINSTANCE, WORD>, dialog::Template> templates;
  std::map<HWND, std::shared_ptr<Dialog>> dialogs;
  std::uintptr_t next_handle = 0x10010;
  std::shared_ptr<dialog::Driver> driver;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::shared_ptr<Dialog> find_dialog(HWND window) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.dialogs.find(window);
  if (it == r.dialogs.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return it->second;
}

// Resource names here are ids (MAKEINTRESOURCE); a string name is never a registered template.
std::optional<WORD> resource_id(const char* name) {
  auto v = reinterpret_cast<std::uintptr_t>(name);
  if (v == 0 || v > 0xFFFF) return std::nullopt;
  return static_cast<WORD>(v);
}

// The earliest due timer, if any (under the dialog's mutex).
std::optional<std::pair<UINT_PTR, steady::time_point>> next_timer(Dialog& d) {
  std::optional<std::pair<UINT_PTR, steady::time_point>> next;
  for (auto& [id, t] : d.timers)
    if (!next || t.due < next->second) next = std::pair{id, t.due};
  return next;
}

// Waits for the next thing to do and takes it: a posted message, or a timer tick (whose next
// due time is set before it is handled, so a handler that kills or restarts it wins).
struct Work {
  enum { Message, Tick, Ended } kind;
  Posted message{};
  UINT_PTR timer = 0;
  TIMERPROC timer_proc = nullptr;
};
Work next_work(Dialog& d) {
  std::unique_lock lock(d.mutex);
  for (;;) {
    if (d.ended) return {Work::Ended};
    if (!d.posted.empty()) {
      Work w{Work::Message, d.posted.front()};
      d.posted.pop_front();
      return w;
    }
    auto timer = next_timer(d);
    const auto now = steady::now();
    if (timer && timer->second <= now) {
      Timer& t = d.timers[timer->first];
      t.due += clock::real_duration(t.period);
      if (t.due <= now) t.due = now + clock::real_duration(t.period);  // missed periods fold into one
      return {Work::Tick, {}, timer->first, t.proc};
    }
    if (timer)
      d.wake.wait_until(lock, timer->second);
    else
      d.wake.wait(lock);
  }
}

}  // namespace

INT_PTR DialogBoxParam(HINSTANCE instance, const char* template_name, HWND owner, DLGPROC dialog_proc,
                       LPARAM init_param) {
  (void)owner;
  auto& r = registry();
  auto d = std::make_shared<Dialog>();
  std::shared_ptr<dialog::Driver> driver;
  HWND window = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto id = resource_id(template_name);
    auto it = id ? r.templates.find({instance, *id}) : r.templates.end();
    if (dialog_proc == nullptr || it == r.templates.end()) {
      SetLastError(dialog_proc == nullptr ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_NAME_NOT_FOUND);
      return -1;
    }
    if (!r.driver) {
      SetLastError(ERROR_ACCESS_DENIED);  // no desktop to show it on
      return -1;
    }
    driver = r.driver;
    d->driver = driver;
    d->proc = dialog_proc;
    d->tmpl = it->second;
    for (const auto& c : d->tmpl.controls)
      if (c.id != -1) d->texts[c.id] = c.text;
    window = reinterpret_cast<HWND>(r.next_handle);
    r.next_handle += 0x10;
    r.dialogs[window] = d;
  }

  driver->shown(window, d->tmpl);
  d->proc(window, WM_INITDIALOG, 0, init_param);
  for (;;) {
    Work w = next_work(*d);
    if (w.kind == Work::Ended) break;
    if (w.kind == Work::Message) {
      d->proc(window, w.message.message, w.message.wparam, w.message.lparam);
    } else {
      if (w.timer_proc)
        w.timer_proc(window, WM_TIMER, w.timer, GetTickCount());
      else
        d->proc(window, WM_TIMER, w.timer, 0);
      driver->timer_ticked(window, w.timer);
    }
  }

  INT_PTR result;
  {
    std::lock_guard lock(d->mutex);
    result = d->result;
  }
  driver->ending(window, result);
  {
    std::lock_guard lock(r.mutex);
    r.dialogs.erase(window);
  }
  return result;
}

INT_PTR DialogBox(HINSTANCE instance, const char* template_name, HWND owner, DLGPROC dialog_proc) {
  return DialogBoxParam(instance, template_name, owner, dialog_proc, 0);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  auto d = find_dialog(dialog);
  if (!d) return FALSE;
  std::lock_guard lock(d->mutex);
  if (!d->ended) {
    d->ended = true;
    d->result = result;
    d->timers.clear();
    d->posted.clear();
  }
  d->wake.notify_all();
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timer_proc) {
  auto d = find_dialog(window);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  if (d->ended) return id;  // an ending dialog keeps no timers
  const UINT period = std::max(elapse, USER_TIMER_MINIMUM);
  d->timers[id] = Timer{period, timer_proc, steady::now() + clock::real_duration(period)};
  d->wake.notify_all();
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  auto d = find_dialog(window);
  if (!d) return FALSE;
  std::lock_guard lock(d->mutex);
  return d->timers.erase(id) ? TRUE : FALSE;
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  auto d = find_dialog(dialog);
  if (!d) return FALSE;
  std::string shown = text ? text : "";
  {
    // A desktop back-end may read the texts from its own thread.
    std::lock_guard lock(d->mutex);
    auto it = d->texts.find(id);
    if (it == d->texts.end()) {
      SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
      return FALSE;
    }
    it->second = shown;
  }
  d->driver->text_changed(dialog, id, shown);
  return TRUE;
}

UINT GetDlgItemText(HWND dialog, int id, char* out, int max) {
  auto d = find_dialog(dialog);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  auto it = d->texts.find(id);
  if (it == d->texts.end()) {
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return 0;
  }
  if (out == nullptr || max < 1) return 0;
  std::size_t n = std::min(it->second.size(), static_cast<std::size_t>(max - 1));
  std::memcpy(out, it->second.data(), n);
  out[n] = '\0';
  return static_cast<UINT>(n);
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
  auto d = find_dialog(window);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  LONG_PTR* word = index == DWLP_USER ? &d->user : index == DWLP_MSGRESULT ? &d->msg_result : nullptr;
  if (!word) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return std::exchange(*word, value);
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
  auto d = find_dialog(window);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  if (index == DWLP_USER) return d->user;
  if (index == DWLP_MSGRESULT) return d->msg_result;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto d = find_dialog(window);
  if (!d) return FALSE;
  std::lock_guard lock(d->mutex);
  if (d->ended) return TRUE;  // the loop has stopped taking messages; Windows drops them too
  d->posted.push_back({message, wparam, lparam});
  d->wake.notify_all();
  return TRUE;
}

namespace dialog {

void register_template(HINSTANCE module, WORD id, Template tmpl) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.templates[{module, id}] = std::move(tmpl);
}

void set_driver(std::shared_ptr<Driver> d) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.driver = std::move(d);
}

std::shared_ptr<Driver> driver() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.driver;
}

ScriptedDriver::ScriptedDriver(int press_after_ticks, int button)
    : press_after_ticks_(press_after_ticks), button_(button) {}

std::vector<std::string> ScriptedDriver::Session::texts_of(int control) const {
  std::vector<std::string> out;
  for (const auto& [id, text] : texts)
    if (id == control) out.push_back(text);
  return out;
}

std::vector<ScriptedDriver::Session> ScriptedDriver::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

ScriptedDriver::Session* ScriptedDriver::find(HWND dialog) {
  // Handles are never reused, so a handle names one session.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
    if (it->dialog == dialog) return &*it;
  return nullptr;
}

void ScriptedDriver::press(HWND dialog) {
  PostMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(button_), BN_CLICKED), 0);
}

void ScriptedDriver::shown(HWND dialog, const Template& tmpl) {
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(Session{dialog, tmpl.caption, {}, 0, false, 0});
  }
  // Posted now, handled right after WM_INITDIALOG.
  if (press_after_ticks_ == 0) press(dialog);
}

void ScriptedDriver::text_changed(HWND dialog, int control, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (Session* s = find(dialog)) s->texts.emplace_back(control, text);
}

void ScriptedDriver::timer_ticked(HWND dialog, UINT_PTR id) {
  (void)id;
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (Session* s = find(dialog)) now = ++s->ticks == press_after_ticks_;
  }
  if (now) press(dialog);
}

void ScriptedDriver::ending(HWND dialog, INT_PTR result) {
  std::lock_guard lock(mutex_);
  if (Session* s = find(dialog)) {
    s->ended = true;
    s->result = result;
  }
}

}  // namespace dialog
}  // namespace plat
