/*
 * Forwards each BoardConsole command to one function of the driver library, passing the handle and
 * record through and returning the result unchanged. ZrvConsole keeps no state of its own: the
 * session handle belongs to the caller, which has to clear it once Terminate has run.
 */
#include "board_console.h"

#include "legacy_requests.h"

namespace cfgkpx {

BOOL ZrvConsole::GetTemperatureAlerts(KpxConsoleHandle h, TemperatureAlertRecord* r) {
  return KpxConsoleGetTemperatureAlerts(h, r);
}
BOOL ZrvConsole::GetVoltageAlerts(KpxConsoleHandle h, VoltageAlertRecord* r) { return KpxConsoleGetVoltageAlerts(h, r); }
BOOL ZrvConsole::SetTemperatureAlerts(KpxConsoleHandle h, const TemperatureAlertRecord* r) {
  return KpxConsoleSetTemperatureAlerts(h, r);
}
BOOL ZrvConsole::SetVoltageAlerts(KpxConsoleHandle h, const VoltageAlertRecord* r) {
  return KpxConsoleSetVoltageAlerts(h, r);
}
BOOL ZrvConsole::GetTemperatures(KpxConsoleHandle h, TemperatureRecord* r) { return KpxConsoleGetTemperatures(h, r); }
BOOL ZrvConsole::GetVoltages(KpxConsoleHandle h, VoltageRecord* r) { return KpxConsoleGetVoltages(h, r); }
BOOL ZrvConsole::GetKpxState(KpxConsoleHandle h, KpxStateRecord* r) { return KpxConsoleGetKpxState(h, r); }
BOOL ZrvConsole::ResetKpx(KpxConsoleHandle h) { return KpxConsoleResetKpx(h); }
BOOL ZrvConsole::RebootKpx(KpxConsoleHandle h) { return KpxConsoleRebootKpx(h); }
BOOL ZrvConsole::RebootServer(KpxConsoleHandle h) { return KpxConsoleRebootServer(h); }
BOOL ZrvConsole::ResetServer(KpxConsoleHandle h) { return KpxConsoleResetServer(h); }
BOOL ZrvConsole::PowerdownServer(KpxConsoleHandle h) { return KpxConsolePowerdownServer(h); }
BOOL ZrvConsole::PowerupServer(KpxConsoleHandle h) { return KpxConsolePowerupServer(h); }
// OnUpdateBios passes 0 for which and OnUpdateApp passes 1.
BOOL ZrvConsole::UpdateKpxSoftware(KpxConsoleHandle h, int which) { return KpxConsoleUpdateKpxSoftware(h, which); }
// The error is asked for by handle, so ConsoleErrorBox reads it right after the failed command.
DWORD ZrvConsole::GetLastError(KpxConsoleHandle h) { return KpxGetLastError(h); }
// Disconnect calls this before Terminate, while the handle is still connected.
BOOL ZrvConsole::DrainAlerts(KpxConsoleHandle h) { return DrainKpxAlerts(h); }
void ZrvConsole::Terminate(KpxConsoleHandle h) { KpxTerminateConnection(h); }

}  // namespace cfgkpx
