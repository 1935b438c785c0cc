// The process token: which privileges are held comes from the process's capabilities and the
// machine's platform settings; which are enabled is the token's own state (one per process, as
// every handle to a process token reaches the same token).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/privilege.h"
#include "plat/registry.h"

namespace plat {

namespace {

struct PrivilegeInfo {
  const char* name;
  int capability;
};

// The identifier of a privilege is its index here plus one.
constexpr PrivilegeInfo kPrivileges[] = {
    {"SeShutdownPrivilege", CAP_SYS_BOOT},
    {"SeRemoteShutdownPrivilege", CAP_SYS_BOOT},
    {"SeSystemtimePrivilege", CAP_SYS_TIME},
    {"SeDebugPrivilege", CAP_SYS_PTRACE},
    {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
};
constexpr DWORD kPrivilegeCount = sizeof kPrivileges / sizeof kPrivileges[0];

std::atomic<std::uint32_t> g_enabled{0};  // the process token's enabled privileges, bit = index

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

class Token : public KernelObject {
 public:
  explicit Token(DWORD access) : access(access) {}
  const DWORD access;
};

bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

bool is_held(DWORD index) {
  const PrivilegeInfo& p = kPrivileges[index];
  if (geteuid() != 0 && !has_capability(p.capability)) return false;
  LastErrorGuard keep;  // reading the setting must not disturb the caller's last error
  std::string deny = std::string("Deny") + (p.name + 2);  // "SeShutdownPrivilege" -> "DenyShutdownPrivilege"
  // A setting that cannot be read denies: the privilege is not held while the database fails.
  LONG error = 0;
  DWORD denied = settings::get_dword(machine::local_root(), deny.c_str(), 0, &error);
  return denied == 0 && (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND);
}

int index_of(const LUID& luid) {
  if (luid.HighPart != 0 || luid.LowPart == 0 || luid.LowPart > kPrivilegeCount) return -1;
  return static_cast<int>(luid.LowPart - 1);
}

}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = handle_insert(std::make_shared<Token>(desired_access));
  return TRUE;
}

BOOL LookupPrivilegeValue(const char* system_name, const char* name, LUID* luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!machine::root_of(system_name)) return FALSE;  // 53
  for (DWORD i = 0; i < kPrivilegeCount; ++i) {
    if (names::iequals(name, kPrivileges[i].name)) {
      luid->LowPart = i + 1;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state, DWORD* return_length) {
  auto object = handle_get<Token>(token);
  if (!object) return FALSE;
  if (!(object->access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!disable_all && new_state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint32_t before = g_enabled.load();
  if (previous_state) {
    // The earlier state of every privilege the call names (all of them with disable_all).
    const DWORD count = disable_all ? kPrivilegeCount : new_state->PrivilegeCount;
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                            (count ? count - 1 : 0) * sizeof(LUID_AND_ATTRIBUTES));
    if (return_length) *return_length = needed;
    if (buffer_length < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previous_state->PrivilegeCount = count;
    for (DWORD i = 0; i < count; ++i) {
      LUID luid = disable_all ? LUID{i + 1, 0} : new_state->Privileges[i].Luid;
      int index = index_of(luid);
      bool on = index >= 0 && ((before >> index) & 1u);
      previous_state->Privileges[i].Luid = luid;
      previous_state->Privileges[i].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
    }
  }
  bool all_assigned = true;
  if (disable_all) {
    g_enabled.store(0);
  } else {
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      int index = index_of(new_state->Privileges[i].Luid);
      bool enable = (new_state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
      if (index < 0 || (enable && !is_held(static_cast<DWORD>(index)))) {
        all_assigned = false;
        continue;
      }
      if (enable)
        g_enabled.fetch_or(1u << index);
      else
        g_enabled.fetch_and(~(1u << index));
    }
  }
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

namespace privilege {
bool is_enabled(const char* name) {
  for (DWORD i = 0; i < kPrivilegeCount; ++i)
    if (name && names::iequals(name, kPrivileges[i].name)) return (g_enabled.load() >> i) & 1u;
  return false;
}
}  // namespace privilege

}  // namespace plat
