// Single registry values, subkey lists and multi-strings.
#include <cstring>

#include "plat/registry.h"
#include "zrv/common.h"

using plat::ERROR_FILE_NOT_FOUND;
using plat::ERROR_INVALID_FUNCTION;
using plat::ERROR_MORE_DATA;
using plat::ERROR_SUCCESS;

LONG RegSet(HKEY key, const char* value_name, const char* text) {
  if (text == nullptr) return ERROR_INVALID_FUNCTION;
  return plat::RegSetValueEx(key, value_name, 0, plat::REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1));
}

LONG RegSet(HKEY key, const char* value_name, DWORD value) {
  return plat::RegSetValueEx(key, value_name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value);
}

LONG RegQuery(HKEY key, const char* value_name, char* out, DWORD* size) {
  // No buffer to terminate: the registry's own answer (a size query, or its refusal).
  if (out == nullptr || size == nullptr || *size == 0)
    return plat::RegQueryValueEx(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), size);
  const DWORD capacity = *size;
  DWORD type = 0;
  DWORD n = capacity;
  LONG err = plat::RegQueryValueEx(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(out), &n);
  if (err == ERROR_SUCCESS) {
    *size = n;
    if (n > 0 && out[n - 1] == '\0') return ERROR_SUCCESS;
    if (n < capacity) {  // stored without a terminator, and there is room for one
      out[n] = '\0';
      return ERROR_SUCCESS;
    }
    out[capacity - 1] = '\0';  // the terminator does not fit: the caller gets the start
    *size = n + 1;
    return ERROR_MORE_DATA;
  }
  out[0] = '\0';
  if (err != ERROR_MORE_DATA) {
    *size = n;
    return err;
  }
  // Too long: hand out the start of the data, terminated, and the size it needs.
  std::vector<BYTE> data(n);
  DWORD full = n;
  if (plat::RegQueryValueEx(key, value_name, nullptr, &type, data.data(), &full) == ERROR_SUCCESS) {
    std::size_t len = ::strnlen(reinterpret_cast<const char*>(data.data()), full);
    std::size_t copied = std::min<std::size_t>(len, capacity - 1);
    std::memcpy(out, data.data(), copied);
    out[copied] = '\0';
    n = (full > 0 && data[full - 1] == 0) ? full : full + 1;
  }
  *size = n;
  return ERROR_MORE_DATA;
}

LONG RegQuery(HKEY key, const char* value_name, DWORD* out) {
  DWORD value = 0;  // a shorter value fills only the low bytes
  DWORD type = 0;
  DWORD size = sizeof value;
  LONG err = plat::RegQueryValueEx(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (err == ERROR_SUCCESS && out) *out = value;
  return err;
}

extern "C" BOOL RegGetSubKeys(HKEY key, std::vector<std::string>* out) {
  out->clear();
  char name[200];
  for (DWORD index = 0; plat::RegEnumKey(key, index, name, sizeof name) == ERROR_SUCCESS; ++index)
    out->emplace_back(name);
  return out->empty() ? FALSE : TRUE;
}

extern "C" LONG RegGetMultiSz(HKEY key, const char* value_name, std::vector<std::string>* out) {
  out->clear();
  DWORD type = 0;
  DWORD size = 0;
  LONG err = plat::RegQueryValueEx(key, value_name, nullptr, &type, nullptr, &size);
  if (err != ERROR_SUCCESS) return err;
  std::vector<char> data(size);
  err = plat::RegQueryValueEx(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (err != ERROR_SUCCESS) return err;
  // Every string ends at a NUL or at the end of the data, whichever comes first.
  std::size_t at = 0;
  bool first = true;
  while (at < size) {
    const char* start = data.data() + at;
    std::size_t len = ::strnlen(start, size - at);
    if (len == 0 && !first) break;
    out->emplace_back(start, len);
    at += len + 1;
    first = false;
  }
  return ERROR_SUCCESS;
}
