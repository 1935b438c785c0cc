// The configuration of the earlier service: HKEY_LOCAL_MACHINE "SOFTWARE\Veltro\Orvanta\Zarvel"
// of the local machine or of a remote configuration machine.
#pragma once
#include "plat/types.h"

namespace legacy {

inline constexpr const char* kConfigKeyPath = "SOFTWARE\\Veltro\\Orvanta\\Zarvel";
// Text values are read into buffers of this size (machine names of at most 15 characters).
inline constexpr DWORD kConfigTextSize = 16;

struct ConfigText {
  char text[kConfigTextSize] = "";
  bool empty() const { return text[0] == '\0'; }
};

// One key of a machine's registry, opened with all access. status() is 0, the Win32 error of
// the connection or of the opening (a missing key is not created), or 87 without a key name.
class ConfigKey {
 public:
  ConfigKey(const char* machine, const char* key_name);
  ~ConfigKey();
  ConfigKey(const ConfigKey&) = delete;
  ConfigKey& operator=(const ConfigKey&) = delete;

  LONG status() const { return status_; }
  // A DWORD value; a missing or unreadable one reads as 0. *error (when asked) gets the
  // registry's answer.
  DWORD get_dword(const char* name, LONG* error = nullptr) const;
  LONG set_dword(const char* name, DWORD value);
  // A text value, always terminated; one that is missing, not a string or too long for the
  // buffer reads as empty.
  ConfigText get_text(const char* name) const;
  LONG set_text(const char* name, const char* text);

 protected:
  LONG status_ = 0;

 private:
  HKEY root_ = nullptr;
  HKEY key_ = nullptr;
};

// The service's configuration key. Each opening counts the run: "RunCount" is read, incremented
// and written back, then "RunDate" gets the time in seconds since 1970. When "RunCount" cannot
// be read, the opening fails with that error and "RunDate" is left alone.
class ServiceConfig : public ConfigKey {
 public:
  explicit ServiceConfig(const char* machine);

  DWORD RunCount() const { return get_dword("RunCount"); }
  LONG SetRunCount(DWORD v) { return set_dword("RunCount", v); }
  DWORD RunDate() const { return get_dword("RunDate"); }
  LONG SetRunDate(DWORD v) { return set_dword("RunDate", v); }
  DWORD RemoteConfigEnable() const { return get_dword("RemoteConfigEnable"); }
  LONG SetRemoteConfigEnable(DWORD v) { return set_dword("RemoteConfigEnable", v); }
  ConfigText RemoteConfigComputerName() const { return get_text("RemoteConfigComputerName"); }
  LONG SetRemoteConfigComputerName(const char* v) { return set_text("RemoteConfigComputerName", v); }
  DWORD BeepEnable() const { return get_dword("BeepEnable"); }
  LONG SetBeepEnable(DWORD v) { return set_dword("BeepEnable", v); }
  DWORD NetAlertEnable() const { return get_dword("NetAlertEnable"); }
  LONG SetNetAlertEnable(DWORD v) { return set_dword("NetAlertEnable", v); }
  DWORD SnmpTrapEnable() const { return get_dword("SnmpTrapEnable"); }
  LONG SetSnmpTrapEnable(DWORD v) { return set_dword("SnmpTrapEnable", v); }
  DWORD LocalLogEnable() const { return get_dword("LocalLogEnable"); }
  LONG SetLocalLogEnable(DWORD v) { return set_dword("LocalLogEnable", v); }
  DWORD RemoteLogEnable() const { return get_dword("RemoteLogEnable"); }
  LONG SetRemoteLogEnable(DWORD v) { return set_dword("RemoteLogEnable", v); }
  ConfigText RemoteLogComputerName() const { return get_text("RemoteLogComputerName"); }
  LONG SetRemoteLogComputerName(const char* v) { return set_text("RemoteLogComputerName", v); }
};

// The settings start-up takes from the configuration for the whole process.
struct DeliverySettings {
  DWORD beep = 0;
  DWORD net_alert = 0;
  DWORD snmp_trap = 0;
  DWORD local_log = 0;
  DWORD remote_log = 0;
  ConfigText remote_log_name;
};

// How start-up resolved its configuration (the local one, or the remote configuration
// machine's), or why it could not: 0, or the failure beeps were played and start-up must end.
struct ResolvedConfig {
  bool ok = false;
  bool remote_used = false;
  DeliverySettings settings;
};

// Reads the configuration as start-up does: the local one, or the remote configuration
// machine's when "RemoteConfigEnable" is set and a name is given (falling back to the local one
// when that fails); a remote configuration is then written back to the local key. Plays the
// failure beeps itself.
ResolvedConfig ResolveStartupConfig();

// The settings start-up resolved, for the threads that start after it.
void SetStartupSettings(const DeliverySettings& settings);
DeliverySettings StartupSettings();

}  // namespace legacy
