// Enabling one privilege in the process token.
#include "plat/handles.h"
#include "plat/privilege.h"
#include "zrv/common.h"

// A privilege enabled here stays enabled for the whole process after the token handle is closed.
extern "C" BOOL EnablePrivilege(const char* system_name, const char* privilege_name) {
  HANDLE token = nullptr;
  if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY,
                              &token))
    return FALSE;
  plat::TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = plat::SE_PRIVILEGE_ENABLED;
  BOOL enabled = FALSE;
  // AdjustTokenPrivileges also succeeds when the account does not hold the privilege and then
  // reports ERROR_NOT_ALL_ASSIGNED as the last error alone, so it must be read with no call in
  // between.
  if (plat::LookupPrivilegeValue(system_name, privilege_name, &privileges.Privileges[0].Luid) &&
      plat::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr))
    enabled = plat::GetLastError() == plat::ERROR_SUCCESS;
  plat::CloseHandle(token);  // keeps the last error
  return enabled;
}
