// Registry keys. The registry calls return their result; a failure is thrown with that code.
#include "NT_Reg.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Exception.h"
#include "NT_OBJ.h"
#include "plat/modules.h"
#include "plat/sysinfo.h"

namespace {

// Registry calls return their error code, so the exception takes it from the result and not from
// the thread's last error.
void check(LONG result) {
  if (result != 0) ThrowWin32("NT_Reg", static_cast<DWORD>(result));
}

// A buffer of `size` bytes and two zero bytes after them, so that string data always ends.
char* new_value_buffer(DWORD size) {
  // The size is widened before adding 2, so that a 64-bit size_t cannot wrap for a length near the
  // DWORD limit.
  char* buffer = new (std::nothrow) char[static_cast<std::size_t>(size) + 2];
  if (buffer == nullptr) throw MemoryException("NT_Reg", 100, "New Failed");
  std::memset(buffer, 0, static_cast<std::size_t>(size) + 2);
  return buffer;
}

// The variable a REG_EXPAND_SZ text refers to: the text between its first and its last '%', or
// the rest after a single '%'. Empty when the text holds no '%'.
std::string referenced_variable(const char* text) {
  // "%TEMP%\logs" gives "TEMP", and so does "%TEMP" with its single sign.
  const char* first = std::strchr(text, '%');
  if (first == nullptr) return {};
  const char* last = std::strrchr(text, '%');
  if (last == first) return std::string(first + 1);
  return std::string(first + 1, last);
}

bool variable_is_set(const std::string& name) {
  if (name.empty()) return false;
  plat::LastErrorGuard keep;
  char probe[1];
  // One byte is enough to probe: for a value that does not fit, the call returns the size it
  // needs, which is not zero. A variable set to an empty text returns 0 and counts as not set.
  return plat::GetEnvironmentVariable(name.c_str(), probe, sizeof probe) != 0;
}

// `stored` expanded in a new buffer; throws std::bad_alloc when memory is short.
char* expanded_copy(const char* stored) {
  // The first call only asks for the size, counted with the NUL. A later result above the buffer's
  // size means the text did not fit, so the loop retries with the new size.
  DWORD needed = plat::ExpandEnvironmentStringsA(stored, nullptr, 0);
  for (;;) {
    char* buffer = new char[needed];
    DWORD used = plat::ExpandEnvironmentStringsA(stored, buffer, needed);
    if (used != 0 && used <= needed) return buffer;
    delete[] buffer;
    if (used == 0) throw std::bad_alloc();
    needed = used;  // the environment changed in between
  }
}

}  // namespace

NT_Reg::NT_Reg(const char* sub_key, HKEY root, const char* class_name, DWORD options, DWORD access,
               plat::SECURITY_ATTRIBUTES* attributes) {
  Create(sub_key, root, class_name, options, access, attributes);
}

NT_Reg::~NT_Reg() { Close(); }

DWORD NT_Reg::Create(const char* sub_key, HKEY root, const char* class_name, DWORD options, DWORD access,
                     plat::SECURITY_ATTRIBUTES* attributes) {
  // The old key is closed and cleared first, so the object never holds two keys, and a failed
  // creation does not leave the old one in place.
  Close();
  DWORD disposition = 0;
  check(plat::RegCreateKeyExA(root, sub_key, 0, const_cast<char*>(class_name), options, access, attributes, &key_,
                              &disposition));
  return disposition;
}

void NT_Reg::Open(const char* sub_key, HKEY root, DWORD access) {
  Close();
  check(plat::RegOpenKeyExA(root, sub_key, 0, access, &key_));
}

LONG NT_Reg::SetValue(const char* value_name, const void* data, DWORD type, DWORD size) {
  // For strings the caller's size is ignored, so data must be a NUL-terminated text and not NULL:
  // "abc" is stored as 4 bytes even when size says 3.
  if (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ)
    size = static_cast<DWORD>(std::strlen(static_cast<const char*>(data)) + 1);
  check(plat::RegSetValueExA(key_, value_name, 0, type, static_cast<const BYTE*>(data), size));
  return 0;
}

