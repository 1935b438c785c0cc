/*
 * Carries out shutdowns and reboots, from the countdown to the final call to Windows. A shared
 * countdown routine is given this program's dialog, its event for a machine without a desktop and
 * LegacyShutdownSystem as the step to run at the end. That step gets the privilege, logs the
 * action, sets the driver's power-off flag and then calls ExitWindowsEx. The flag can also be set
 * separately, outside a shutdown, and on a board it is left alone.
 */
#include "legacy_shutdown.h"

#include "ZarvApi.h"
#include "event_reporting.h"
#include "plat/io.h"
#include "plat/privilege.h"
#include "plat/shutdown.h"
#include "vltmsg.h"
#include "worker_state.h"
#include "zrv/common.h"
#include "zrv/shutdown.h"

// The start-up event source ("Zarvel" on this machine); the countdown writes through it too.
extern "C" HANDLE ghZrvEventSource;

namespace legacy {

const plat::DialogTemplate& CountdownDialog() {
  static const plat::DialogTemplate dialog{
      kCountdownDialog,
      "System Shutdown in progress!",
      plat::WS_POPUP | plat::WS_CAPTION | plat::WS_SYSMENU | plat::DS_MODALFRAME | plat::DS_SYSMODAL,
      154,
      107,
      {{plat::IDCANCEL, "BUTTON", "Cancel", plat::BS_PUSHBUTTON, 52, 86, 50, 14},
       {zrv::shutdown::kReasonText, "STATIC", "...", plat::SS_LEFT, 10, 10, 134, 44},
       {-1, "STATIC", "Seconds Remaining:", plat::SS_LEFT, 22, 64, 70, 10},
       {zrv::shutdown::kRemainingText, "STATIC", "???", plat::SS_CENTER, 96, 64, 30, 10}}};
  return dialog;
}

CountdownResult ShutdownCountdown(const char* text, int seconds, UINT flags) {
  static const zrv::shutdown::CountdownStyle style{&CountdownDialog(), VLT_NO_DESKTOP, LegacyShutdownSystem};
  zrv::shutdown::CountdownOutcome outcome = zrv::shutdown::run_countdown(style, text, seconds, flags);
  return {outcome.result, outcome.shutdown_started};
}

BOOL LegacyShutdownSystem(UINT flags) {
  // Flags 5 contain EWX_SHUTDOWN (1), so this is true; flags 6 are EWX_REBOOT (2) with EWX_FORCE
  // (4), so it is false and the reboot events are used.
  bool power_down = (flags & (plat::EWX_SHUTDOWN | plat::EWX_POWEROFF)) != 0;
  DWORD failed = power_down ? VLT_SHUTDOWN_FAILED : VLT_REBOOT_FAILED;
  // ExitWindowsEx needs this privilege. Without it the attempt ends with two events, first the
  // cause and then the failed action, and the driver flag stays as it was.
  if (!EnablePrivilege("\\\\.", plat::SE_SHUTDOWN_NAME)) {
    LogEvent(ghZrvEventSource, VLT_NO_SHUTDOWN_PRIVILEGE);
    LogEvent(ghZrvEventSource, failed);
    return FALSE;
  }
  LogEvent(ghZrvEventSource, power_down ? VLT_SHUTTING_DOWN : VLT_REBOOTING);
  // The flag must be in the driver before ExitWindowsEx, because the shutdown goes on by itself
  // once that call has succeeded.
  SetPowerOffAtShutdown(power_down ? 1 : 0);
  BOOL done = plat::ExitWindowsEx(flags, 0);
  if (!done) LogEvent(ghZrvEventSource, failed);
  return done;
}

void ImmediatePowerdown() { ShutdownCountdown(kImmediatePowerdownText, kImmediatePowerdownSeconds, kPowerdownFlags); }

void SetPowerOffAtShutdown(DWORD on) {
  if (WorkerDriverType() == ZARV_DRIVER_BOARD) return;
  HANDLE device = plat::CreateFile("\\\\.\\ZARV", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                   plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == plat::INVALID_HANDLE_VALUE) {
    ReportHardwareEvent(VLT_NO_DRIVER, 0, nullptr);
    return;
  }
  // The driver's record: the u32 flag and one zero byte.
  BYTE buffer[kZarvPowerOffAtRebootSize] = {};
  // Low byte first, so 1 becomes 01 00 00 00; the zero byte after it comes from the initialiser.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<BYTE>(on >> (8 * i));
  DWORD returned = 0;
  plat::DeviceIoControl(device, IOCTL_ZARV_POWER_OFF_AT_REBOOT, buffer, sizeof buffer, buffer, sizeof buffer,
                        &returned, nullptr);
  plat::CloseHandle(device);
}

}  // namespace legacy
