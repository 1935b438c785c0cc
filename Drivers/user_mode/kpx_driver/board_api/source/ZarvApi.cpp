// The board API's exports: each picks its back-end (simulator, Tessel driver, management board)
// and passes the call on.
#include "ZarvApi.h"

#include <atomic>

#include "Krlapi.h"
#include "LifeCycle.h"
#include "plat/handles.h"
#include "plat/io.h"

namespace {

constexpr DWORD kErrorAlreadyOpen = 33;  // a second simulate open without a close

// Per process, never shared. The flags are only ever set (simulate mode also cleared); which
// back-end serves a call with a handle is decided by the handle itself, so a process that opened
// both the driver and the board closes and uses each with its own back-end.
struct Modes {
  std::atomic<bool> simulate{false};
  std::atomic<bool> driver{false};
  std::atomic<bool> board{false};
  std::atomic<DWORD> last_error{0};
};

// Every export passes here first, so the library is attached before any of them does its work.
Modes& State() {
  AttachOnFirstUse();
  static Modes modes;
  return modes;
}

bool Simulating() { return State().simulate.load(); }
// A call with this handle goes to the Tessel driver: driver mode is on and it is no board handle.
bool ToDriver(HANDLE handle) { return State().driver.load() && !KrlIsBoardHandle(handle); }
bool ToBoard(HANDLE handle) { return State().board.load() && KrlIsBoardHandle(handle); }

// One device control with `buffer` as input and output; a failure stores its error.
BOOL Control(HANDLE handle, DWORD code, void* buffer, DWORD size) {
  DWORD returned = 0;
  if (plat::DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr)) return TRUE;
  State().last_error = plat::GetLastError();
  return FALSE;
}

// A status-out control: its own zeroed 4-byte buffer; 0 on failure.
DWORD StatusWord(HANDLE handle, DWORD code) {
  if (Simulating() || !ToDriver(handle)) return 0;
  DWORD status = 0;
  return Control(handle, code, &status, sizeof status) ? status : 0;
}

}  // namespace

