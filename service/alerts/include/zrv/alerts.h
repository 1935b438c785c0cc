// Alert delivery of the service program, exported by name to its plug-ins. Event plug-ins decide
// what an event means; these routines deliver it as the administrator configured, per event,
// under HKEY_LOCAL_MACHINE "SOFTWARE\Veltro\Orvanta\Zarvel\Service\Configuration\<group>":
// a REG_DWORD named after the event whose bits choose the event-log entry (1), the
// administrative network alert (2), the SNMP trap (4) and the beep (8).
#pragma once
#include "plat/types.h"

namespace zrv::alerts {
inline constexpr const char* kConfigurationKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration";
inline constexpr DWORD kEventLog = 1;
inline constexpr DWORD kNetworkAlert = 2;
inline constexpr DWORD kSnmpTrap = 4;
inline constexpr DWORD kBeep = 8;
inline constexpr DWORD kAllDeliveries = 15;
// The alerter's record: the error code of an administrative alert and the buffer's size
// (header and 150 UTF-16 units).
inline constexpr DWORD kAdminAlertCode = 3045;
inline constexpr DWORD kAdminAlertSize = 308;
inline constexpr DWORD kTrapRecordSize = 2004;
}  // namespace zrv::alerts

// Delivers one event: the event-log entry through eventSource, the network alert with the text
// of messageId from module (NULL: the service's own table), the trap trapNumber (0: none) and
// the beep, each when its bit is set. s1 and s2 are the inserts %1 and %2; s2 counts only with
// s1. The configuration is read afresh for every delivery. FALSE only when an exception was
// caught (then event 0xC0000049 is written through the service's own source).
extern "C" BOOL Notify(const char* group, const char* eventName, HANDLE eventSource, DWORD messageId,
                       DWORD trapNumber, HMODULE module, const char* s1, const char* s2);

// Whether delivery `bit` is configured for the event. A key that cannot be created enables
// everything; a value that is missing or not a 4-byte REG_DWORD is replaced by 15. A NULL group
// or event name names no configuration and throws std::invalid_argument.
extern "C" BOOL IsAlertEnabled(const char* group, const char* eventName, DWORD bit);

// Formats messageId of module (NULL: the service's own) and raises it as an administrative
// alert; TRUE only when both succeeded.
extern "C" BOOL NetAlert(DWORD messageId, HMODULE module, const char* s1, const char* s2);

// The text of messageId in module (NULL: the service's own table), language 1, lines of at most
// 60 characters, inserts {s1, s2}, copied into out as at most size - 1 characters and a NUL.
// FALSE when out is NULL or size is 0 or less (nothing written), or when there is no such text
// (out becomes "").
extern "C" BOOL GetMessageText(DWORD messageId, HMODULE module, const char* s1, const char* s2, char* out,
                               int size);

// Raises "\n" + text + "\n" (the text cut to 147 characters) as the service's administrative
// alert. Returns 0 or the error code.
extern "C" DWORD RaiseAdminAlert(const char* text);

// Sends one trap record to the SNMP agent's pipe on `server` ("." for this machine): header
// {2, 3, 0, 0}, then {generic, specific, count}, then count records of 2004 bytes, and reads the
// agent's 16-byte answer. TRUE only when every transfer moved data.
extern "C" BOOL SendSnmpTrap(const char* server, DWORD generic, DWORD specific, DWORD count, const void* records);
