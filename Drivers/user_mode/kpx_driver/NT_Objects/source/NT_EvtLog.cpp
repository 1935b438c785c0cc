// Event-log reporting. A reporting site writes through a registration of its own thread, so no
// report can go out under another thread's source or through a registration already released.
#include "NT_EvtLog.h"

#include <cstdio>
#include <cstring>

#include "Exception.h"
#include "NT_OBJ.h"
#include "plat/winmsg.h"

NT_EvtLog::NT_EvtLog(const char* server, const char* source) {
  source_ = plat::RegisterEventSource(server, source);
  if (source_ == nullptr) ThrowLastError("NT_EvtLog");
}

// Ending a source keeps the thread's last error, so a caller can still read the error it was about
// to handle.
NT_EvtLog::~NT_EvtLog() {
  plat::LastErrorGuard keep;
  plat::DeregisterEventSource(source_);
}

void NT_EvtLog::Report(DWORD event_id, WORD type, WORD category, WORD string_count, DWORD data_size,
                       const char** strings, const void* data, plat::PSID user_sid) {
  if (!plat::ReportEvent(source_, type, category, event_id, user_sid, string_count, data_size, strings, data))
    ThrowLastError("NT_EvtLog");
}

namespace {

// The innermost live source object of this thread.
thread_local ErrorReporting* t_innermost_source = nullptr;

// The top two bits of the id choose the type: 0x40000001 gives 1, information, and 0xC0000005
// gives 3, error.
WORD type_of(DWORD event_id) {
  switch (event_id >> 30) {
    case 0: return plat::EVENTLOG_AUDIT_SUCCESS;
    case 1: return plat::EVENTLOG_INFORMATION_TYPE;
    case 2: return plat::EVENTLOG_WARNING_TYPE;
    default: return plat::EVENTLOG_ERROR_TYPE;
  }
}

}  // namespace

// Registration comes before linking, so when it throws, the thread's chain is left as it was.
ErrorReporting::ErrorReporting(const char* source) {
  log_ = new NT_EvtLog(nullptr, source);
  outer_ = t_innermost_source;
  t_innermost_source = this;
}

// Only the pointers are kept, so both names must outlive this object; string literals do.
ErrorReporting::ErrorReporting(const char* class_name, const char* method_name)
    : class_name_(class_name), method_name_(method_name) {}

ErrorReporting::~ErrorReporting() {
  if (log_ == nullptr) return;
  // Unlink this source wherever it stands in the thread's chain.
  for (ErrorReporting** link = &t_innermost_source; *link != nullptr; link = &(*link)->outer_) {
    // With sources A, B and C begun in that order, ending B first finds it in C's outer_ and puts
    // A there, so C stays innermost and the chain never points at a dead object.
    if (*link == this) {
      *link = outer_;
      break;
    }
  }
  delete log_;
}

void ErrorReporting::Report(DWORD event_id, int site, WORD string_count, const char** strings, WORD type) {
  Send(event_id, site, string_count, strings, type, 512);
}

void ErrorReporting::Report(DWORD event_id, int site) { Send(event_id, site, 0, nullptr, type_of(event_id), 256); }

void ErrorReporting::Send(DWORD event_id, int site, WORD string_count, const char** strings, WORD type,
                          std::size_t limit) {
  // A source object reports through its own registration; a site object borrows that of the
  // thread's innermost source.
  NT_EvtLog* log = log_ ? log_ : (t_innermost_source ? t_innermost_source->log_ : nullptr);
  if (log == nullptr) {
    char line[96];
    std::snprintf(line, sizeof line, "KRLAPI::ErrorReporting::Report:[%d] Event Log Not Allocated", site);
    plat::OutputDebugStringA(line);
    return;
  }
  char raw[512];
  int n = std::snprintf(raw, limit, "%s::%s()@%d", class_name_ ? class_name_ : "", method_name_ ? method_name_ : "",
                        site);
  // snprintf returns the length it wanted, not what it wrote: a 300-character text under limit 256
  // is sent as 255 bytes. The NUL is not counted, so "KRPAPI::GetReasonCode()@7" goes out as 25
  // bytes.
  std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), limit - 1);
  log->Report(event_id, type, 0, string_count, static_cast<DWORD>(length), strings, raw, nullptr);
}
