// Top-level windows found by title and the copy-data message, as far as the system uses them:
// a diagnostic viewer owns a window title, and processes hand it lines with WM_COPYDATA.
// A window is a Unix datagram socket <root>/windows/<title> bound by its owner; looking it up
// and sending to it never block, and cost almost nothing when no owner is there.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "plat/types.h"


namespace plat {

inline constexpr UINT WM_COPYDATA = 0x004A;

struct COPYDATASTRUCT {
  std::uintptr_t dwData = 0;
  DWORD cbData = 0;
  void* lpData = nullptr;
};

// The window with this title on the local machine, or NULL when none is there. The class name is
// not used (windows are found by title alone).
HWND FindWindowA(const char* class_name, const char* title);

// WM_COPYDATA (lParam: COPYDATASTRUCT*) is delivered to the window's owner as one datagram holding
// dwData (8 bytes, little-endian) and the cbData bytes; the result is TRUE when it was handed over.
// Other messages are not delivered and give 0.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The system debugger's stream: a window of the reserved title "<debugger>".
void OutputDebugStringA(const char* text);

namespace winmsg {

inline constexpr const char* kDebuggerTitle = "<debugger>";

// The owner side: binds the window `title` on the local machine and calls `on_copydata` for each
// copy-data message until `keep_running` returns false (checked at least every 100 ms).
// Returns a Win32 error (ERROR_ALREADY_EXISTS when another live owner holds the title).
DWORD serve_window(const std::string& title,
                   const std::function<void(std::uintptr_t data, const std::string& bytes)>& on_copydata,
                   const std::function<bool()>& keep_running);

}  // namespace winmsg
}  // namespace plat