ZARV_API HANDLE ZarvDvrOpen() {
  State();  // attaches the library first, so that the very first open can find the board
  HANDLE driver = plat::CreateFile("\\\\.\\ZARV", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                   plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (driver != plat::INVALID_HANDLE_VALUE && driver != nullptr) {
    State().driver = true;
    return driver;
  }
  DWORD error = plat::GetLastError();
  HANDLE board = KrlDvrOpen();
  if (board != plat::INVALID_HANDLE_VALUE) {
    State().board = true;
    return board;
  }
  State().last_error = error;
  plat::SetLastError(error);
  return plat::INVALID_HANDLE_VALUE;
}

ZARV_API HANDLE ZarvDvrSimulateOpen() {
  if (State().simulate.exchange(true)) {
    State().last_error = kErrorAlreadyOpen;
    return plat::INVALID_HANDLE_VALUE;
  }
  return ZARV_SIMULATE_HANDLE;
}

ZARV_API void ZarvDvrSimulateClose() { State().simulate = false; }

ZARV_API BOOL ZarvDvrClose(HANDLE handle) {
  if (handle == ZARV_SIMULATE_HANDLE) {
    State().simulate = false;
    return 0;
  }
  if (KrlIsBoardHandle(handle)) return KrlDvrClose(handle);
  return plat::CloseHandle(handle);
}

ZARV_API DWORD ZarvDvrGetLastError() { return State().last_error.load(); }

ZARV_API DWORD ZarvDvrGetId() {
  if (State().driver.load()) return ZARV_DRIVER_TESSEL;
  if (State().board.load()) return ZARV_DRIVER_BOARD;
  return ZARV_DRIVER_NONE;
}

ZARV_API BOOL ZarvDvrGetEvent(HANDLE handle, ZarvEvent* event) {
  if (Simulating()) return FALSE;
  if (ToDriver(handle)) return Control(handle, IOCTL_ZARV_GET_EVENT, event, sizeof *event);
  if (ToBoard(handle)) return KrlDvrGetEvent(handle, event);
  return FALSE;
}

ZARV_API BOOL ZarvDvrGetSusErrorLog(HANDLE handle, SusErrorLogRecord* record) {
  if (Simulating() || !ToDriver(handle)) return FALSE;
  return Control(handle, IOCTL_ZARV_GET_SUS_ERROR_LOG, record, sizeof *record);
}

ZARV_API BOOL ZarvDvrGetDvm(HANDLE handle, DWORD channel, DWORD* value) {
  if (Simulating() || value == nullptr) return FALSE;
  *value = channel;
  if (ToDriver(handle)) {
    if (channel == DVM_MINUS_5) {  // the Tessel hardware has no -5 V rail
      *value = 0;
      return TRUE;
    }
    return Control(handle, IOCTL_ZARV_GET_DVM, value, sizeof *value);
  }
  return ToBoard(handle) ? KrlGetDvm(handle, channel, value) : FALSE;
}

ZARV_API DWORD ZarvDvrGetSecuritySwitchStatus(HANDLE handle) {
  return StatusWord(handle, IOCTL_ZARV_GET_SECURITY_SWITCH);
}

ZARV_API BOOL ZarvDvrGetPowerSupplyStatus(HANDLE handle, PowerSupplyStatus* status) {
  if (Simulating()) return FALSE;
  if (ToDriver(handle)) return Control(handle, IOCTL_ZARV_GET_POWER_SUPPLY_STATUS, status, sizeof *status);
  if (ToBoard(handle)) return KrlGetPowerSupplyStatus(handle, status);
  return FALSE;
}

ZARV_API BOOL ZarvDvrEnablePowerOffAtReboot(HANDLE handle, DWORD flag) {
  if (Simulating()) return FALSE;
  if (ToDriver(handle)) {
    BYTE buffer[kZarvPowerOffAtRebootSize] = {};  // u32 flag and one zero byte
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<BYTE>(flag >> (8 * i));
    return Control(handle, IOCTL_ZARV_POWER_OFF_AT_REBOOT, buffer, sizeof buffer);
  }
  return ToBoard(handle) ? TRUE : FALSE;
}

ZARV_API DWORD ZarvDvrGetPowerSwitchStatus(HANDLE handle) { return StatusWord(handle, IOCTL_ZARV_GET_POWER_SWITCH); }

ZARV_API DWORD ZarvDvrGetUpsStatus(HANDLE handle) { return StatusWord(handle, IOCTL_ZARV_GET_UPS_STATUS); }

ZARV_API BOOL ZarvDvrEnableWatchDogTimer(HANDLE handle, DWORD flag) {
  if (Simulating()) return FALSE;
  if (ToDriver(handle)) return Control(handle, IOCTL_ZARV_ENABLE_WATCHDOG, &flag, sizeof flag);
  return ToBoard(handle) ? TRUE : FALSE;
}

ZARV_API BOOL ZarvDvrGetInstalledDisks(HANDLE handle, InstalledDisksRecord* record) {
  if (Simulating() || !ToDriver(handle)) return FALSE;
  return Control(handle, IOCTL_ZARV_GET_INSTALLED_DISKS, record, sizeof *record);
}

ZARV_API BOOL ZarvDvrSetDiskControl(HANDLE handle, DiskControlRecord* record) {
  if (Simulating() || !ToDriver(handle)) return FALSE;
  return Control(handle, IOCTL_ZARV_SET_DISK_CONTROL, record, sizeof *record);
}

ZARV_API BOOL ZarvDvrGetPowerRequirements(HANDLE handle, PowerRequirements* requirements) {
  if (Simulating() || !ToDriver(handle)) return FALSE;
  return Control(handle, IOCTL_ZARV_GET_POWER_REQUIREMENTS, requirements, sizeof *requirements);
}

// The board's own operations look at board mode alone, not at simulate mode.
ZARV_API BOOL ZarvAddUser(HANDLE handle, const char* user, const char* description, const char* password) {
  return ToBoard(handle) ? KrlAddUser(handle, user, description, password) : FALSE;
}
ZARV_API BOOL ZarvModifyUser(HANDLE handle, const char* user, const char* description, const char* password) {
  return ToBoard(handle) ? KrlAddUser(handle, user, description, password) : FALSE;
}
ZARV_API BOOL ZarvDelUser(HANDLE handle, const char* user) {
  return ToBoard(handle) ? KrlDelUser(handle, user) : FALSE;
}
ZARV_API BOOL ZarvAgentAlert(HANDLE handle, const BYTE* data, int n, int code) {
  return ToBoard(handle) ? KrlAgentAlert(handle, data, n, code) : FALSE;
}
ZARV_API BOOL ZarvSetTemperatureMetric(HANDLE handle, const MetricRecord* metric) {
  return ToBoard(handle) ? KrlSetTemperatureMetric(handle, metric) : FALSE;
}
ZARV_API BOOL ZarvGetTemperatureMetric(HANDLE handle, MetricRecord* metric) {
  return ToBoard(handle) ? KrlGetTemperatureMetric(handle, metric) : FALSE;
}
ZARV_API BOOL ZarvSetVoltageMetric(HANDLE handle, const MetricRecord* metric) {
  return ToBoard(handle) ? KrlSetVoltageMetric(handle, metric) : FALSE;
}
ZARV_API BOOL ZarvGetVoltageMetric(HANDLE handle, MetricRecord* metric) {
  return ToBoard(handle) ? KrlGetVoltageMetric(handle, metric) : FALSE;
}
ZARV_API BOOL ZarvFromConsole(HANDLE handle, const KpxMessage* message) {
  return ToBoard(handle) ? KrlFromConsole(handle, message) : FALSE;
}
ZARV_API BOOL ZarvToConsole(HANDLE handle, KpxMessage* message) {
  return ToBoard(handle) ? KrlToConsole(handle, message) : FALSE;
}
ZARV_API BOOL ZarvAddStatusItem(HANDLE handle, int item, int kind, const char* name, int value_length,
                                const void* value) {
  return ToBoard(handle) ? KrlAddStatusItem(handle, item, kind, name, value_length, value) : FALSE;
}
ZARV_API BOOL ZarvGetStatusItem(HANDLE handle, int item, WORD* kind, char* name, int name_size, void* value,
                                int value_size) {
  return ToBoard(handle) ? KrlGetStatusItem(handle, item, kind, name, name_size, value, value_size) : FALSE;
}
ZARV_API BOOL ZarvDelStatusItem(HANDLE handle, const WORD* items, int n) {
  return ToBoard(handle) ? KrlDelStatusItem(handle, items, n) : FALSE;
}
ZARV_API BOOL ZarvBeginUpdate(HANDLE handle, int which) {
  return ToBoard(handle) ? KrlBeginUpdate(handle, which) : FALSE;
}
ZARV_API void ZarvReinitialize(HANDLE handle) {
  if (ToBoard(handle)) KrlReinitialize(handle);
}
ZARV_API void ZarvReset(HANDLE handle) {
  if (ToBoard(handle)) KrlReset(handle);
}
ZARV_API void ZarvSetRebootStatus(HANDLE handle, int flag) {
  if (ToBoard(handle)) KrlSetRebootStatus(handle, flag);
}

void ZarvApiResetForTests() {
  State().simulate = false;
  State().driver = false;
  State().board = false;
  State().last_error = 0;
}
