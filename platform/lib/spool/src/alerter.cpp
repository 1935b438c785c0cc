/*
 * Turns an administrative alert into a spool record and then a syslog line, and reads such records
 * back. The raw buffer is checked and its UTF-16 strings converted before anything is written, so
 * a malformed alert leaves no trace. The spool comes first: if its append fails, the error is
 * returned and syslog is not reached. Reading relies on the field order used in writing: class,
 * service, error code, then the strings.
 */
#include "plat/alerter.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/spool.h"
#include "plat/text.h"

namespace plat {
namespace {

// Reads the alert's strings from the area after the header; false when one does not end there.
bool read_strings(const BYTE* area, std::size_t bytes, DWORD count, std::vector<std::string>* out) {
  // Whole units only: an odd last byte is ignored, so 5 bytes hold 2 units.
  std::size_t units = bytes / sizeof(WCHAR);
  std::size_t at = 0;
  for (DWORD k = 0; k < count; ++k) {
    std::u16string text;
    for (;; ++at) {
      if (at >= units) return false;
      WCHAR unit;
      std::memcpy(&unit, area + at * sizeof(WCHAR), sizeof unit);  // the area need not be aligned
      if (unit == 0) break;
      text += unit;
    }
    // Steps over the NUL to the start of the next string.
    ++at;
    std::string utf8;
    // The conversion rejects a length of 0, so an empty string skips it but is still stored,
    // keeping its place among the strings.
    if (!text.empty()) {
      // The first call measures and the second fills. The explicit length leaves the NUL out of
      // the result.
      int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
      utf8.resize(static_cast<std::size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    }
    out->push_back(std::move(utf8));
  }
  return true;
}

}  // namespace

DWORD NetAlertRaiseEx(const char* alert_type, const void* variable_info, DWORD variable_info_size,
                      const char* service_name) {
  LastErrorGuard keep;
  if (alert_type == nullptr || variable_info == nullptr || service_name == nullptr ||
      variable_info_size < sizeof(ADMIN_OTHER_INFO))
    return ERROR_INVALID_PARAMETER;
  if (!names::iequals(alert_type, ALERT_ADMIN_EVENT)) return ERROR_NOT_SUPPORTED;

  ADMIN_OTHER_INFO info;
  std::memcpy(&info, variable_info, sizeof info);
  std::vector<std::string> strings;
  const auto* area = static_cast<const BYTE*>(variable_info) + sizeof info;
  // The subtraction cannot wrap, since the size was checked against the header above.
  if (!read_strings(area, variable_info_size - sizeof info, info.alrtad_numstrings, &strings))
    return ERROR_INVALID_PARAMETER;

  // The class is stored in the constant's spelling, not the caller's.
  std::vector<std::string> fields{ALERT_ADMIN_EVENT, service_name, std::to_string(info.alrtad_errcode)};
  fields.insert(fields.end(), strings.begin(), strings.end());
  DWORD rc = spool::append(machine::local_root(), alerter::kSpool, fields);
  if (rc != ERROR_SUCCESS) return rc;

  // Test runs keep the host's own log out of it (ZARVEL_SYSLOG=0).
  if (const char* to_syslog = std::getenv("ZARVEL_SYSLOG"); to_syslog && std::string_view(to_syslog) == "0")
    return NERR_Success;
  std::string joined;
  for (const auto& s : strings) joined += (joined.empty() ? "" : " | ") + spool::escape(s);
  ::syslog(LOG_DAEMON | LOG_WARNING, "zarvel alert on %s from %s (%u): %s", machine::local_name().c_str(),
           spool::escape(service_name).c_str(), info.alrtad_errcode, joined.c_str());
  return NERR_Success;
}

namespace alerter {

std::vector<Alert> read_alerts(const std::filesystem::path& machine_root) {
  std::vector<Alert> out;
  for (auto& r : spool::read(machine_root, kSpool)) {
    if (r.fields.size() < 3) continue;
    Alert a;
    a.time = std::move(r.time);
    a.pid = r.pid;
    a.program = std::move(r.program);
    a.alert_class = r.fields[0];
    a.service = r.fields[1];
    a.error_code = static_cast<DWORD>(std::strtoul(r.fields[2].c_str(), nullptr, 10));
    // Strings begin at index 3, after the three fixed fields; an alert without strings gives an
    // empty list.
    a.strings.assign(r.fields.begin() + 3, r.fields.end());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace alerter
}  // namespace plat
