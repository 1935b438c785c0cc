/*
 * Keeps the state that the manager and the service process share through files under a machine's
 * "scm" directory, and prepares the environment for a new service. A report is appended to the
 * history and then replaces the status file; readers combine that file with a probe of the
 * service's lock, since only the lock shows whether the process still lives. The control socket's
 * address and the registry paths are derived here too, so both sides reach the same places. Start
 * arguments and the instance token travel in environment variables.
 */
#include "plat/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "plat/clock.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"
#include "scm_internal.h"

extern char** environ;

namespace fs = std::filesystem;

namespace plat {

namespace scm {
namespace {

// Limits both the wait for a service to start and the wait for the reply to a control.
constexpr DWORD kRequestTimeoutMs = 30000;
constexpr const char* kSessionEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Number of coming status reports that are to fail. Atomic, because the reporting threads count it
// down.
std::atomic<int> g_status_failures{0};
std::atomic<DWORD> g_status_failure_error{0};

// Writes seven numbers in the order parse_status reads them. Type 16 in state 4 with control mask
// 1 and the rest zero gives "16 4 1 0 0 0 0". A change must be made in both functions.
std::string status_line(const SERVICE_STATUS& s) {
  std::ostringstream out;
  out << s.dwServiceType << ' ' << s.dwCurrentState << ' ' << s.dwControlsAccepted << ' ' << s.dwWin32ExitCode << ' '
      << s.dwServiceSpecificExitCode << ' ' << s.dwCheckPoint << ' ' << s.dwWaitHint;
  return out.str();
}

// False unless all seven numbers are there. The struct may then be partly filled, so callers
// discard it.
bool parse_status(std::istream& in, SERVICE_STATUS* s) {
  return static_cast<bool>(in >> s->dwServiceType >> s->dwCurrentState >> s->dwControlsAccepted >>
                           s->dwWin32ExitCode >> s->dwServiceSpecificExitCode >> s->dwCheckPoint >> s->dwWaitHint);
}

}  // namespace

// Both processes must build paths here; the lock, socket and status files only work if each side
// finds the same ones.
fs::path service_file(const fs::path& root, const std::string& service, const char* suffix) {
  return root / "scm" / (names::file_name_for(service, true) + suffix);
}

// Returns a Win32 error instead of setting it. A failure after the history line leaves that line
// in place while the status file keeps its former content.
DWORD write_status_file(const fs::path& root, const std::string& service, const std::string& instance,
                        const SERVICE_STATUS& status) {
  auto failure = [](int error) { return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE; };
  // The history first: a status the manager sees in the status file is always recorded.
  errno = 0;
  std::ofstream history(service_file(root, service, ".history"), std::ios::app);
  history << status_line(status) << '\n';
  history.close();
  // Tested after close, because buffered data may only fail when it is flushed.
  if (!history) return failure(errno);
  fs::path target = service_file(root, service, ".status");
  // Readers open the status file at any moment. Writing beside it and renaming gives them the old
  // or the new content in full, never a half-written line.
  fs::path temp = target;
  temp += ".tmp";
  {
    errno = 0;
    std::ofstream out(temp, std::ios::trunc);
    out << instance << ' ' << ::getpid() << ' ' << status_line(status) << '\n';
    out.close();
    if (!out) return failure(errno);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    // Saved first, since the cleanup below overwrites ec.
    int error = ec.value();
    fs::remove(temp, ec);
    return failure(error);
  }
  return ERROR_SUCCESS;
}

std::optional<UnixAddress> control_address(const fs::path& root, const std::string& service) {
  UnixAddress address(service_file(root, service, ".ctl"));
  if (!address.valid()) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  return address;
}

// A missing or incomplete file gives nullopt. Reading the token with >> relies on it containing no
// blanks.
std::optional<StatusFile> read_status_file(const fs::path& root, const std::string& service) {
  std::ifstream in(service_file(root, service, ".status"));
  StatusFile f;
  if (!(in >> f.instance >> f.pid) || !parse_status(in, &f.status)) return std::nullopt;
  return f;
}

bool process_alive(const fs::path& root, const std::string& service) {
  int fd = ::open(service_file(root, service, ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused only while the dispatcher holds its exclusive one, and two probes at
  // once do not disturb each other. If the lock is granted, closing the file gives it back.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The file's status counts as it stands only while the process lives. If the file says RUNNING but
// the lock is free, the result is STOPPED with ERROR_PROCESS_ABORTED; after a reported stop the
// exit codes are kept.
SERVICE_STATUS current_status(const fs::path& root, const std::string& service) {
  auto file = read_status_file(root, service);
  if (process_alive(root, service) && file) return file->status;
  SERVICE_STATUS stopped;
  stopped.dwServiceType = file ? file->status.dwServiceType : SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  // A process that ended without reporting STOPPED ended unexpectedly.
  if (file) stopped.dwWin32ExitCode = file->status.dwCurrentState == SERVICE_STOPPED ? file->status.dwWin32ExitCode
                                                                                      : ERROR_PROCESS_ABORTED;
  if (file && file->status.dwCurrentState == SERVICE_STOPPED)
    stopped.dwServiceSpecificExitCode = file->status.dwServiceSpecificExitCode;
  return stopped;
}

// Blanks separate the parts unless quoted, and the quotes are dropped. The line "/opt/my app/svc"
// -n "", with its quotes, gives three parts, the last one empty. There is no escape character.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // Marks a part as begun even without characters, which is how an empty pair of quotes
      // survives.
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) parts.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) parts.push_back(current);
  return parts;
}

// Covers the current or latest run, because the dispatcher empties the file at start. Lines that
// do not parse are skipped, and a missing file gives an empty list.
std::vector<SERVICE_STATUS> status_history(const fs::path& root, const std::string& service) {
  std::vector<SERVICE_STATUS> history;
  std::ifstream in(service_file(root, service, ".history"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    SERVICE_STATUS s;
    if (parse_status(fields, &s)) history.push_back(s);
  }
  return history;
}

// Opens HKEY_LOCAL_MACHINE of the machine (the local one without a connection).
HKEY machine_hklm(const std::string& machine) {
  if (machine::is_local(machine.c_str())) return HKEY_LOCAL_MACHINE;
  HKEY key = nullptr;
  // A connected key belongs to the caller, who gives it back through close_hklm.
  if (RegConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

void close_hklm(HKEY key) {
  // The predefined key was not opened by a connection, so it is left alone.
  if (key != nullptr && key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
}

std::string service_key_path(const std::string& service) { return std::string(kServicesKey) + "\\" + service; }

namespace {

void add_variable(std::vector<std::string>& env, const std::string& assignment) {
  auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) return;
  // Keeps the equals sign in the comparison, so that PATH= does not match an existing PATHEXT=
  // entry.
  std::string name = assignment.substr(0, eq + 1);
  for (auto& existing : env) {
    if (existing.compare(0, name.size(), name) == 0) {
      existing = assignment;
      return;
    }
  }
  env.push_back(assignment);
}

void add_session_variables(std::vector<std::string>& env, const std::string& machine) {
  HKEY hklm = machine_hklm(machine);
  if (hklm == nullptr) return;
  HKEY key = nullptr;
  if (RegOpenKeyEx(hklm, kSessionEnvironmentKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[256];
      // Reset for each value, because RegEnumValue overwrites the sizes with the lengths it found.
      DWORD name_chars = sizeof name, type = 0, size = 0;
      BYTE data[4096];
      size = sizeof data;
      LONG rc = RegEnumValue(key, i, name, &name_chars, nullptr, &type, data, &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      // Skips a value that is not a string or does not fit the buffers, and goes on with the next
      // index.
      if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
      std::string value(reinterpret_cast<const char*>(data), size);
      if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
      add_variable(env, std::string(name) + "=" + value);
    }
    RegCloseKey(key);
  }
  close_hklm(hklm);
}

}  // namespace

// Later sources replace earlier ones: the inherited environment, the variables set here, the
// machine's session variables and finally the service's own Environment value, which therefore
// wins.
std::vector<std::string> service_environment(const fs::path& root, const std::string& machine,
                                             const std::string& service, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // These describe the calling process. A service that starts another one would otherwise pass
    // on its own name, arguments and token.
    if (v.starts_with("ZARVEL_NET=") || v.starts_with("ZARVEL_MACHINE=") || v.starts_with("ZARVEL_SCM_")) continue;
    env.emplace_back(v);
  }
  env.push_back("ZARVEL_NET=" + root.parent_path().string());
  env.push_back("ZARVEL_MACHINE=" + names::to_upper(machine::canonical_name(machine)));
  env.push_back("ZARVEL_SCM_SERVICE=" + service);
  if (!args.empty()) {
    std::string joined;
    // start_arguments splits at the same character, so "a" and "b" travel as one string and arrive
    // as two arguments.
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "\x1f" : "") + args[i];
    env.push_back("ZARVEL_SCM_ARGS=" + joined);
  }
  add_session_variables(env, machine);
  if (auto extra = registry::read_multi_sz(root, service_key_path(service), "Environment"))
    for (const auto& assignment : *extra) add_variable(env, assignment);
  return env;
}

bool process_running(const fs::path& root, const std::string& service) { return process_alive(root, service); }

void inject_status_failures(int count, DWORD error) {
  // Stored before the count, so a thread that takes a failure finds the error that belongs to it.
  g_status_failure_error = error;
  g_status_failures = count;
}

bool take_injected_status_failure(DWORD* error) {
  int left = g_status_failures.load();
  while (left > 0) {
    // On failure the exchange reloads left, and the loop tries again. Two threads thus cannot both
    // take the last failure.
    if (g_status_failures.compare_exchange_weak(left, left - 1)) {
      *error = g_status_failure_error.load();
      return true;
    }
  }
  return false;
}

// Random numbers plus the pid, in hexadecimal, so the token has no blanks and can stand as one
// field in the status file.
std::string new_instance_token() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << rd() << rd() << ::getpid();
  return out.str();
}

DWORD request_timeout_ms() { return kRequestTimeoutMs; }

}  // namespace scm
}  // namespace plat
