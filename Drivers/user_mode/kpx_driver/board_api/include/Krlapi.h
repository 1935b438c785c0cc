// The board operations behind the board API when a process has opened the management board.
// Each builds one board message and hands it to the process's thread manager (the board handle),
// which queues it for the one board writer of the system and waits for the reply when the
// message has one. No operation throws: each ends with FALSE, 0 or nothing on any failure. The
// board handle is checked against the process's handle table: -1, a closed or a stale handle,
// and any handle of an uninitialised library (no board device at load) are refused.
#pragma once
#include "ZarvApi.h"
#include "plat/types.h"

class KpxMessage;

// A new board handle; -1 when the library is uninitialised or the thread manager cannot be made.
HANDLE KrlDvrOpen();
// Nonzero once the handle is closed; 0 for 0, -1 and any handle that is not an open board handle.
BOOL KrlDvrClose(HANDLE handle);
// Whether `handle` is an open board handle of this process.
bool KrlIsBoardHandle(HANDLE handle);

// Waits for the next board event (no time-out) and writes its kind; shares it with the other
// attached processes that read events.
BOOL KrlDvrGetEvent(HANDLE handle, ZarvEvent* event);

// The console pair over the system's misc pipe: ToConsole waits (no time-out) for the next record
// and is TRUE when it is console data (60); WakeToConsole releases a waiting ToConsole (FALSE).
BOOL KrlFromConsole(HANDLE handle, const KpxMessage* message);
BOOL KrlToConsole(HANDLE handle, KpxMessage* message);
void KrlWakeToConsole(HANDLE handle);

BOOL KrlGetDvm(HANDLE handle, DWORD channel, DWORD* value);
BOOL KrlGetPowerSupplyStatus(HANDLE handle, PowerSupplyStatus* status);
BOOL KrlAddUser(HANDLE handle, const char* user, const char* description, const char* password);
BOOL KrlDelUser(HANDLE handle, const char* user);
BOOL KrlAgentAlert(HANDLE handle, const BYTE* data, int n, int code);
BOOL KrlSetTemperatureMetric(HANDLE handle, const MetricRecord* metric);
BOOL KrlGetTemperatureMetric(HANDLE handle, MetricRecord* metric);
BOOL KrlSetVoltageMetric(HANDLE handle, const MetricRecord* metric);
BOOL KrlGetVoltageMetric(HANDLE handle, MetricRecord* metric);
BOOL KrlAddStatusItem(HANDLE handle, int item, int kind, const char* name, int value_length, const void* value);
BOOL KrlGetStatusItem(HANDLE handle, int item, WORD* kind, char* name, int name_size, void* value, int value_size);
BOOL KrlDelStatusItem(HANDLE handle, const WORD* items, int n);
// Asks the board to update (0 BIOS, 1 application) and waits for the session's end (at most
// five minutes) and for the board to answer again (at most 30 s). TRUE only when the update
// session completed and the board answers.
BOOL KrlBeginUpdate(HANDLE handle, int which);
// The board's reset control (at most once per 30 s per process), then waits up to 30 s for the
// board to answer again.
void KrlReset(HANDLE handle);
// Asks the housekeeping thread to send the thresholds and the host's set-up again.
void KrlReinitialize(HANDLE handle);
void KrlSetRebootStatus(HANDLE handle, int flag);

// Waits of the long operations, shortened by tests.
struct KrlWaits {
  DWORD update_session = 300000;  // ms for the update session to end
  DWORD board_back = 30000;       // ms for the board to answer again after an update or reset
};
KrlWaits& KrlWaitLimits();

// Tests: clears the board API's modes and stored last error, as in a process that just loaded
// the library.
void ZarvApiResetForTests();
