// The caller side of the service manager: the service database in the registry, starting a
// service process, sending controls and reading status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"
#include "scm_internal.h"

namespace fs = std::filesystem;

namespace plat {

namespace scm {
// Defined beside the dispatcher, which uses the same recursive delete for services marked for
// deletion.
void delete_service_key(HKEY hklm, const std::string& service);
}

namespace {

// What a handle from OpenSCManager stands for. machine selects the registry and root the directory
// with the "scm" files; both must describe the same machine.
class Manager : public KernelObject {
 public:
  std::string machine;
  fs::path root;
};

// Holds its own copies of the manager's machine and root, so a service handle keeps working after
// the manager handle is closed.
class Service : public KernelObject {
 public:
  std::string machine;
  fs::path root;
  std::string name;  // as stored in the database
};

// Does not check the name; callers validate it and make sure that the key exists first.
SC_HANDLE new_service_handle(const Manager& manager, const char* service_name) {
  auto service = std::make_shared<Service>();
  service->machine = manager.machine;
  service->root = manager.root;
  service->name = service_name;
  return handle_insert(service);
}

// The name becomes one component of a registry path. A backslash in it, as in "a\b", would address
// a key b below a instead of a service. Names of up to 256 bytes pass.
bool valid_service_name(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > 256) return false;
  return std::strpbrk(name, "\\/") == nullptr;
}

// RAII for a key of a machine's HKEY_LOCAL_MACHINE.
class Key {
 public:
  ~Key() {
    LastErrorGuard keep;  // closing must not clobber the error the caller is returning
    // The subkey is closed before the hive it was opened from. Both steps cope with a Key whose
    // open failed halfway.
    if (key_) RegCloseKey(key_);
    scm::close_hklm(hklm_);
  }
  // Use open or create once per object: a second call would overwrite the handles without closing
  // them. The result is returned, not set as the last error.
  LONG open(const std::string& machine, const std::string& path, REGSAM sam) {
    hklm_ = scm::machine_hklm(machine);
    if (hklm_ == nullptr) return ERROR_BAD_NETPATH;
    return RegOpenKeyEx(hklm_, path.c_str(), 0, sam, &key_);
  }
  // Succeeds for a key that already exists too, and the disposition is not passed on.
  // CreateService therefore looks for an existing key beforehand.
  LONG create(const std::string& machine, const std::string& path) {
    hklm_ = scm::machine_hklm(machine);
    if (hklm_ == nullptr) return ERROR_BAD_NETPATH;
    DWORD disposition = 0;
    return RegCreateKeyEx(hklm_, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                          &disposition);
  }
  HKEY get() const { return key_; }
  // Borrowed: the handle is closed with this object.
  HKEY hklm() const { return hklm_; }

