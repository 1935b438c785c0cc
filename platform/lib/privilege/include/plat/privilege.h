// Privileges of the process token. A privilege is held when the process has the Linux
// capability that does the same work (or runs as uid 0), unless the local machine's platform
// settings deny it ("Deny" and the name without "Se", e.g. "DenyShutdownPrivilege" = 1, under
// "SYSTEM\CurrentControlSet\Control\Platform"). Enabling a privilege that is not held leaves it
// disabled and the last error ERROR_NOT_ALL_ASSIGNED, as the token of an account without it does.
#pragma once
#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;

inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
inline constexpr const char* SE_REMOTE_SHUTDOWN_NAME = "SeRemoteShutdownPrivilege";
inline constexpr const char* SE_SYSTEMTIME_NAME = "SeSystemtimePrivilege";

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes = 0;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount = 0;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// The calling process (a pseudo handle that needs no closing).
HANDLE GetCurrentProcess();

// A handle to the process token (only the calling process's token can be opened: another
// process handle -> 6). Close it with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
// The identifier of a privilege by name (case-insensitive) on `system_name` (NULL, "\\." or a
// machine name; unknown machine -> 53). Unknown privilege -> 1313.
BOOL LookupPrivilegeValue(const char* system_name, const char* name, LUID* luid);
// Enables or disables the listed privileges (all of them with disable_all). TRUE when the call
// worked; then the last error is 0, or 1300 when a privilege that is not held was left
// disabled. The token needs TOKEN_ADJUST_PRIVILEGES (else 5); previous_state may be NULL.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

namespace privilege {
// Whether the privilege is enabled in the process token now (the shutdown stand-in asks this).
bool is_enabled(const char* name);
}  // namespace privilege

}  // namespace plat
