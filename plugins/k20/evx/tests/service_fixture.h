// The service side of the plug-in's tests: the program exports Notify, GetMessageText and
// Shutdown, as the service does, and records every call the plug-in makes.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"

namespace fixture {

struct NotifyCall {
  std::string group, event_name;
  HANDLE source;
  DWORD message_id, trap_number;
  HMODULE module;
  std::optional<std::string> s1, s2;
};

struct TextCall {
  DWORD message_id;
  HMODULE module;
  std::optional<std::string> s1, s2;
  int size;
  std::string text;  // what was handed back
};

struct ShutdownCall {
  std::optional<std::string> text;
  int seconds;
  UINT flags;
};

struct Calls {
  std::vector<NotifyCall> notify;
  std::vector<TextCall> text;
  std::vector<ShutdownCall> shutdown;
};

// Takes (and forgets) what was recorded so far.
Calls take();
// The next GetMessageText calls fail (out "" and FALSE), as for a text missing from the table.
void fail_message_text(bool fail);

}  // namespace fixture
