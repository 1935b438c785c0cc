// Event sources in the registry: which module file holds a source's message table.
#include <cstring>

#include "plat/eventlog.h"
#include "plat/registry.h"

namespace plat::eventlog {

namespace {

// HKEY_LOCAL_MACHINE of the machine; closed by close_machine.
LONG open_machine(const char* machine, HKEY* hklm) { return RegConnectRegistry(machine, HKEY_LOCAL_MACHINE, hklm); }
// RegConnectRegistry may hand back the predefined HKEY_LOCAL_MACHINE itself, which was not opened
// here and so is not closed here.
void close_machine(HKEY hklm) {
  LastErrorGuard keep;
  if (hklm != HKEY_LOCAL_MACHINE) RegCloseKey(hklm);
}

// The name becomes one component of the key path, so it must be non-empty and hold no backslash,
// which would split it into further components.
bool valid_source_name(const char* source) {
  return source && *source && std::strchr(source, '\\') == nullptr;
}

}  // namespace

DWORD register_source(const char* machine, const char* source, const char* message_file, DWORD types) {
  if (!valid_source_name(source) || !message_file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  HKEY hklm = nullptr;
  if (LONG err = open_machine(machine, &hklm)) return static_cast<DWORD>(err);
  const std::string path = std::string(kApplicationKey) + "\\" + source;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG err = RegCreateKeyEx(hklm, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, &disposition);
  if (err == ERROR_SUCCESS) {
    // The length counts the terminating NUL, as registry string data does.
    err = RegSetValueEx(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(message_file),
                        static_cast<DWORD>(std::strlen(message_file) + 1));
    // Runs only when the first value was written, so err keeps the first failure.
    if (err == ERROR_SUCCESS)
      err = RegSetValueEx(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    LastErrorGuard keep;
    RegCloseKey(key);
  }
  close_machine(hklm);
  // Set after both keys are closed, so the last error equals the returned code, and is 0 on
  // success.
  SetLastError(static_cast<DWORD>(err));
  return static_cast<DWORD>(err);
}

std::optional<std::vector<std::string>> message_files(const char* machine, const char* source) {
  if (!valid_source_name(source)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  HKEY hklm = nullptr;
  if (open_machine(machine, &hklm)) return std::nullopt;
  const std::string path = std::string(kApplicationKey) + "\\" + source;
  HKEY key = nullptr;
  LONG err = RegOpenKeyEx(hklm, path.c_str(), 0, KEY_READ, &key);
  std::string value;
  if (err == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and asks only for type and size, so a value that is not a
    // string is turned down before it is read.
    err = RegQueryValueEx(key, "EventMessageFile", nullptr, &type, nullptr, &size);
    if (err == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) err = ERROR_INVALID_DATA;
    if (err == ERROR_SUCCESS) {
      // The extra zero byte gives the buffer an address even for an empty value. The text ends at
      // the first NUL or at size, whichever comes first, so a value stored without its NUL reads
      // correctly too.
      std::vector<BYTE> data(size + 1, 0);
      err = RegQueryValueEx(key, "EventMessageFile", nullptr, &type, data.data(), &size);
      if (err == ERROR_SUCCESS) value.assign(reinterpret_cast<const char*>(data.data()), ::strnlen(reinterpret_cast<const char*>(data.data()), size));
    }
    LastErrorGuard keep;
    RegCloseKey(key);
  }
  close_machine(hklm);
  if (err != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(err));
    return std::nullopt;
  }
  std::vector<std::string> files;
  std::size_t start = 0;
  // Empty pieces are dropped: "a;;b" gives a and b, and "a;" gives only a, since its last round
  // finds end equal to start. An empty value gives an empty list, not nullopt.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) files.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

}  // namespace plat::eventlog
