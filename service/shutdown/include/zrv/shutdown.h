// System shutdown on behalf of event plug-ins, exported by the service program. A request shows
// a countdown dialog with the reason and a Cancel button and shuts the machine down when the
// countdown runs out; without a desktop it beeps, waits and shuts down. A request within 15 s of
// an accepted one is refused.
#pragma once
#include "plat/dialog.h"
#include "plat/types.h"

namespace zrv::shutdown {
inline constexpr DWORD kGuardMilliseconds = 15000;
inline constexpr int kDialogResource = 101;
inline constexpr int kRemainingText = 1000;  // the seconds left
inline constexpr int kReasonText = 1001;
inline constexpr plat::UINT_PTR kCountdownTimer = 2;
inline constexpr std::size_t kReasonMax = 299;
// The countdown dialog (resource 101 of the service program).
const plat::DialogTemplate& countdown_dialog();

// What sets one program's countdown apart: its dialog, the event it writes on the service's
// event source when no dialog can be shown, and the shutdown it ends with.
struct CountdownStyle {
  const plat::DialogTemplate* dialog;
  DWORD no_desktop_event;
  BOOL (*shutdown_system)(UINT flags);
};

struct CountdownOutcome {
  int result;             // what Shutdown returns for the request
  bool shutdown_started;  // the countdown ran out (or was skipped) and the shutdown call succeeded
};

// A request as Shutdown takes it, in the given style, under the one guard of the process.
CountdownOutcome run_countdown(const CountdownStyle& style, const char* text, int seconds, UINT flags);
}  // namespace zrv::shutdown

// Asks for a shutdown with `flags` (ExitWindowsEx) after `seconds` (less than 0 counts as 0),
// giving `text` as the reason (NULL: the previous request's reason). Returns the milliseconds
// since the last accepted request when refused (1 to 14999: a request refused in the same
// millisecond gives 1, never the 0 of an accepted one), 0 when the dialog ran, and
// ShutdownSystem's result when no dialog could be shown.
extern "C" int Shutdown(const char* text, int seconds, UINT flags);

// Enables the shutdown privilege and calls ExitWindowsEx(flags), writing the service's events.
extern "C" BOOL ShutdownSystem(UINT flags);

// The countdown dialog's procedure and its timer's.
extern "C" plat::INT_PTR ShutdownDlgProc(HWND dialog, UINT message, plat::WPARAM wparam, plat::LPARAM lparam);
extern "C" void ShutdownTimerProc(HWND dialog, UINT message, plat::UINT_PTR timer, DWORD time);
