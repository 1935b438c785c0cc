// Writing to the event log: one registered source (NT_EvtLog), and the reports of a class,
// method and site (ErrorReporting).
#pragma once
#include "plat/eventlog.h"
#include "plat/types.h"

class NT_EvtLog {
 public:
  // server NULL: this machine. A failed registration throws NT_WIN32Exception.
  NT_EvtLog(const char* server, const char* source);
  ~NT_EvtLog();
  NT_EvtLog(const NT_EvtLog&) = delete;
  NT_EvtLog& operator=(const NT_EvtLog&) = delete;

  void Report(DWORD event_id, WORD type, WORD category, WORD string_count, DWORD data_size, const char** strings,
              const void* data, plat::PSID user_sid);

 private:
  HANDLE source_ = nullptr;
};

// ErrorReporting("KPX Agent Alert") registers its own source; while it lives, the reports of
// the sites on the same thread (ErrorReporting("KRPAPI", "GetReasonCode")) go out under it. No
// registration is shared between threads or outlives its owner: the innermost live source of
// the reporting thread is used, and the last one to end leaves none.
class ErrorReporting {
 public:
  explicit ErrorReporting(const char* source);
  ErrorReporting(const char* class_name, const char* method_name);
  ~ErrorReporting();
  ErrorReporting(const ErrorReporting&) = delete;
  ErrorReporting& operator=(const ErrorReporting&) = delete;

  // Raw data "<class>::<method>()@<site>", the given type, category 0.
  void Report(DWORD event_id, int site, WORD string_count, const char** strings, WORD type);
  // No strings; the type comes from the id's top two bits.
  void Report(DWORD event_id, int site);

 private:
  void Send(DWORD event_id, int site, WORD string_count, const char** strings, WORD type, std::size_t limit);

  const char* class_name_ = nullptr;
  const char* method_name_ = nullptr;
  NT_EvtLog* log_ = nullptr;             // the source this object registered, if any
  ErrorReporting* outer_ = nullptr;      // the thread's previous innermost source
};

using EReport = ErrorReporting;
