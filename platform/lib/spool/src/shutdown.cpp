#include "plat/shutdown.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/spool.h"

extern char** environ;

namespace plat {
namespace {

// The command the machine's administrator named for this request, if any.
std::string configured_command(const std::filesystem::path& root, UINT flags) {
  if (flags & EWX_REBOOT) return settings::get_string(root, "RebootCommand", "");
  if (flags & (EWX_SHUTDOWN | EWX_POWEROFF)) return settings::get_string(root, "PowerOffCommand", "");
  return "";
}

// Starts the command and waits a bounded time for its status, so that a command that fails at
// once (not allowed, not found) is a failed request rather than a shutdown that never comes.
// Returns 0 or the Win32 error.
DWORD start(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return ERROR_GEN_FAILURE;
  // Real time, not the platform clock: the command runs in the world outside.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running (a shutdown takes its time): under way; reaped when it ends.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return ERROR_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace

BOOL ExitWindowsEx(UINT flags, DWORD /*reserved*/) {
  bool ends_machine = (flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) != 0;
  if (ends_machine && !privilege::is_enabled(SE_SHUTDOWN_NAME)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", flags);
  auto root = machine::local_root();
  if (DWORD rc = spool::append(root, shutdown::kSpool, {"ExitWindowsEx", text}); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  if (auto command = configured_command(root, flags); !command.empty()) {
    if (DWORD rc = start(command); rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return FALSE;
    }
  }
  return TRUE;
}

namespace shutdown {

std::vector<Request> read_requests(const std::filesystem::path& machine_root) {
  std::vector<Request> out;
  for (auto& r : spool::read(machine_root, kSpool)) {
    if (r.fields.size() != 2 || r.fields[0] != "ExitWindowsEx") continue;
    out.push_back({std::move(r.time), r.pid, std::move(r.program),
                   static_cast<UINT>(std::strtoul(r.fields[1].c_str(), nullptr, 16))});
  }
  return out;
}

}  // namespace shutdown
}  // namespace plat
