// Shutting the server down: the countdown (the monitoring service's, with this program's own
// dialog 102 and event), the shutdown itself and the power-off-at-shutdown flag of the Tessel
// driver.
#pragma once
#include "plat/dialog.h"
#include "plat/types.h"

namespace legacy {

inline constexpr int kCountdownDialog = 102;
inline constexpr const char* kImmediatePowerdownText = "A hardware event requires immediate powerdown!";
inline constexpr int kImmediatePowerdownSeconds = 15;
inline constexpr UINT kPowerdownFlags = 5;  // EWX_SHUTDOWN | EWX_FORCE
inline constexpr UINT kRebootFlags = 6;     // EWX_REBOOT | EWX_FORCE

// The countdown dialog (resource 102).
const plat::DialogTemplate& CountdownDialog();

// What a countdown request came to.
struct CountdownResult {
  int result;             // as the monitoring service's Shutdown: ms since the accepted request
                          // when refused, 0 when the dialog ran, else LegacyShutdownSystem's result
  bool shutdown_started;  // the countdown ran out (or no dialog could be shown) and the shutdown
                          // request was accepted
};

// Shows the countdown for `seconds` with `text` and a Cancel button and shuts down with `flags`
// when it runs out; without a desktop it beeps, writes 0x6000005B, waits and shuts down. A
// request within 15 s of an accepted one is refused.
CountdownResult ShutdownCountdown(const char* text, int seconds, UINT flags);

// Enables the shutdown privilege, writes what is done (on the start-up source), sets the
// power-off flag (1 for a shutdown or power-off, 0 for a reboot) and calls ExitWindowsEx.
BOOL LegacyShutdownSystem(UINT flags);

// ShutdownCountdown("A hardware event requires immediate powerdown!", 15, 5).
void ImmediatePowerdown();

// The Tessel driver's power-off-at-shutdown flag (nothing on a board): a failed open of the
// driver is reported as 0xE0000001. The worker's driver type decides.
void SetPowerOffAtShutdown(DWORD on);

}  // namespace legacy
