// The network alerter. An alert raised on this machine becomes a record in the local machine's
// spool "alerts" (time, pid, program, class, service, error code, then the alert's strings as
// UTF-8 text) and a line in syslog, where an administrator would have seen the alert arrive.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "plat/types.h"

namespace plat {

inline constexpr const char* ALERT_ADMIN_EVENT = "ADMIN";

// Followed at once by alrtad_numstrings NUL-terminated UTF-16 strings.
struct ADMIN_OTHER_INFO {
  DWORD alrtad_errcode;
  DWORD alrtad_numstrings;
};

// Raises an alert of class alert_type with the class's record (variable_info_size bytes) on
// behalf of service_name. Only the administrative class ("ADMIN") is carried (others -> 50).
// NULL arguments, a record shorter than its header, or strings that do not end inside the
// record -> 87. A spool that cannot be written -> its Win32 error. NERR_Success otherwise.
DWORD NetAlertRaiseEx(const char* alert_type, const void* variable_info, DWORD variable_info_size,
                      const char* service_name);

namespace alerter {

struct Alert {
  std::string time;
  long pid = 0;
  std::string program;
  std::string alert_class;
  std::string service;
  DWORD error_code = 0;
  std::vector<std::string> strings;
};

inline constexpr const char* kSpool = "alerts";

// Every alert raised on the machine at `machine_root`, oldest first.
std::vector<Alert> read_alerts(const std::filesystem::path& machine_root);

}  // namespace alerter
}  // namespace plat
