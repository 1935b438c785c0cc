/*
 * Turns an exit request into a spool record and, where the machine's settings name one, a child
 * process. ExitWindowsEx maps the flags to an action word, and that word picks both the setting to
 * read and whether the privilege is needed. The checks run in a fixed order: privilege, then
 * record, then command, so a refused request leaves no trace and a command never runs unrecorded.
 * read_requests parses the same five fields that ExitWindowsEx appends, so the two must change
 * together.
 */
#include "plat/power.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/spool.h"

extern char** environ;

namespace plat {

namespace {

// A null result does double duty in ExitWindowsEx: it skips the privilege check and leaves the
// command empty.
const char* command_setting(const std::string& action) {
  if (action == "reboot") return power::kRebootCommand;
  if (action == "poweroff") return power::kPowerOffCommand;
  if (action == "shutdown") return power::kShutdownCommand;
  return nullptr;  // logging off ends no process here
}

// Starts the command (no shell: the words are the program and its arguments) and waits a
// bounded time for its status. Returns 0 or the Win32 error.
DWORD run_command(const std::string& command) {
  // Splitting is on whitespace alone, so quotes are ordinary characters and an argument cannot
  // contain a blank. An empty or blank command yields no words and counts as success.
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return ERROR_SUCCESS;
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;

  // Real time, not the platform clock: the command runs in the world outside.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    // With WNOHANG the result is 0 while the child still runs, which leads to the deadline check
    // and a 10 ms sleep.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still going (a shutdown in progress may take its time): it is under way; reap it later.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return ERROR_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child killed by a signal has not exited normally, so it counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace

BOOL ExitWindowsEx(UINT flags, DWORD reserved) {
  const std::string action = power::action_of(flags);
  const char* setting = command_setting(action);
  if (setting && !privilege::is_enabled(SE_SHUTDOWN_NAME)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  const auto root = machine::local_root();
  std::string command;
  {
    // Reading the setting must not change the caller's last error when the request goes on to
    // succeed.
    LastErrorGuard keep;
    if (setting) command = settings::get_string(root, setting, "");
  }
  char flag_text[16];
  // EWX_FORCE | EWX_POWEROFF is 0xC and becomes "0x0000000C": ten characters and a terminator,
  // which fit in 16.
  std::snprintf(flag_text, sizeof flag_text, "0x%08X", flags);
  if (DWORD error = spool::append(root, power::kSpool,
                                  {"ExitWindowsEx", flag_text, std::to_string(reserved), action, command})) {
    SetLastError(error);
    return FALSE;
  }
  if (DWORD error = run_command(command)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

namespace power {

std::string action_of(UINT flags) {
  // The order of the tests sets the precedence: 0x3 (shutdown and reboot) gives "reboot", while
  // 0x4 (force alone) falls through to "logoff".
  if (flags & EWX_REBOOT) return "reboot";
  if (flags & EWX_POWEROFF) return "poweroff";
  if (flags & EWX_SHUTDOWN) return "shutdown";
  return "logoff";
}

std::vector<Request> read_requests(const std::filesystem::path& machine_root) {
  std::vector<Request> out;
  for (auto& r : spool::read(machine_root, kSpool)) {
    // Records of another shape are skipped, not reported, so the field accesses below stay in
    // range.
    if (r.fields.size() != 5 || r.fields[0] != "ExitWindowsEx") continue;
    Request q;
    q.time = std::move(r.time);
    q.pid = r.pid;
    q.program = std::move(r.program);
    // Base 16 accepts the "0x" prefix that ExitWindowsEx writes.
    q.flags = static_cast<UINT>(std::strtoul(r.fields[1].c_str(), nullptr, 16));
    q.reserved = static_cast<DWORD>(std::strtoul(r.fields[2].c_str(), nullptr, 10));
    q.action = std::move(r.fields[3]);
    q.command = std::move(r.fields[4]);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace power
}  // namespace plat
