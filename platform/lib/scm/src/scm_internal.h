// Shared between the service manager's caller side and the dispatcher inside a service program.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "plat/scm.h"
#include "plat/unix_address.h"

namespace plat::scm {

struct StatusFile {
  std::string instance;  // token of the start that made this process a service
  pid_t pid = 0;
  SERVICE_STATUS status;
};

// <root>/scm/<folded name><suffix>
std::filesystem::path service_file(const std::filesystem::path& root, const std::string& service, const char* suffix);
// Replaces the status file in one step and appends the status to the history; 0, or the Win32
// error of the write that failed.
DWORD write_status_file(const std::filesystem::path& root, const std::string& service, const std::string& instance,
                        const SERVICE_STATUS& status);
std::optional<StatusFile> read_status_file(const std::filesystem::path& root, const std::string& service);
// The service's process holds its lock file while it lives (also across crashes).
bool process_alive(const std::filesystem::path& root, const std::string& service);
// The status a caller sees: the reported one while the process lives, else STOPPED.
SERVICE_STATUS current_status(const std::filesystem::path& root, const std::string& service);

HKEY machine_hklm(const std::string& machine);
void close_hklm(HKEY key);
std::string service_key_path(const std::string& service);

bool take_injected_status_failure(DWORD* error);
std::string new_instance_token();
DWORD request_timeout_ms();

// The address of a service's control socket; nullopt with 123 when there is none for its path.
std::optional<UnixAddress> control_address(const std::filesystem::path& root, const std::string& service);

// Control socket messages: the request is one u32 control; the reply is a u32 Win32 status
// followed by the seven u32 fields of SERVICE_STATUS.
struct ControlReply {
  DWORD error = 0;
  SERVICE_STATUS status;
};

}  // namespace plat::scm
