// Services of a machine. A service is a key "SYSTEM\CurrentControlSet\Services\<name>" of the
// machine's registry (ImagePath: the program and its arguments). StartService runs the program
// detached, with the machine's environment; the program's StartServiceCtrlDispatcher then serves
// a control socket <root>/scm/<name>.ctl and keeps its status in <root>/scm/<name>.status, and
// holds <root>/scm/<name>.lock for as long as the process lives. A program that was not started
// this way sees the dispatcher fail with 1063. SIGTERM to a service process is the STOP control
// (so a service under systemd stops the way the service manager would stop it).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat {

using SC_HANDLE = HANDLE;
using SERVICE_STATUS_HANDLE = HANDLE;

// Service types.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
// Start types and error control.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;
// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;
// Access rights (checked only as far as the machine's access rules go: see docs).
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_DELETE = 0x10000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// --- inside the service program ---

// Runs the service of the table's first entry (own process): starts its main function on a new
// thread and serves controls on the calling thread, each handler call on this thread, until the
// service reports STOPPED. Not started by the service manager -> FALSE with 1063.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// The status handle of the running service (NULL with 1063 outside the dispatcher, 1060 for a
// name that is not the service's).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* service_name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// --- callers of the service manager ---

SC_HANDLE OpenSCManager(const char* machine_name, const char* database_name, DWORD access);
// binary_path is the command line: the program, then its arguments separated by blanks; a part
// in double quotes may hold blanks. No password is stored.
SC_HANDLE CreateService(SC_HANDLE manager, const char* service_name, const char* display_name, DWORD access,
                        DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                        const char* load_order_group, DWORD* tag_id, const char* dependencies,
                        const char* service_start_name, const char* password);
SC_HANDLE OpenService(SC_HANDLE manager, const char* service_name, DWORD access);
// Starts the program and returns once its dispatcher serves controls (1053 when it does not do so
// within 30 s of clock time, 1067 when the process ends first, 1056 when the service is running
// already, 2 when the program is missing).
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv);
// Sends a control and returns the status after the handler ran. 1062 when the service is not
// running, 1061 when its status does not accept the control now, 1052 for an unknown control,
// 1053 when the handler does not finish within 30 s of clock time.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Removes the service. A running service is marked (1072 for later opens) and removed when it stops.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace scm {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Splits a command line into the program and its arguments (blanks separate, double quotes group).
std::vector<std::string> split_command_line(const std::string& command_line);

// Every status the service reported since its dispatcher started, oldest first.
std::vector<SERVICE_STATUS> status_history(const std::filesystem::path& machine_root, const std::string& service);

// The environment that StartService gives a service of this machine: the caller's environment
// with ZARVEL_NET and ZARVEL_MACHINE naming the machine and the variables that mark a process
// started by the service manager, followed by the REG_MULTI_SZ "Environment" of the service key
// ("NAME=value" strings); the machine-wide variables under
// "SYSTEM\CurrentControlSet\Control\Session Manager\Environment" (one REG_SZ value each, e.g.
// "Orvnt") come between the two.
// Used by StartService and by `scm exec` (systemd).
std::vector<std::string> service_environment(const std::filesystem::path& machine_root, const std::string& machine,
                                             const std::string& service, const std::vector<std::string>& args);

// Whether the service's process still runs (it may have reported STOPPED and not ended yet).
bool process_running(const std::filesystem::path& machine_root, const std::string& service);

// Tests: the next `count` SetServiceStatus calls of this process fail with `error`.
void inject_status_failures(int count, DWORD error);

}  // namespace scm
}  // namespace plat
