// scm: creates, starts, controls, queries and deletes the services of a machine.
//   scm [\\MACHINE] create NAME PROGRAM [ARG...]
//   scm [\\MACHINE] start NAME [ARG...]      waits for RUNNING or STOPPED
//   scm [\\MACHINE] stop|pause|continue|interrogate|query|delete NAME
//   scm exec NAME                            runs the service in the foreground (systemd)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/scm.h"

using namespace plat;

namespace {

// Unlisted states still get a text; print_status shows the number beside it, so an unknown one can
// be identified.
const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

void print_status(const std::string& name, const SERVICE_STATUS& s) {
  std::printf("%s: %s (state %u, type 0x%X, accepts 0x%X, exit %u, specific %u, checkpoint %u, wait hint %u)\n",
              name.c_str(), state_name(s.dwCurrentState), s.dwCurrentState, s.dwServiceType, s.dwControlsAccepted,
              s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
}

int fail(const char* what, const std::string& name) {
  // Read before anything else is called, since later calls may overwrite the thread's last error.
  // For the same reason callers use fail() straight after the failing call, or set the error
  // themselves first.
  DWORD error = GetLastError();
  std::fprintf(stderr, "scm: %s %s failed: error %u\n", what, name.c_str(), error);
  return 1;
}

// Wraps an argument that is empty or holds a blank, tab or quote. An empty one would otherwise
// vanish from the joined line.
std::string quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}

// Waits while the service stays in `pending`. The bound is the service's own: each wait hint
// (at least one second) from the last time its checkpoint moved on.
SERVICE_STATUS wait_while(SC_HANDLE service, DWORD pending, SERVICE_STATUS status) {
  // With a hint of 3000 ms, a checkpoint that moves after 2.5 s earns another full 3 s, so a slow
  // service that reports progress is waited for and a stuck one is not. The result is the last
  // status read and may still be `pending`; callers must look at dwCurrentState.
  DWORD checkpoint = status.dwCheckPoint;
  auto deadline = clock::deadline(std::max<DWORD>(status.dwWaitHint, 1000));
  while (status.dwCurrentState == pending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed query ends the wait at once instead of polling until the deadline.
    if (!QueryServiceStatus(service, &status)) break;
    // A change in either direction counts as progress.
    if (status.dwCheckPoint != checkpoint) {
      checkpoint = status.dwCheckPoint;
      deadline = clock::deadline(std::max<DWORD>(status.dwWaitHint, 1000));
    }
  }
  return status;
}

// Exit code 2 sets a wrong command line apart from a failed operation, which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: scm [\\\\MACHINE] create NAME PROGRAM [ARG...]\n"
               "       scm [\\\\MACHINE] start NAME [ARG...]\n"
               "       scm [\\\\MACHINE] stop|pause|continue|interrogate|query|delete NAME\n"
               "       scm exec NAME\n");
  return 2;
}

// Runs the service's program in this process's place, as systemd's ExecStart.
int exec_service(const std::string& name) {
  auto root = machine::local_root();
  auto image = registry::read_string(root, std::string(scm::kServicesKey) + "\\" + name, "ImagePath");
  // A missing ImagePath is reported as a missing service, whether or not the service's key exists.
  if (!image) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return fail("exec", name);
  }
  auto command = scm::split_command_line(*image);
  if (command.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return fail("exec", name);
  }
  auto env = scm::service_environment(root, machine::local_name(), name, {});
  // These hold pointers into the strings of `command` and `env`, so neither may be changed before
  // execve. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : command) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Best effort: the service is started even if its root cannot be made the current directory.
  if (chdir(root.c_str()) != 0) {
    // keep the current directory
  }
  // Does not return on success: the process keeps its id and becomes the service, which is why
  // systemd can supervise it. execve does not search PATH, so the command must begin with a usable
  // path.
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve failed; errno is translated so that fail() prints a Win32 error like
  // the other commands.
  SetLastError(win32_from_errno(errno));
  return fail("exec", name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string machine_name = ".";
  // rfind from position 0 is a prefix test: a first argument starting with two backslashes names
  // the machine and is removed, so that the command is at args[0] from here on.
  if (!args.empty() && args[0].rfind("\\\\", 0) == 0) {
    machine_name = args[0];
    args.erase(args.begin());
  }
  if (args.size() < 2) return usage();
  const std::string command = args[0], name = args[1];
  // Handled before the service manager is opened, because exec reads the local registry itself and
  // needs no manager.
  if (command == "exec") return exec_service(name);

  SC_HANDLE manager = OpenSCManager(machine_name.c_str(), nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("open service manager of", machine_name);

  if (command == "create") {
    if (args.size() < 3) return usage();
    // Each part is quoted separately: the program "/opt/my app/x" with argument -v gives "/opt/my
    // app/x" -v, with quotes around the path only.
    std::string line = quote(args[2]);
    for (std::size_t i = 3; i < args.size(); ++i) line += " " + quote(args[i]);
    SC_HANDLE service = CreateService(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    if (!service) return fail("create", name);
    std::printf("%s: created (%s)\n", name.c_str(), line.c_str());
    return 0;
  }

  // The commands below share this handle. An unknown command also gets here, so it shows the usage
  // text only if the service can be opened.
  SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (!service) return fail("open", name);
  SERVICE_STATUS status;

  if (command == "start") {
    // The pointers refer to `args`, which must stay unchanged until StartService returns.
    std::vector<const char*> start_args;
    for (std::size_t i = 2; i < args.size(); ++i) start_args.push_back(args[i].c_str());
    if (!StartService(service, static_cast<DWORD>(start_args.size()), start_args.data())) return fail("start", name);
    // StartService returns no status, so wait_while needs a first one from here.
    QueryServiceStatus(service, &status);
    status = wait_while(service, SERVICE_START_PENDING, status);
    print_status(name, status);
    // Only RUNNING is success. A service that has already stopped, or is still pending when the
    // wait runs out, gives 1.
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
  }
  if (command == "stop") {
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return fail("stop", name);
    status = wait_while(service, SERVICE_STOP_PENDING, status);
    // STOPPED is reported just before the program ends; wait (bounded) for the end itself.
    auto root = machine::root_of(machine_name.c_str());
    // Five seconds at most. The exit code below depends on the reported state alone, not on
    // whether the process was seen to end.
    auto deadline = clock::deadline(5000);
    while (root && scm::process_running(*root, name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    print_status(name, status);
    return status.dwCurrentState == SERVICE_STOPPED ? 0 : 1;
  }
  if (command == "pause" || command == "continue" || command == "interrogate") {
    DWORD control = command == "pause" ? SERVICE_CONTROL_PAUSE
                    : command == "continue" ? SERVICE_CONTROL_CONTINUE
                                            : SERVICE_CONTROL_INTERROGATE;
    if (!ControlService(service, control, &status)) return fail(command.c_str(), name);
    // Interrogate has no pending state to wait for, so its status is printed as received.
    if (control == SERVICE_CONTROL_PAUSE) status = wait_while(service, SERVICE_PAUSE_PENDING, status);
    if (control == SERVICE_CONTROL_CONTINUE) status = wait_while(service, SERVICE_CONTINUE_PENDING, status);
    print_status(name, status);
    // Success means that the control was accepted; unlike start and stop, the state reached does
    // not affect the exit code.
    return 0;
  }
  if (command == "query") {
    if (!QueryServiceStatus(service, &status)) return fail("query", name);
    print_status(name, status);
    return 0;
  }
  if (command == "delete") {
    if (!DeleteService(service)) return fail("delete", name);
    std::printf("%s: deleted\n", name.c_str());
    return 0;
  }
  return usage();
}