LONG NT_Reg::SetDword(const char* value_name, DWORD value) {
  return SetValue(value_name, &value, plat::REG_DWORD, sizeof value);
}

char* NT_Reg::Query(const char* value_name, DWORD* type, DWORD* size) {
  DWORD kind = 0;
  DWORD length = 0;
  // The first query gets only the type and length. A value that grows before the second one no
  // longer fits, and that call's error is thrown after the buffer is freed.
  check(plat::RegQueryValueExA(key_, value_name, nullptr, &kind, nullptr, &length));
  char* stored = new_value_buffer(length);
  LONG result = plat::RegQueryValueExA(key_, value_name, nullptr, &kind, reinterpret_cast<BYTE*>(stored), &length);
  if (result != 0) {
    delete[] stored;
    check(result);
  }
  // A text whose variable is not set is returned as stored, percent signs included. The search for
  // '%' can rely on the zero bytes that new_value_buffer puts after the data.
  if (kind == plat::REG_EXPAND_SZ && variable_is_set(referenced_variable(stored))) {
    char* expanded = nullptr;
    try {
      expanded = expanded_copy(stored);
    } catch (const std::bad_alloc&) {
      delete[] stored;
      // On this path *type and *size are not written, so the caller must test the pointer before
      // using them.
      return nullptr;  // nothing reported
    }
    delete[] stored;
    stored = expanded;
    // The length now describes the expanded text with its NUL, while the type stays REG_EXPAND_SZ.
    length = static_cast<DWORD>(std::strlen(stored) + 1);
  }
  if (type) *type = kind;
  if (size) *size = length;
  return stored;
}

BOOL NT_Reg::QueryDword(const char* value_name, DWORD* value) {
  DWORD kind = 0;
  DWORD length = 0;
  if (plat::RegQueryValueExA(key_, value_name, nullptr, &kind, nullptr, &length) != 0) return FALSE;
  if (kind != plat::REG_DWORD || length < sizeof(DWORD)) return FALSE;
  // The buffer has the length of the first query, so a value that has grown since makes the second
  // query fail instead of overrunning it.
  std::vector<BYTE> data(length);
  LONG result = plat::RegQueryValueExA(key_, value_name, nullptr, &kind, data.data(), &length);
  // A value rewritten in between as something longer or of another type counts as missing too.
  if (result != 0 || kind != plat::REG_DWORD || length < sizeof(DWORD)) return FALSE;
  std::memcpy(value, data.data(), sizeof(DWORD));
  return TRUE;
}

// Both buffers are sized for the key's longest name and longest data, so one size query serves
// whichever index is asked for. An index past the last value fails in RegEnumValueA and is thrown
// like other errors; *name is written only on success.
char* NT_Reg::Enumerate(DWORD index, char** name, DWORD* type, DWORD* size) {
  DWORD longest_name = 0;
  DWORD longest_data = 0;
  check(plat::RegQueryInfoKey(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                              &longest_data, nullptr, nullptr));
  char* value_name = new_value_buffer(longest_name);
  char* data = nullptr;
  try {
    data = new_value_buffer(longest_data);
  } catch (...) {
    delete[] value_name;
    throw;
  }
  // The longest name is reported without its NUL, but the call wants room for it: for 8 characters
  // it is told 9, and the buffer has 10.
  DWORD name_chars = longest_name + 1;
  DWORD data_size = longest_data;
  DWORD kind = 0;
  LONG result = plat::RegEnumValueA(key_, index, value_name, &name_chars, nullptr, &kind,
                                    reinterpret_cast<BYTE*>(data), &data_size);
  if (result != 0) {
    delete[] value_name;
    delete[] data;
    check(result);
  }
  *name = value_name;
  if (type) *type = kind;
  if (size) *size = data_size;
  return data;
}

void NT_Reg::Close() {
  if (key_ != nullptr) plat::RegCloseKey(key_);
  // Clearing the key lets Close run again, from Create, Open or the destructor, without closing it
  // twice.
  key_ = nullptr;
}
