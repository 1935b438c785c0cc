// Event reporting of the earlier service. Every id is a LegacyEventId of the message module
// "vltmsg.dll" (vltmsg.h names them): bits 31-30 the severity, bit 29 set, the low 16 bits the
// number. Events without insertion strings are written by one logger thread, fed with thread
// messages, so that any thread can hand it an id without blocking; events with strings are
// written by the caller itself.
#pragma once
#include <string>

#include "plat/types.h"

namespace legacy {

inline constexpr const char* kEventSource = "Zarvel";
inline constexpr const char* kLoggerMessageName = "VeltroEvtLoggerEvtMsg";
inline constexpr const char* kTrapPipe = "\\\\.\\pipe\\VltSnmp";
inline constexpr const char* kMessageModule = "vltmsg.dll";
inline constexpr DWORD kMessageLanguage = 1033;
// How long a trap waits for the agent's answer: a silent agent never holds the caller longer.
inline constexpr DWORD kTrapReplyLimit = 3000;
inline constexpr DWORD kPostRetryMilliseconds = 2000;

// The trap record the SNMP agent takes on its trap pipe.
struct SnmpTrapMessage {
  DWORD kind = 1;
  DWORD subkind = 1;
  DWORD status = 0;
  DWORD value = 0;
};
static_assert(sizeof(SnmpTrapMessage) == 16);

// Stores the log flags and the remote log machine's name (NULL: no remote logging), registers
// the logger's thread message and starts the logger thread. 0, or the Win32 error after the box
// that says what failed.
DWORD StartEventLogger(int local, int remote, const char* remote_name);

// Hands an id to the logger, trying again every 2000 ms for as long as the post fails.
void PostLoggerEvent(DWORD id);
// One attempt: 0 or the Win32 error.
DWORD PostLoggerEventOnce(DWORD id);

// Waits at most `milliseconds` (clock time) until the logger has written everything posted to
// it; whether it has. A program about to end uses it so that its last posts are not lost.
bool WaitForLogger(DWORD milliseconds);

// The full delivery of one hardware event: with strings, the entry on each enabled log (the
// local one, the remote log machine's); without, through the logger; then the network alert and
// the trap record {1, 1, 0, id} when their flags are set.
void ReportHardwareEvent(DWORD id, int count, const char** strings);

// The network alert for an id, its text from the message module (inserts left as written).
void RaiseEventAlert(DWORD id);

// Loads the message module for the alerts (as data only); without it alerts are skipped.
void LoadMessageModule();

// The alert and trap flags, which the worker re-reads for every event.
void SetAlertFlags(DWORD net_alert, DWORD snmp_trap);

// Where events are written, as StartEventLogger was told.
struct LogTargets {
  bool local = false;
  bool remote = false;
  std::string remote_name;
};
LogTargets CurrentLogTargets();

}  // namespace legacy
