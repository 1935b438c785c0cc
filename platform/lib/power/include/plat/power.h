// Ending the session: logging off, shutting down, rebooting, powering off. A machine here is a
// directory, not a computer, so a request is recorded in the local machine's spool "shutdown"
// ("ExitWindowsEx<TAB>FLAGS<TAB>RESERVED<TAB>ACTION<TAB>COMMAND", flags as 0x%08X) and that is
// all, unless the machine's platform settings (under "SYSTEM\CurrentControlSet\Control\Platform")
// name the program that really does it: "ShutdownCommand", "RebootCommand", "PowerOffCommand"
// (REG_SZ, a program and its arguments separated by blanks, run without a shell). Nothing sets
// these by default; tests and demos never do.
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
inline constexpr UINT EWX_FORCEIFHUNG = 0x10;

// Asks for the end of the session. Shutting down, rebooting and powering off need
// SeShutdownPrivilege enabled in the process token (else FALSE with 1314, nothing recorded).
// The request is recorded first (a spool that cannot be written: FALSE with its error, and
// nothing is run). Then the configured command, if any, is started: FALSE when it cannot be
// started (2 when the program is missing) or when it ends with a non-zero status within 10 s
// (31); a command still running after 10 s counts as under way. TRUE otherwise. `reserved` is
// recorded as given.
BOOL ExitWindowsEx(UINT flags, DWORD reserved);

namespace power {

inline constexpr const char* kSpool = "shutdown";
inline constexpr const char* kShutdownCommand = "ShutdownCommand";
inline constexpr const char* kRebootCommand = "RebootCommand";
inline constexpr const char* kPowerOffCommand = "PowerOffCommand";

// What the flags ask for: "reboot" wins over "poweroff", which wins over "shutdown"; no such bit
// is "logoff".
std::string action_of(UINT flags);

struct Request {
  std::string time;  // UTC, ISO 8601 with milliseconds
  long pid = 0;
  std::string program;
  UINT flags = 0;
  DWORD reserved = 0;
  std::string action;
  std::string command;  // the command that was started, "" when none is configured
};

// Every request recorded on the machine at `machine_root`, oldest first.
std::vector<Request> read_requests(const std::filesystem::path& machine_root);

}  // namespace power
}  // namespace plat
