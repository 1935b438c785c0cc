// The console API of the driver library: connecting to the management board's text console
// (over the local board device or a modem line), logging in, running its commands and reading
// its replies into records, taking its alerts, and ending the connection. Every call takes or
// yields a console handle; a call on a handle that is not live (never made, or terminated) fails
// with 0xB007 or FALSE without touching anything.
#pragma once
#include "kpxerror.h"
#include "plat/types.h"

// One connection: its session and the last error of its calls. Made by KpxConsoleConnect or
// KpxWaitForConnection, freed by KpxTerminateConnection.
struct KpxConsoleRecord;
using KpxConsoleHandle = KpxConsoleRecord*;

// Transport types of the connect calls.
enum KpxTransportType : int {
  KPX_TRANSPORT_LOCAL = 0,  // the board of this machine, through the board API
  KPX_TRANSPORT_MODEM = 2,  // a modem line through the modem server
};

// Tenths of a degree Celsius: [0], [1] the on-board sensor's two readings, [2], [3] the remote's.
struct TemperatureRecord {
  LONG values[4];
};
// Hundredths of a volt: +5 V, -5 V, +12 V, -12 V and the fifth rail.
struct VoltageRecord {
  LONG values[5];
};
// Tenths of a degree Celsius; sensor s (0 on board, 1 remote) at [5s] lower alert, [5s+1] upper
// alert, [5s+2] rising rate, [5s+3] rising alert start, [5s+4] bias.
struct TemperatureAlertRecord {
  LONG values[10];
};
// Hundredths of a volt; rail r at [2r] lower alert and [2r+1] upper alert.
struct VoltageAlertRecord {
  LONG values[10];
};
// The 24 values of the board's state, each NUL-terminated (kKpxStateLabels gives their labels).
struct KpxStateRecord {
  char slots[24][128];
};
inline constexpr int kKpxStateSlots = 24;
inline constexpr int kKpxStateSlotSize = 128;

// Status codes of the board's command replies (0 is success).
enum KpxCommandStatus : WORD {
  KPX_STATUS_SERVER_NOT_RUNNING = 3403,
  KPX_STATUS_SERVER_POWER_OFF = 3404,
  KPX_STATUS_SERVER_TIMED_OUT = 3405,
  KPX_STATUS_SERVER_ALREADY_ON = 3406,
  KPX_STATUS_POWERED_ON_BY_BVX = 3411,
  KPX_STATUS_DID_NOT_POWER_OFF = 3412,
  KPX_STATUS_DID_NOT_POWER_ON = 3413,
  KPX_STATUS_NO_LINE_POWER = 3414,
  KPX_STATUS_BVX_OFF_WHILE_ON = 3416,
  KPX_STATUS_BVX_OFF_UNSUPPORTED = 3418,
};

// Exported by the driver library under these plain names.
#define KPX_API extern "C" __attribute__((visibility("default")))

// The text of a console error; other codes give "Error Not Found: ErrorCode = 0x%X", in a buffer
// of the calling thread that stays valid until its next such call.
KPX_API const char* MapKpxErrorToText(DWORD code);

// Connects and logs in. 0 with *out the new handle, or an error code with *out NULL.
KPX_API DWORD KpxConsoleConnect(KpxConsoleHandle* out, int transport_type, const char* dial_string, const char* connect_text,
                        const char* user, const char* password, int unused);
// Waits for the board to call in; logs in itself when given a user and no event, or leaves the
// login to KpxConsoleLogin once the connected event is set.
KPX_API DWORD KpxWaitForConnection(KpxConsoleHandle* out, int transport_type, const char* connect_text, const char* user,
                           const char* password, HANDLE connected_event, int unused);
KPX_API BOOL KpxConsoleLogin(KpxConsoleHandle handle, const char* user, const char* password);
KPX_API DWORD KpxGetLastError(KpxConsoleHandle handle);
// Logs out (bounded) and frees the handle; the handle is invalid afterwards.
KPX_API void KpxTerminateConnection(KpxConsoleHandle handle);

// Commands: TRUE on success; FALSE with the code in the handle (0xB004 when the board refused).
KPX_API BOOL KpxConsoleResetServer(KpxConsoleHandle handle);
KPX_API BOOL KpxConsoleRebootServer(KpxConsoleHandle handle);
KPX_API BOOL KpxConsolePowerdownServer(KpxConsoleHandle handle);
KPX_API BOOL KpxConsolePowerupServer(KpxConsoleHandle handle);
KPX_API BOOL KpxConsoleResetKpx(KpxConsoleHandle handle);
KPX_API BOOL KpxConsoleRebootKpx(KpxConsoleHandle handle);
// which: 0 the BIOS, 1 the application; any other value: FALSE, nothing sent.
KPX_API BOOL KpxConsoleUpdateKpxSoftware(KpxConsoleHandle handle, int which);

KPX_API BOOL KpxConsoleGetTemperatures(KpxConsoleHandle handle, TemperatureRecord* record);
KPX_API BOOL KpxConsoleGetVoltages(KpxConsoleHandle handle, VoltageRecord* record);
KPX_API BOOL KpxConsoleGetTemperatureAlerts(KpxConsoleHandle handle, TemperatureAlertRecord* record);
KPX_API BOOL KpxConsoleGetVoltageAlerts(KpxConsoleHandle handle, VoltageAlertRecord* record);
// Sends its command lines in order and stops at the first that fails.
KPX_API BOOL KpxConsoleSetTemperatureAlerts(KpxConsoleHandle handle, const TemperatureAlertRecord* record);
KPX_API BOOL KpxConsoleSetVoltageAlerts(KpxConsoleHandle handle, const VoltageAlertRecord* record);
KPX_API BOOL KpxConsoleGetKpxState(KpxConsoleHandle handle, KpxStateRecord* record);
// Each text slot holds at least 997 bytes; at most `max` lines are read; *count gets how many.
KPX_API BOOL KpxConsoleGetSystemState(KpxConsoleHandle handle, int* values, char** texts1, char** texts2, char** texts3,
                              int max, int* count);

// Modem settings. The line settings go out as B, parity, A, "/", stop bits, flow ("9600N8/1H"
// for A 8, B 9600); a NULL or empty init string is "AT". Texts with control characters, an init
// string over 255 characters or a command line over 511 are refused with 0xB007.
KPX_API BOOL KpxConsoleSetAutoAnswer(KpxConsoleHandle handle, const char* init_string, int line_a, int line_b, char parity,
                             int stop_bits, char flow);
KPX_API BOOL KpxConsoleSetConsole(KpxConsoleHandle handle, const char* number, const char* init_string, int line_a,
                          int line_b, char parity, int stop_bits, char flow);
KPX_API BOOL KpxConsoleSetPager(KpxConsoleHandle handle, const char* number, const char* init_string, int line_a, int line_b,
                        char parity, int stop_bits, char flow, const char* text1, const char* text2,
                        const char* text3);

// The oldest queued alert: its code and its text (1000 bytes with the NUL). When none is queued,
// waits `wait` milliseconds and looks once more; FALSE when there is still none.
KPX_API BOOL KpxConsoleGetAlert(KpxConsoleHandle handle, DWORD* code, char* text, DWORD wait);

// The labels of the state slots, in slot order, as the "get state bvx" reply carries them.
extern const char* const kKpxStateLabels[kKpxStateSlots];
