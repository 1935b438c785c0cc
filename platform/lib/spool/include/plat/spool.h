// Spool files of a machine: what leaves the machine in ways Linux has no twin for (network
// alerts, beeps, shutdown requests, message boxes) is kept as <root>/spool/<name>, one record a
// line, append-only, readable by tests and people:
//   TIME<TAB>PID<TAB>PROGRAM<TAB>FIELD...
// TIME is UTC in ISO 8601 with milliseconds; fields are escaped so that a record stays one line
// (backslash, tab, CR and LF as \\ \t \r \n). Each record is written with one write under an
// exclusive lock, so concurrent writers in any process never interleave.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plat/types.h"

namespace plat::spool {

struct Record {
  std::string time;     // UTC, ISO 8601 with milliseconds
  long pid = 0;
  std::string program;  // the writing program's file name
  std::vector<std::string> fields;
};

// <root>/spool/<name>.
std::filesystem::path path(const std::filesystem::path& machine_root, std::string_view name);

// Appends one record to the spool `name` of the machine at `machine_root` (the spool directory
// is created when missing). Returns 0 or the Win32 error; the thread's last error is kept.
DWORD append(const std::filesystem::path& machine_root, std::string_view name,
             const std::vector<std::string>& fields);

// Every record of the spool, oldest first; a missing spool has none. Lines that are not records
// (too few fields) are skipped.
std::vector<Record> read(const std::filesystem::path& machine_root, std::string_view name);

// The escaping of fields, and the record's time format (for tools that print records).
std::string escape(std::string_view text);
std::string unescape(std::string_view text);
std::string utc_now();

}  // namespace plat::spool
