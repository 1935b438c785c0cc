// The event log of a machine, kept in <root>/eventlog.db (SQLite, WAL, busy time-out), so that
// many processes and threads, on this machine or reporting from another, can write at once.
// Sources are registered in the machine's registry under
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>" with the module file that
// holds their message table ("EventMessageFile") and "TypesSupported".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

using PSID = void*;

// A handle for writing entries of `source` to the log of `machine` (NULL, "." or the local name:
// this machine; "NAME" or "\\NAME": that machine of the net). Unknown machine -> NULL with 53;
// NULL source -> NULL with 87; a log that cannot be opened -> NULL with the error.
HANDLE RegisterEventSource(const char* machine, const char* source);
BOOL DeregisterEventSource(HANDLE event_log);
// Writes one entry. `strings` holds num_strings strings (a NULL string is stored as empty) and
// raw_data data_size bytes. The user SID is not kept.
BOOL ReportEvent(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                 WORD num_strings, DWORD data_size, const char** strings, const void* raw_data);

namespace eventlog {

inline constexpr const char* kApplicationKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr DWORD kAllTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

struct Record {
  DWORD record_number = 0;   // 1, 2, ... in writing order, never reused
  DWORD time_generated = 0;  // seconds since 1970-01-01 UTC, when ReportEvent was called
  DWORD time_written = 0;    // seconds since 1970-01-01 UTC, when the entry was stored
  WORD event_type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::string log;           // "Application"
  std::string source;
  std::string computer;      // the machine that reported the entry
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// Entries of the machine at `root` with record numbers >= first_record, oldest first. A machine
// with no log yet has no entries. Returns 0 or a Win32 error.
DWORD read_records(const std::filesystem::path& root, DWORD first_record, std::vector<Record>* out);

// Registers `source` in the registry of `machine` (as RegisterEventSource names machines):
// EventMessageFile (REG_EXPAND_SZ) = message_file, TypesSupported (REG_DWORD) = types.
// A source name that is empty or holds "\" -> 87. Returns 0 or the registry's error.
DWORD register_source(const char* machine, const char* source, const char* message_file,
                      DWORD types = kAllTypes);

// The module files registered for `source` on `machine` (EventMessageFile; several files are
// separated by ';'). Missing -> nullopt with the registry's error (2 when not registered).
std::optional<std::vector<std::string>> message_files(const char* machine, const char* source);

}  // namespace eventlog
}  // namespace plat
