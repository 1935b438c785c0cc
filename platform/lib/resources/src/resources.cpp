// LoadString: a module's strings are the entries of its message table under the string-table
// language.
#include "plat/resources.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "plat/errors.h"
#include "plat/message_table.h"

namespace plat {

int LoadString(HMODULE module, UINT id, char* buffer, int buffer_max) {
  if (buffer == nullptr || buffer_max < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  auto table = msgtable::from_module(module);
  if (!table) return 0;  // 6 or 1813 from the lookup
  DWORD error = 0;
  const std::string* stored = table->find(id, resources::kStringTableLanguage, &error);
  if (stored == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  std::string_view text(*stored);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(buffer_max - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace plat