 private:
  HKEY hklm_ = nullptr;
  HKEY key_ = nullptr;
};

// Asks for type and size first, then reads into a buffer of that size. A missing value and one
// that is not a string both give nullopt. REG_EXPAND_SZ text is returned as stored, without
// expanding variables.
std::optional<std::string> query_string(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::string value(size, '\0');
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The second call may report fewer bytes than the first. Cutting at the first null then drops
  // the stored terminator: the four bytes of "abc" plus null become a string of length 3.
  value.resize(std::min<std::size_t>(size, value.size()));
  if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

// A value of the wrong type, or one too large for a DWORD, counts as missing and gives the
// fallback.
DWORD query_dword(HKEY key, const char* name, DWORD fallback) {
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

LONG set_string(HKEY key, const char* name, const std::string& value) {
  // The size of a REG_SZ includes its terminator, so "abc" is stored as 4 bytes.
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
}

LONG set_dword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Gives the usual launch failures the codes a Windows caller expects; the rest goes through the
// general errno mapping.
DWORD exec_error(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return win32_from_errno(err);
  }
}

// Starts the command detached (its own session, reparented away from the caller) with the given
// environment, standard input from /dev/null and output to the service's log. Returns the pid
// or 0 with the last error.
pid_t spawn_detached(const std::vector<std::string>& command, const std::vector<std::string>& env,
                     const fs::path& directory, const fs::path& log) {
  // Built before the fork because the child must not allocate memory. The pointers refer to the
  // strings in a and e, so those vectors must not change any more.
  std::vector<char*> argv, envp;
  std::vector<std::string> a = command, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string dir = directory.string();

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  int report[2];
  // Close-on-exec on the report pipe is what signals success: a working exec closes the write end,
  // and the caller reads end of file instead of an errno.
  if (null_fd < 0 || log_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    DWORD error = win32_from_errno(errno);
    if (null_fd >= 0) ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    SetLastError(error);
    return 0;
  }
  pid_t first = ::fork();
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The first child exits at once and is reaped below. The service is thus orphaned and adopted
    // by another process, so the caller never has to wait for it, and as it does not lead the
    // session it cannot acquire a controlling terminal.
    pid_t second = ::fork();
    if (second != 0) ::_exit(second > 0 ? 0 : 1);
    // The service process is the only writer of the report: its pid, then (only if exec fails)
    // the errno, so the caller always reads them in this order.
    pid_t self = ::getpid();
    ssize_t ignored = ::write(report[1], &self, sizeof self);
    (void)ignored;
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // Blocked and ignored signals survive exec. A caller that blocks SIGTERM would otherwise start
    // a service that SIGTERM cannot reach.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) {
      // The machine root always exists; keep the inherited directory otherwise.
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. argv[0] is used as a path; PATH is not searched.
    int err = errno;
    ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(log_fd);
  ::close(report[1]);
  if (first < 0) {
    ::close(report[0]);
    SetLastError(win32_from_errno(errno));
    return 0;
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = 0;
  int err = 0;
  // Waits for the pid or for the last write end to close. The parent has closed its own copy
  // above; with it still open, a failed second fork would block here forever.
  ssize_t got = ::read(report[0], &child, sizeof child);
  // Blocks until the exec is decided. Nothing to read means that it worked; a full int is the
  // errno, so a missing program arrives as ENOENT and becomes ERROR_FILE_NOT_FOUND.
  ssize_t got_err = got == sizeof child ? ::read(report[0], &err, sizeof err) : 0;
  ::close(report[0]);
  if (got != sizeof child) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (got_err == sizeof err) {
    SetLastError(exec_error(err));
    return 0;
  }
  return child;
}

// A process that has ended but was not reaped yet (a zombie) no longer counts.
bool pid_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name is in parentheses and may itself contain spaces or a closing one, so the last
  // one counts. In "42 (a) b) S 1" the state letter S stands two characters after it.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace

// The two unnamed parameters, database name and access rights, have no effect. A machine without a
// root gives null.
SC_HANDLE OpenSCManager(const char* machine_name, const char*, DWORD) {
  auto root = machine::root_of(machine_name);
  if (!root) return nullptr;  // 53
  auto manager = std::make_shared<Manager>();
  manager->machine = machine::canonical_name(machine_name ? machine_name : ".");
  manager->root = *root;
  std::error_code ec;
  fs::create_directories(*root / "scm", ec);
  return handle_insert(manager);
}

// Creates the key, fills it value by value and hands out a handle only if each write succeeded.
// The requested access, the password and an empty group or dependency list leave no trace in the
// registry.
SC_HANDLE CreateService(SC_HANDLE manager_handle, const char* service_name, const char* display_name, DWORD,
                        DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                        const char* load_order_group, DWORD* tag_id, const char* dependencies,
                        const char* service_start_name, const char*) {
  auto manager = handle_get<Manager>(manager_handle);
  if (!manager) return nullptr;
  if (!valid_service_name(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (binary_path == nullptr || *binary_path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = scm::service_key_path(service_name);
  {
    // The scope closes this key before the same path is created. A service marked for deletion
    // still occupies its name until its key is gone, and gets an error of its own.
    Key existing;
    if (existing.open(manager->machine, path, KEY_READ) == ERROR_SUCCESS) {
      SetLastError(query_dword(existing.get(), "DeleteFlag", 0) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  Key key;
  if (LONG rc = key.create(manager->machine, path); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  // The first write that fails is the call's error, and no half-made service stays behind.
  LONG rc = ERROR_SUCCESS;
  // Later writes are still attempted after a failure, but only the first error is kept.
  auto write = [&](LONG result) {
    if (rc == ERROR_SUCCESS) rc = result;
  };
  write(set_dword(key.get(), "Type", service_type));
  write(set_dword(key.get(), "Start", start_type));
  write(set_dword(key.get(), "ErrorControl", error_control));
  write(set_string(key.get(), "ImagePath", binary_path));
  write(set_string(key.get(), "DisplayName", display_name ? display_name : service_name));
  write(set_string(key.get(), "ObjectName", service_start_name ? service_start_name : "LocalSystem"));
  if (load_order_group && *load_order_group) write(set_string(key.get(), "Group", load_order_group));
  if (dependencies && *dependencies) {
    // The list ends with two nulls, which the caller must supply. For A, null, B, null, null the
    // loop stops at index 3, and adding 2 gives the 5 bytes to store, both terminators included.
    std::size_t size = 0;
    while (dependencies[size] != '\0' || dependencies[size + 1] != '\0') ++size;
    write(RegSetValueEx(key.get(), "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(dependencies),
                        static_cast<DWORD>(size + 2)));
  }
  if (rc != ERROR_SUCCESS) {
    scm::delete_service_key(key.hklm(), service_name);
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (tag_id) *tag_id = 0;
  SetLastError(ERROR_SUCCESS);
  return new_service_handle(*manager, service_name);
}

// Refuses a service marked for deletion, but handles opened before the mark still work for
// controls and status, since those calls do not read the key.
SC_HANDLE OpenService(SC_HANDLE manager_handle, const char* service_name, DWORD) {
  auto manager = handle_get<Manager>(manager_handle);
  if (!manager) return nullptr;
  if (!valid_service_name(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  Key key;
  if (key.open(manager->machine, scm::service_key_path(service_name), KEY_READ) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (query_dword(key.get(), "DeleteFlag", 0) != 0) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return nullptr;
  }
  return new_service_handle(*manager, service_name);
}

// Reads the configuration, launches the program and waits until its dispatcher has written this
// start's token. TRUE means that controls are served; the service may still be in START_PENDING.
BOOL StartService(SC_HANDLE service_handle, DWORD argc, const char** argv) {
  auto service = handle_get<Service>(service_handle);
  if (!service) return FALSE;
  std::vector<std::string> command;
  {
    // The scope closes the registry key before the launch and the wait, which can last up to the
    // request timeout.
    Key key;
    if (key.open(service->machine, scm::service_key_path(service->name), KEY_READ) != ERROR_SUCCESS) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return FALSE;
    }
    if (query_dword(key.get(), "DeleteFlag", 0) != 0) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return FALSE;
    }
    // A missing Start value counts as start on demand, so it does not prevent the start.
    if (query_dword(key.get(), "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) {
      SetLastError(ERROR_SERVICE_DISABLED);
      return FALSE;
    }
    auto image = query_string(key.get(), "ImagePath");
    // Without an ImagePath the command stays empty and the call ends in ERROR_FILE_NOT_FOUND
    // below.
    if (image) command = scm::split_command_line(*image);
  }
  if (command.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // An early answer for the common case. Between two simultaneous starts, the exclusive lock in
  // StartServiceCtrlDispatcher decides.
  if (scm::process_alive(service->root, service->name)) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  std::vector<std::string> args;
  // A null argv means no arguments whatever argc says, and a null entry becomes an empty string so
  // that later ones keep their position.
  for (DWORD i = 0; argv && i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  auto env = scm::service_environment(service->root, service->machine, service->name, args);
  // New for each start. The child inherits it through the environment and writes it to its status
  // file, where the loop below looks for it.
  std::string instance = scm::new_instance_token();
  env.push_back("ZARVEL_SCM_INSTANCE=" + instance);

  pid_t pid = spawn_detached(command, env, service->root, scm::service_file(service->root, service->name, ".log"));
  if (pid == 0) return FALSE;

  // Started once the program's dispatcher serves controls for this start.
  auto deadline = clock::deadline(scm::request_timeout_ms());
  for (;;) {
    auto file = scm::read_status_file(service->root, service->name);
    // Checked before the pid, so a service that reported and ended between two rounds still counts
    // as started.
    if (file && file->instance == instance) return TRUE;
    if (!pid_exists(pid)) {
      SetLastError(ERROR_PROCESS_ABORTED);
      return FALSE;
    }
    // A timeout only ends the wait; the process is not killed and may still come up later.
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends the control as raw bytes and waits for a ControlReply in the same form, so both processes
// must agree on its layout. status is filled from the files first, and thus holds a usable value
// on the later error paths too.
BOOL ControlService(SC_HANDLE service_handle, DWORD control, SERVICE_STATUS* status) {
  auto service = handle_get<Service>(service_handle);
  if (!service) return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *status = scm::current_status(service->root, service->name);
  // The lock is tested before connecting, because a socket file may outlive a crashed process.
  if (!scm::process_alive(service->root, service->name)) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  auto addr = scm::control_address(service->root, service->name);
  if (!addr) return FALSE;  // 123
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, addr->addr(), addr->size()) != 0) {
    if (fd >= 0) ::close(fd);
    // Alive without a control socket: starting up, or already past its last report.
    SetLastError(status->dwCurrentState == SERVICE_START_PENDING ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                                                 : ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  BOOL ok = FALSE;
  if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control) {
    scm::ControlReply reply;
    std::size_t have = 0;
    auto deadline = clock::deadline(scm::request_timeout_ms());
    auto* bytes = reinterpret_cast<char*>(&reply);
    // A stream socket may deliver the reply in pieces, so bytes are collected until the struct is
    // complete.
    while (have < sizeof reply) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // Waits at most one second at a time, which also keeps the value within an int. A timeout or
      // a signal goes back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
      ssize_t got = ::recv(fd, bytes + have, sizeof reply - have, 0);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    // Only a complete reply replaces the status. A refused control also carries one, so the caller
    // learns the state along with the error.
    if (have == sizeof reply) {
      *status = reply.status;
      ok = reply.error == 0;
      SetLastError(reply.error);
    } else {
      // Tells a service that did not answer in time from one that closed the connection early.
      SetLastError(std::chrono::steady_clock::now() >= deadline ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                : ERROR_SERVICE_NOT_ACTIVE);
    }
  } else {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
  }
  ::close(fd);
  return ok;
}

// Does not contact the service: the answer comes from the status file and the lock, so it also
// works for a service that hangs or is not running.
BOOL QueryServiceStatus(SC_HANDLE service_handle, SERVICE_STATUS* status) {
  auto service = handle_get<Service>(service_handle);
  if (!service) return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *status = scm::current_status(service->root, service->name);
  return TRUE;
}

// A running service is only marked, and its key stays until the dispatcher has ended; a stopped
// one is deleted at once. A second call on a marked service fails.
BOOL DeleteService(SC_HANDLE service_handle) {
  auto service = handle_get<Service>(service_handle);
  if (!service) return FALSE;
  Key key;
  if (key.open(service->machine, scm::service_key_path(service->name), KEY_ALL_ACCESS) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  if (query_dword(key.get(), "DeleteFlag", 0) != 0) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (scm::process_alive(service->root, service->name)) {
    // The dispatcher removes the key once it has stopped.
    if (LONG rc = set_dword(key.get(), "DeleteFlag", 1); rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return FALSE;
    }
    return TRUE;
  }
  scm::delete_service_key(key.hklm(), service->name);
  return TRUE;
}

// Tests the type first, so that handles of other kinds are refused here instead of being closed.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle_get<Manager>(handle) && !handle_get<Service>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(handle);
}

}  // namespace plat
