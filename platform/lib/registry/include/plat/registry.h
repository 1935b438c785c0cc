// The registry of a machine, kept in <root>/registry.db (SQLite, WAL, busy time-out).
// Win32 shapes: every call returns a Win32 error number (ERROR_SUCCESS on success) and also
// leaves it as the thread's last error. Key and value names are case-insensitive and
// case-preserving; "\" separates key names.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

using REGSAM = DWORD;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
// Trees of the local machine beside HKEY_LOCAL_MACHINE, with its access rules. There is one of
// each per machine (not per user), and RegConnectRegistry does not reach them.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access rights (any right other than read is a write request).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result);
LONG RegOpenKey(HKEY key, const char* sub_key, HKEY* result);  // KEY_ALL_ACCESS
LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD reserved, char* class_name, DWORD options,
                    REGSAM sam, void* security_attributes, HKEY* result, DWORD* disposition);
LONG RegCreateKey(HKEY key, const char* sub_key, HKEY* result);
LONG RegCloseKey(HKEY key);

// data may be NULL (size only). A short buffer gives ERROR_MORE_DATA with *size the needed size.
LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* size);
LONG RegSetValueEx(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD size);
LONG RegDeleteValue(HKEY key, const char* value_name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as Windows NT does).
LONG RegDeleteKey(HKEY key, const char* sub_key);

// Enumeration in name order (case-insensitive). The end gives ERROR_NO_MORE_ITEMS (259); a name
// that does not fit (with its NUL) gives ERROR_MORE_DATA (234).
LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD name_chars);
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved,
                  char* class_name, DWORD* class_chars, void* last_write_time);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved, DWORD* type,
                  BYTE* data, DWORD* data_size);
LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_chars, DWORD* reserved, DWORD* sub_keys,
                     DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values,
                     DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security_descriptor,
                     void* last_write_time);

// HKEY_LOCAL_MACHINE of another machine ("\\NAME" or "NAME"; NULL/"." is the local one).
// Unknown machine -> ERROR_BAD_NETPATH (53).
LONG RegConnectRegistry(const char* machine_name, HKEY key, HKEY* result);

// The "A" names, for code written against them (texts are UTF-8 either way).
inline LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result) {
  return RegOpenKeyEx(key, sub_key, options, sam, result);
}
inline LONG RegOpenKeyA(HKEY key, const char* sub_key, HKEY* result) { return RegOpenKey(key, sub_key, result); }
inline LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD reserved, char* class_name, DWORD options,
                            REGSAM sam, void* security_attributes, HKEY* result, DWORD* disposition) {
  return RegCreateKeyEx(key, sub_key, reserved, class_name, options, sam, security_attributes, result,
                        disposition);
}
inline LONG RegCreateKeyA(HKEY key, const char* sub_key, HKEY* result) { return RegCreateKey(key, sub_key, result); }
inline LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                             DWORD* size) {
  return RegQueryValueEx(key, value_name, reserved, type, data, size);
}
inline LONG RegSetValueExA(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data,
                           DWORD size) {
  return RegSetValueEx(key, value_name, reserved, type, data, size);
}
inline LONG RegDeleteValueA(HKEY key, const char* value_name) { return RegDeleteValue(key, value_name); }
inline LONG RegDeleteKeyA(HKEY key, const char* sub_key) { return RegDeleteKey(key, sub_key); }
inline LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD name_chars) {
  return RegEnumKey(key, index, name, name_chars);
}
inline LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved,
                          char* class_name, DWORD* class_chars, void* last_write_time) {
  return RegEnumKeyEx(key, index, name, name_chars, reserved, class_name, class_chars, last_write_time);
}
inline LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved, DWORD* type,
                          BYTE* data, DWORD* data_size) {
  return RegEnumValue(key, index, name, name_chars, reserved, type, data, data_size);
}
inline LONG RegConnectRegistryA(const char* machine_name, HKEY key, HKEY* result) {
  return RegConnectRegistry(machine_name, key, result);
}

namespace registry {
// Convenience for the layer and tools: reads a value of the machine at `root` without handles.
// Without a value, *error (when asked for) tells why: 2 when the key or value is missing or has
// another type, else the failure of the database (170 busy, 1015 corrupt, 1012 unreadable, ...). A
// reader of a setting that guards something must not take a failure for "missing".
std::optional<std::string> read_string(const std::filesystem::path& root, const std::string& key,
                                       const std::string& value, LONG* error = nullptr);
std::optional<DWORD> read_dword(const std::filesystem::path& root, const std::string& key,
                                const std::string& value, LONG* error = nullptr);
std::optional<std::vector<std::string>> read_multi_sz(const std::filesystem::path& root,
                                                      const std::string& key, const std::string& value,
                                                      LONG* error = nullptr);

// For the tool that builds a machine: writes a value (creating its key and the database) without
// the caller's access check, which stands for Windows' rights; the database file's own
// permissions still decide who can write it. Returns a Win32 error number.
LONG write_value(const std::filesystem::path& root, const std::string& key, const std::string& value,
                 DWORD type, const std::vector<BYTE>& data);
}  // namespace registry

// Settings of the platform itself, under "SYSTEM\CurrentControlSet\Control\Platform" of a machine.
namespace settings {
inline constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Platform";
// REG_MULTI_SZ of key paths below HKEY_LOCAL_MACHINE: creating one of them, or a key below one,
// fails with ERROR_ACCESS_DENIED in every process of the machine (tests of keys that cannot be
// created). Keys that exist still open.
inline constexpr const char* kFailCreateKeys = "FailCreateKeys";
// The setting, or `fallback` when it is missing or unreadable; *error as registry::read_*.
DWORD get_dword(const std::filesystem::path& machine_root, const char* name, DWORD fallback,
                LONG* error = nullptr);
std::string get_string(const std::filesystem::path& machine_root, const char* name,
                       const std::string& fallback, LONG* error = nullptr);
// The machine's admin group for plat/security.h: "AdminGroup", by default "zarvel-admin".
std::string admin_group(const std::filesystem::path& machine_root);
}  // namespace settings

}  // namespace plat
