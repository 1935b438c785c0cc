#include "zrv/shutdown.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/privilege.h"
#include "plat/shutdown.h"
#include "VltZrvSr.h"  // the ids of the service's message table
#include "zrv/common.h"

// The service's own event source; the service program defines it.
extern "C" HANDLE ghZrvEventSource;

using namespace zrv::shutdown;

namespace {

// What one dialog counts down; each dialog has its own, so that overlapping requests never
// share a countdown, a reason or flags.
struct Countdown {
  const CountdownStyle* style = nullptr;
  int seconds = 0;
  char text[kReasonMax + 1] = "";
  UINT flags = 0;
  bool shutdown_started = false;
};

// The guard and the reason that a request without text takes over, under one lock.
std::mutex state_mutex;
bool accepted_before = false;
DWORD accepted_at = 0;
char last_text[kReasonMax + 1] = "";

Countdown* countdown_of(HWND dialog) {
  return reinterpret_cast<Countdown*>(plat::GetWindowLongPtr(dialog, plat::DWLP_USER));
}

void beep_path_wait(DWORD no_desktop_event, int seconds) {
  for (int round = 0; round < 3; ++round) {
    if (round > 0) plat::Sleep(2000);
    plat::Beep(440, 100);
    plat::Beep(880, 100);
    plat::Beep(440, 100);
  }
  LogEvent(ghZrvEventSource, no_desktop_event);
  plat::Sleep(static_cast<DWORD>(seconds) * 1000u);
}

const CountdownStyle& service_style() {
  static const CountdownStyle style{&countdown_dialog(), EVENT_NO_DESKTOP, ShutdownSystem};
  return style;
}

}  // namespace

namespace zrv::shutdown {
const plat::DialogTemplate& countdown_dialog() {
  static const plat::DialogTemplate dialog{
      kDialogResource,
      "System Shutting Down",
      plat::WS_POPUP | plat::WS_CAPTION | plat::WS_SYSMENU | plat::DS_MODALFRAME | plat::DS_SYSMODAL,
      169,
      135,
      {{plat::IDCANCEL, "BUTTON", "Cancel", plat::BS_PUSHBUTTON, 59, 110, 50, 14},
       {kReasonText, "STATIC", "...", plat::SS_LEFT, 14, 20, 141, 50},
       {kRemainingText, "STATIC", "...", plat::SS_CENTER, 59, 80, 50, 10},
       {-1, "BUTTON", "", plat::BS_GROUPBOX, 7, 7, 155, 95}}};
  return dialog;
}
}  // namespace zrv::shutdown

extern "C" int Shutdown(const char* text, int seconds, UINT flags) {
  return run_countdown(service_style(), text, seconds, flags).result;
}

CountdownOutcome zrv::shutdown::run_countdown(const CountdownStyle& style, const char* text, int seconds,
                                              UINT flags) {
  Countdown countdown;
  countdown.style = &style;
  {
    std::lock_guard lock(state_mutex);
    DWORD now = plat::GetTickCount();
    // Refused: the time since the accepted request, at least 1, since 0 says the dialog ran.
    if (accepted_before && now - accepted_at < kGuardMilliseconds)
      return {static_cast<int>(std::max<DWORD>(now - accepted_at, 1)), false};
    accepted_before = true;
    accepted_at = now;
    if (text != nullptr) {
      std::strncpy(last_text, text, kReasonMax);
      last_text[kReasonMax] = '\0';
    }
    std::memcpy(countdown.text, last_text, sizeof countdown.text);
  }
  // A negative count would wait for weeks; seconds beyond what the clock can count are capped.
  countdown.seconds = std::clamp(seconds, 0, 0x7FFFFFFF / 1000);
  countdown.flags = flags;

  plat::INT_PTR result = plat::DialogBoxIndirectParam(nullptr, style.dialog, nullptr, ShutdownDlgProc,
                                                      reinterpret_cast<plat::LPARAM>(&countdown));
  if (result != -1) return {static_cast<int>(result), countdown.shutdown_started};
  beep_path_wait(style.no_desktop_event, countdown.seconds);
  BOOL done = style.shutdown_system(flags);
  return {done, done != FALSE};
}

extern "C" BOOL ShutdownSystem(UINT flags) {
  if (!EnablePrivilege("\\\\.", plat::SE_SHUTDOWN_NAME)) {
    LogEvent(ghZrvEventSource, EVENT_NO_SHUTDOWN_PRIVILEGE);
    LogEvent(ghZrvEventSource, EVENT_SHUTDOWN_FAILED);
    return FALSE;
  }
  LogEvent(ghZrvEventSource, EVENT_SHUTTING_DOWN);
  BOOL done = plat::ExitWindowsEx(flags, 0);
  if (!done) LogEvent(ghZrvEventSource, EVENT_SHUTDOWN_FAILED);
  return done;
}

extern "C" plat::INT_PTR ShutdownDlgProc(HWND dialog, UINT message, plat::WPARAM wparam, plat::LPARAM lparam) {
  switch (message) {
    case plat::WM_INITDIALOG: {
      plat::SetWindowLongPtr(dialog, plat::DWLP_USER, lparam);
      plat::SetTimer(dialog, kCountdownTimer, 1000, ShutdownTimerProc);
      plat::SetDlgItemText(dialog, kReasonText, reinterpret_cast<Countdown*>(lparam)->text);
      return TRUE;
    }
    case plat::WM_COMMAND:
      if (plat::LOWORD(wparam) == plat::IDCANCEL) {
        plat::KillTimer(dialog, kCountdownTimer);
        plat::EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

extern "C" void ShutdownTimerProc(HWND dialog, UINT /*message*/, plat::UINT_PTR timer, DWORD /*time*/) {
  Countdown* countdown = countdown_of(dialog);
  if (countdown == nullptr || timer != kCountdownTimer) return;
  --countdown->seconds;
  char shown[16];
  std::snprintf(shown, sizeof shown, "%d", countdown->seconds);
  plat::SetDlgItemText(dialog, kRemainingText, shown);
  if (countdown->seconds <= 0) {
    // Stopped first, so that a late tick can never shut down a second time.
    plat::KillTimer(dialog, kCountdownTimer);
    countdown->shutdown_started = countdown->style->shutdown_system(countdown->flags) != FALSE;
    plat::EndDialog(dialog, 0);
  }
}
