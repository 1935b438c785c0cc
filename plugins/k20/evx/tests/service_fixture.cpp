/*
 * Stands in for the service by appending each call's arguments to one shared record, which a test
 * drains with take() after driving the plug-in. Strings are copied while the call runs, because
 * the plug-in passes pointers to locals that are gone once it returns. GetMessageText also formats
 * for real, so a test can compare its result with the text that Shutdown receives. One mutex
 * guards both the record and the failure switch, since events may arrive from several threads.
 */
#include "service_fixture.h"

#include <cstring>
#include <utility>

#include "plat/message_table.h"
#include "service_imports.h"
#include "zrv/alerts.h"  // the service's own declarations must agree with the plug-in's imports
#include "zrv/shutdown.h"

namespace fixture {
namespace {
std::mutex lock;
Calls calls;
bool text_fails = false;

// Keeps a null argument apart from an empty string, so a test can tell the two.
std::optional<std::string> maybe(const char* s) {
  return s == nullptr ? std::nullopt : std::optional<std::string>(s);
}
}  // namespace

Calls take() {
  std::lock_guard guard(lock);
  return std::exchange(calls, {});
}

void fail_message_text(bool fail) {
  std::lock_guard guard(lock);
  text_fails = fail;
}
}  // namespace fixture

using namespace fixture;

extern "C" BOOL Notify(const char* group, const char* eventName, HANDLE eventSource, DWORD messageId,
                       DWORD trapNumber, HMODULE module, const char* s1, const char* s2) {
  std::lock_guard guard(lock);
  calls.notify.push_back({group, eventName, eventSource, messageId, trapNumber, module, maybe(s1), maybe(s2)});
  return TRUE;
}

// Formats from the module's real table, lines of at most 60 characters, as the service does.
extern "C" BOOL GetMessageText(DWORD messageId, HMODULE module, const char* s1, const char* s2, char* out,
                               int size) {
  std::lock_guard guard(lock);
  std::string text;
  if (!text_fails) {
    const char* inserts[] = {s1, s2};
    char* formatted = nullptr;
    DWORD n = plat::FormatMessage(
        plat::FORMAT_MESSAGE_ALLOCATE_BUFFER | plat::FORMAT_MESSAGE_FROM_HMODULE |
            plat::FORMAT_MESSAGE_ARGUMENT_ARRAY | 60,
        module, messageId, 0, reinterpret_cast<char*>(&formatted), 0, reinterpret_cast<va_list*>(const_cast<char**>(inserts)));
    if (n > 0) text.assign(formatted, n);
    plat::LocalFree(formatted);
  }
  // The size counts the terminator: with 250, at most 249 characters stay and the copy writes at
  // most 250 bytes.
  text = text.substr(0, static_cast<std::size_t>(size - 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  calls.text.push_back({messageId, module, maybe(s1), maybe(s2), size, text});
  return text.empty() ? FALSE : TRUE;
}

extern "C" int Shutdown(const char* text, int seconds, UINT flags) {
  std::lock_guard guard(lock);
  calls.shutdown.push_back({maybe(text), seconds, flags});
  return 0;
}
