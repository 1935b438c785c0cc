// A module's string table (LoadString). The strings travel in the module's message table
// (zarvel_message_table, plat/message_table.h) under a language of their own, so a module keeps
// its strings and its event messages apart although both are compiled in by the same tool:
//
//   language 0x5354
//   message 4002 IDS_HOST_INFO
//   Host information
//   .
//
// Each text is one line; the line end that the message compiler stores is not part of the string.
#pragma once
#include "plat/types.h"

namespace plat {

namespace resources {
// The language under which a message-table source holds the module's strings ("ST").
inline constexpr DWORD kStringTableLanguage = 0x5354;
}  // namespace resources

// Copies string `id` of `module` (NULL: the program) into `buffer`, cut to buffer_max - 1
// characters and terminated. Returns the characters copied without the NUL; 0 when the string
// is missing (last error 1814), the module has no table (1813) or the handle is no module (6);
// a NULL buffer or buffer_max < 1 gives 0 with 87.
int LoadString(HMODULE module, UINT id, char* buffer, int buffer_max);
inline int LoadStringA(HMODULE module, UINT id, char* buffer, int buffer_max) {
  return LoadString(module, id, buffer, buffer_max);
}

}  // namespace plat
