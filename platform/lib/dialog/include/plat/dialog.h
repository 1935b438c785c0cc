// Modal dialogs and their timers. A dialog runs on the thread that opens it: DialogBoxParam
// sends WM_INITDIALOG, then serves the dialog's timers (on the platform clock, so a scaled clock
// runs a countdown quickly) and the messages posted to it until EndDialog.
//
// What stands for the screen and the person in front of it is a Driver installed for the
// process. Without one the process has no desktop (a service): a dialog cannot be created and
// DialogBoxParam returns -1. Tests install a ScriptedDriver (press a button after n ticks, or
// never) that records what the dialog showed; a desktop back-end installs a Driver that mirrors
// the dialog in a real window and posts the person's clicks with PostMessage.
//
// Templates stand in for a module's dialog resources: a program registers each of its dialogs
// under the module handle and resource id that it later passes to DialogBox.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/types.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;

namespace plat {

inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr WORD BN_CLICKED = 0;

// Window words of a dialog.
inline constexpr int DWLP_MSGRESULT = 0;
inline constexpr int DWLP_USER = 16;

// Dialog styles that templates carry (kept for the desktop back-end; the loop ignores them).
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_SYSMODAL = 0x02;

// The shortest timer period (clock milliseconds); shorter ones are raised to it.
inline constexpr UINT USER_TIMER_MINIMUM = 10;

using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR timer_id, DWORD tick);

inline const char* MAKEINTRESOURCE(WORD id) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(id));
}
inline constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

// Runs the dialog `template_name` (a MAKEINTRESOURCE id) of `instance` (NULL: the program) modally
// on this thread and returns the value given to EndDialog. -1 when it cannot be created: no such
// template (1814), or no desktop (5, the access a service without one is refused); the dialog
// procedure is then never called. `init_param` reaches WM_INITDIALOG as its lParam. The owner is
// not used (a dialog without a desktop has nothing to be modal to).
INT_PTR DialogBoxParam(HINSTANCE instance, const char* template_name, HWND owner, DLGPROC dialog_proc,
                       LPARAM init_param);
INT_PTR DialogBox(HINSTANCE instance, const char* template_name, HWND owner, DLGPROC dialog_proc);

// Ends the dialog's loop with `result` once the current message has been handled; its timers stop.
BOOL EndDialog(HWND dialog, INT_PTR result);

// Starts (or restarts) timer `id` of `window` with a period of `elapse` clock milliseconds. Each
// period calls `timer_proc` (or, when it is NULL, the dialog procedure with WM_TIMER, wParam =
// id) on the dialog's thread; periods that pass while a message is being handled fold into one
// tick. Returns id, or 0 for a window that is not a live dialog (1400). Timers belong to dialogs:
// there is no thread timer without a window.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timer_proc);
// Stops the timer: no tick of it comes after this call. FALSE (1400) for an unknown window,
// FALSE for a timer that is not running.
BOOL KillTimer(HWND window, UINT_PTR id);

// The text of control `id` of the dialog. Unknown window: 1400; unknown control: 1421.
BOOL SetDlgItemText(HWND dialog, int id, const char* text);
// Copies the control's text, cut to max - 1 characters and terminated; returns its length.
UINT GetDlgItemText(HWND dialog, int id, char* out, int max);

// Window words: DWLP_USER belongs to the dialog procedure, DWLP_MSGRESULT to its last answer.
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND window, int index);

// Queues a message for the dialog's loop (any thread may post; the dialog procedure gets it on
// the dialog's thread). FALSE (1400) when the window is not a live dialog.
BOOL PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace dialog {

struct Control {
  enum class Kind { PushButton, LeftText, CenteredText, GroupBox };
  Kind kind = Kind::LeftText;
  int id = -1;  // -1: a control the program never addresses
  std::string text;
};

struct Template {
  std::string caption;
  DWORD style = 0;
  short width = 0;  // dialog units
  short height = 0;
  std::vector<Control> controls;
};

// Makes `tmpl` the dialog resource `id` of `module` (NULL: the program); a later registration of
// the same id replaces it.
void register_template(HINSTANCE module, WORD id, Template tmpl);

// What stands for the screen and the person. Its calls come on the dialog's thread, outside any
// lock of the layer, so they may call the dialog functions above (and post button clicks).
class Driver {
 public:
  virtual ~Driver() = default;
  // The dialog has been created from `tmpl`; WM_INITDIALOG follows.
  virtual void shown(HWND dialog, const Template& tmpl) { (void)dialog, (void)tmpl; }
  // A control's text changed.
  virtual void text_changed(HWND dialog, int control, const std::string& text) {
    (void)dialog, (void)control, (void)text;
  }
  // A tick of timer `id` has been handled.
  virtual void timer_ticked(HWND dialog, UINT_PTR id) { (void)dialog, (void)id; }
  // The dialog ends with `result`; the window is still there until this returns.
  virtual void ending(HWND dialog, INT_PTR result) { (void)dialog, (void)result; }
};

// The driver of this process's dialogs; NULL (the start) means no desktop.
void set_driver(std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> driver();

// A person who clicks `button` once a dialog has had `press_after_ticks` timer ticks (0: right
// after WM_INITDIALOG; negative: never), and a record of every dialog it was shown.
class ScriptedDriver : public Driver {
 public:
  explicit ScriptedDriver(int press_after_ticks = -1, int button = 2 /* Cancel */);

  struct Session {
    HWND dialog = nullptr;
    std::string caption;
    std::vector<std::pair<int, std::string>> texts;  // (control, text) in the order shown
    int ticks = 0;
    bool ended = false;
    INT_PTR result = 0;
    // The texts shown in one control, in order.
    std::vector<std::string> texts_of(int control) const;
  };
  // Every dialog shown so far, in the order they were created.
  std::vector<Session> sessions() const;

  void shown(HWND dialog, const Template& tmpl) override;
  void text_changed(HWND dialog, int control, const std::string& text) override;
  void timer_ticked(HWND dialog, UINT_PTR id) override;
  void ending(HWND dialog, INT_PTR result) override;

 private:
  Session* find(HWND dialog);  // under mutex_
  void press(HWND dialog);

  const int press_after_ticks_;
  const int button_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
};

}  // namespace dialog
}  // namespace plat
