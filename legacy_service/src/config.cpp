/*
 * Reads and writes numbers and short texts under one registry key, and settles from them which
 * settings the process runs with. ResolveStartupConfig opens the local key first, turns to a
 * remote machine's key when told to, and comes back to the local one as a fallback or to keep a
 * copy. Opening a ServiceConfig writes to the key as well as reading it.
 */
#include "config.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/registry.h"

namespace legacy {

ConfigKey::ConfigKey(const char* machine, const char* key_name) {
  if (key_name == nullptr) {
    status_ = plat::ERROR_INVALID_PARAMETER;
    return;
  }
  // A null machine connects to this computer. Each failed step leaves its handle null, so the
  // destructor closes just what was opened.
  status_ = plat::RegConnectRegistry(machine, plat::HKEY_LOCAL_MACHINE, &root_);
  if (status_ != 0) {
    root_ = nullptr;
    return;
  }
  status_ = plat::RegOpenKeyEx(root_, key_name, 0, plat::KEY_ALL_ACCESS, &key_);
  if (status_ != 0) key_ = nullptr;
}

ConfigKey::~ConfigKey() {
  if (key_) plat::RegCloseKey(key_);
  if (root_) plat::RegCloseKey(root_);
}

DWORD ConfigKey::get_dword(const char* name, LONG* error) const {
  DWORD value = 0, size = sizeof value, type = 0;
  LONG result = key_ ? plat::RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size)
                     : plat::ERROR_INVALID_HANDLE;
  // The type must match as well as the size: four bytes stored as REG_BINARY are refused, and the
  // caller gets 0 with ERROR_INVALID_DATA.
  if (result == 0 && (type != plat::REG_DWORD || size != sizeof value)) result = plat::ERROR_INVALID_DATA;
  if (error) *error = result;
  return result == 0 ? value : 0;
}

LONG ConfigKey::set_dword(const char* name, DWORD value) {
  if (!key_) return plat::ERROR_INVALID_HANDLE;
  return plat::RegSetValueEx(key_, name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

ConfigText ConfigKey::get_text(const char* name) const {
  ConfigText out;
  if (!key_) return out;
  // size goes in as the capacity and comes back as the stored length. A 15-character name with its
  // terminator makes 16 and is kept; 16 characters without one also make 16 but are dropped.
  DWORD type = 0, size = kConfigTextSize;
  LONG result = plat::RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(out.text), &size);
  bool text_type = type == plat::REG_SZ || type == plat::REG_EXPAND_SZ;
  // 234 is a value longer than the buffer; one that fills the buffer without its terminator is
  // too long as well. A shorter one stored without a terminator ends in the zeroed rest.
  bool too_long = result == 0 && size >= kConfigTextSize && std::memchr(out.text, '\0', kConfigTextSize) == nullptr;
  if (result != 0 || !text_type || too_long) std::memset(out.text, 0, sizeof out.text);
  return out;
}

LONG ConfigKey::set_text(const char* name, const char* text) {
  if (!key_) return plat::ERROR_INVALID_HANDLE;
  if (text == nullptr) text = "";
  return plat::RegSetValueEx(key_, name, 0, plat::REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1));
}

ServiceConfig::ServiceConfig(const char* machine) : ConfigKey(machine, kConfigKeyPath) {
  if (status_ != 0) return;
  LONG error = 0;
  DWORD runs = get_dword("RunCount", &error);
  if (error != 0) {
    status_ = error;
    return;
  }
  SetRunCount(runs + 1);
  SetRunDate(static_cast<DWORD>(std::time(nullptr)));
}

namespace {

DeliverySettings read_settings(const ServiceConfig& config) {
  DeliverySettings s;
  s.beep = config.BeepEnable();
  s.net_alert = config.NetAlertEnable();
  s.snmp_trap = config.SnmpTrapEnable();
  s.local_log = config.LocalLogEnable();
  s.remote_log = config.RemoteLogEnable();
  s.remote_log_name = config.RemoteLogComputerName();
  return s;
}

}  // namespace

// Each ServiceConfig opened here counts a run. A purely local start adds 1 to the local RunCount;
// a start that tries the remote machine opens the local key twice, so 7 becomes 9 whether or not
// the remote one answers.
ResolvedConfig ResolveStartupConfig() {
  ResolvedConfig resolved;
  ConfigText remote_name;
  bool try_remote = false;
  {
    ServiceConfig local(nullptr);
    if (local.status() != 0) {
      plat::Beep(440, 2000);
      return resolved;
    }
    remote_name = local.RemoteConfigComputerName();
    try_remote = local.RemoteConfigEnable() != 0 && !remote_name.empty();
    if (!try_remote) {
      resolved.settings = read_settings(local);
      resolved.ok = true;
      return resolved;
    }
  }  // the local configuration is closed before the remote one is opened
  {
    ServiceConfig remote(remote_name.text);
    if (remote.status() == 0) {
      resolved.settings = read_settings(remote);
      resolved.remote_used = true;
    }
  }
  if (!resolved.remote_used) {
    ServiceConfig local(nullptr);
    if (local.status() != 0) {
      // Two beeps tell this failure, the local key lost after a failed remote try, from the single
      // beep of the first opening.
      plat::Beep(440, 2000);
      plat::Sleep(500);
      plat::Beep(440, 2000);
      return resolved;
    }
    resolved.settings = read_settings(local);
    resolved.ok = true;
    return resolved;
  }
  // A remote configuration is kept locally too ("LocalLogEnable" is used but not stored).
  ServiceConfig local(nullptr);
  // The settings are already in hand, so a local key that can't be opened now skips the copy
  // without failing the start. The remote switch and name aren't touched, so the next start tries
  // the remote machine again.
  if (local.status() == 0) {
    local.SetBeepEnable(resolved.settings.beep);
    local.SetNetAlertEnable(resolved.settings.net_alert);
    local.SetSnmpTrapEnable(resolved.settings.snmp_trap);
    local.SetRemoteLogEnable(resolved.settings.remote_log);
    local.SetRemoteLogComputerName(resolved.settings.remote_log_name.text);
  }
  resolved.ok = true;
  return resolved;
}

namespace {
// Guards g_startup as a whole, so a reader never gets a mix of two sets of settings.
std::mutex g_startup_mutex;
DeliverySettings g_startup;
}  // namespace

void SetStartupSettings(const DeliverySettings& settings) {
  std::lock_guard lock(g_startup_mutex);
  g_startup = settings;
}

DeliverySettings StartupSettings() {
  std::lock_guard lock(g_startup_mutex);
  return g_startup;
}

}  // namespace legacy
