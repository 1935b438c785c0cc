// Modal dialogs and their timers. A dialog runs on the caller's thread: DialogBoxIndirectParam
// sends WM_INITDIALOG, then fires the dialog's timers on the platform clock (so a scaled clock
// shortens a countdown) until the dialog procedure calls EndDialog.
//
// This machine has no desktop: without a driver a dialog cannot be created (-1 with 1400), as
// for a service that may not interact with the desktop. A test installs a driver, which stands
// for the person in front of the dialog: it sees the texts shown and may press buttons.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plat/types.h"
#include "plat/ui.h"

namespace plat {

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr int DWLP_USER = 8;
inline WORD LOWORD(WPARAM w) { return static_cast<WORD>(w & 0xFFFF); }

// Window styles the templates use (kept, not interpreted without a desktop).
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_SYSMODAL = 0x02;
inline constexpr DWORD SS_LEFT = 0x0;
inline constexpr DWORD SS_CENTER = 0x1;
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_GROUPBOX = 0x7;

struct DialogControl {
  int id = 0;
  std::string window_class;  // "BUTTON", "STATIC"
  std::string text;
  DWORD style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
};

// A dialog template as a program defines it (resource id, caption, style, size in dialog units).
struct DialogTemplate {
  int resource_id = 0;
  std::string caption;
  DWORD style = 0;
  short cx = 0, cy = 0;
  std::vector<DialogControl> controls;
};

// Runs the dialog modally with no owner or `owner`; returns what EndDialog was given, or -1
// when the dialog cannot be created (no desktop and no driver: 1400; NULL template or
// procedure: 87).
INT_PTR DialogBoxIndirectParam(HINSTANCE instance, const DialogTemplate* dialog, HWND owner, DLGPROC procedure,
                               LPARAM init_param);
// Ends a dialog once the current message has been handled. Unknown window -> FALSE with 1400.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Starts (or restarts) timer `id` of the dialog with a period of `elapse` ms; `procedure` or,
// when NULL, the dialog procedure with WM_TIMER gets its ticks. Returns id; 0 with 1400.
UINT_PTR SetTimer(HWND dialog, UINT_PTR id, UINT elapse, TIMERPROC procedure);
// Stops a timer; a later tick of it never arrives. Unknown timer -> FALSE with 1400.
BOOL KillTimer(HWND dialog, UINT_PTR id);
BOOL SetDlgItemText(HWND dialog, int control, const char* text);
// The dialog's user value (DWLP_USER); other indexes -> 0 with 87.
LONG_PTR SetWindowLongPtr(HWND dialog, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND dialog, int index);

namespace dialog {

// What a driver sees of a running dialog.
struct View {
  HWND window = nullptr;
  const DialogTemplate* dialog = nullptr;
  // The current text of a control ("" for an unknown one).
  std::string text(int control) const;
};

// Stands for the person at the screen. Calls arrive on the dialog's thread, except text_set,
// which comes on the thread that set the text; ended is the last call for a dialog.
class Driver {
 public:
  virtual ~Driver() = default;
  // After WM_INITDIALOG; a button to press at once, or 0.
  virtual int shown(const View&) { return 0; }
  // A control's text was set.
  virtual void text_set(const View&, int /*control*/, const std::string& /*text*/) {}
  // After each timer tick (1, 2, ... over all the dialog's timers); a button to press, or 0.
  virtual int ticked(const View&, unsigned /*tick*/) { return 0; }
  // The dialog has ended (its window goes).
  virtual void ended(const View&) {}
};

// Installs the driver for every dialog of the process (NULL removes it); the driver lives as
// long as a dialog uses it.
void set_driver(std::shared_ptr<Driver> driver);

// The window system, where the local machine has one: a driver that shows each dialog as a real
// window and presses what the person clicks (at the dialog's next timer tick). It is there only
// when the machine's platform setting "Desktop" is 1 and the process has a display (DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM); it comes from the module named by the setting
// "DesktopModule" (default: plat_desktop.so beside the program), loaded once. NULL otherwise: a
// dialog without an installed driver then cannot be created, as without a desktop.
std::shared_ptr<Driver> desktop_driver();
inline constexpr const char* kDesktopEntry = "plat_desktop_driver";  // Driver* (*)()

// A driver that presses `button` after `ticks` timer ticks (0: as soon as the dialog is shown;
// -1: never) and records every text set, per dialog.
class ScriptedDriver : public Driver {
 public:
  explicit ScriptedDriver(int ticks = -1, int button = IDCANCEL) : ticks_(ticks), button_(button) {}
  struct Text {
    HWND window;
    int control;
    std::string text;
  };
  std::vector<Text> texts() const;
  // The texts one control was given, in order (all dialogs).
  std::vector<std::string> texts_of(int control) const;
  unsigned dialogs_shown() const;

  int shown(const View&) override;
  void text_set(const View&, int control, const std::string& text) override;
  int ticked(const View&, unsigned tick) override;

 private:
  int ticks_, button_;
  mutable std::mutex mutex_;
  std::vector<Text> texts_;
  unsigned shown_ = 0;
};

}  // namespace dialog
}  // namespace plat
