// Ending the session or the machine. ExitWindowsEx records the request in the local machine's
// spool "shutdown" ("ExitWindowsEx<TAB>0xFLAGS") and returns; the machine itself goes on. Only
// where the machine's platform settings (SYSTEM\CurrentControlSet\Control\Platform) name a
// command for it, "PowerOffCommand" (EWX_SHUTDOWN, EWX_POWEROFF) or "RebootCommand"
// (EWX_REBOOT), is that command started (by /bin/sh -c) after the request is recorded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "plat/types.h"

namespace plat {

inline constexpr UINT EWX_LOGOFF = 0x0;
inline constexpr UINT EWX_SHUTDOWN = 0x1;
inline constexpr UINT EWX_REBOOT = 0x2;
inline constexpr UINT EWX_FORCE = 0x4;
inline constexpr UINT EWX_POWEROFF = 0x8;

// Shutting down, rebooting or powering off needs SeShutdownPrivilege enabled in the process
// token (else FALSE with 1314). A request that cannot be recorded fails with the spool's error.
// A configured command that cannot be started, or ends with a non-zero status within 10 s,
// fails the call (31); one still running after 10 s counts as under way.
BOOL ExitWindowsEx(UINT flags, DWORD reserved);

namespace shutdown {

inline constexpr const char* kSpool = "shutdown";

struct Request {
  std::string time;
  long pid = 0;
  std::string program;
  UINT flags = 0;
};

// Every request recorded on the machine at `machine_root`, oldest first.
std::vector<Request> read_requests(const std::filesystem::path& machine_root);

}  // namespace shutdown
}  // namespace plat
