// Event-log entries with the event type taken from the message id.
#include "plat/eventlog.h"
#include "zrv/common.h"

// The unsigned shift leaves just the two severity bits: 0xC0000025 >> 30 is 3, an error, and
// 0x40000001 >> 30 is 1, which takes the default.
extern "C" WORD GetEventType(DWORD id) {
  switch (id >> 30) {
    case 2: return plat::EVENTLOG_WARNING_TYPE;
    case 3: return plat::EVENTLOG_ERROR_TYPE;
    default: return plat::EVENTLOG_INFORMATION_TYPE;
  }
}

namespace {
// count must match the array; a count of 0 goes with a null array.
BOOL report(HANDLE source, DWORD id, WORD count, const char** strings) {
  return plat::ReportEvent(source, GetEventType(id), 0, id, nullptr, count, 0, strings, nullptr);
}
}  // namespace

BOOL LogEvent(HANDLE source, DWORD id) {
  if (source == nullptr) return FALSE;
  return report(source, id, 0, nullptr);
}

BOOL LogEvent(HANDLE source, DWORD id, const char* s1) {
  if (source == nullptr || s1 == nullptr) return FALSE;
  const char* strings[] = {s1};
  return report(source, id, 1, strings);
}

BOOL LogEvent(HANDLE source, DWORD id, const char* s1, const char* s2) {
  // Decided before the other checks, which the one-string form then makes itself.
  if (s2 == nullptr) return LogEvent(source, id, s1);  // a missing second string is no string
  if (source == nullptr || s1 == nullptr) return FALSE;
  const char* strings[] = {s1, s2};
  return report(source, id, 2, strings);
}
