// The service side: the control dispatcher, the control handler and status reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"
#include "plat/security.h"
#include "plat/termination.h"
#include "scm_internal.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

// Carries no data. It gives the handle table a type to check, so SetServiceStatus can reject a
// handle of another kind.
class StatusHandle : public KernelObject {};

// State shared by the dispatcher loop, the service's main thread and the threads that report
// status. The mutex guards handler, status and the two flags. The strings, root and pipe are
// filled in before g_dispatcher is set and only read afterwards.
struct Dispatcher {
  std::string service;
  // Token of this one start, written to the status file with each report. StartService waits for
  // exactly this value, so a status file left by an earlier run is not taken for a successful
  // start.
  std::string instance;
  fs::path root;
  std::mutex mutex;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status;
  HANDLE status_handle = nullptr;
  // The loop polls end 0; wake() and the termination handler write to end 1. Both ends are
  // non-blocking, so draining stops when the pipe is empty and a full pipe cannot stall a
  // reporting thread.
  int wake[2] = {-1, -1};
  // Set by the first STOPPED report that reaches the status file. It ends the loop and makes later
  // reports fail.
  bool stopped = false;
  bool main_returned = false;
};

// One service per process (own-process services).
Dispatcher* g_dispatcher = nullptr;
// Held for the whole of StartServiceCtrlDispatcher, not just while the pointer is set. A second
// call during the run fails on the lock; one after it fails because g_dispatcher stays set.
std::mutex g_dispatcher_mutex;

// Gets the loop out of poll. Only the reason 'T' carries meaning there; 'S' and 'M' just make it
// look at the flags again.
void wake(char reason) {
  if (g_dispatcher && g_dispatcher->wake[1] >= 0) {
    // A failed write on a full pipe loses nothing for a status or return notice, because the bytes
    // already in it will wake the loop.
    ssize_t ignored = ::write(g_dispatcher->wake[1], &reason, 1);
    (void)ignored;
  }
}

// The credentials come from the kernel, not from the client's message. Root and the service's own
// user pass at once, others need membership of the machine's admin group, and a failed lookup
// refuses.
bool peer_may_control(int fd, const fs::path& root) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  return security::peer_is_admin(settings::admin_group(root), cred.uid, cred.gid, cred.pid);
}

// PAUSE and CONTINUE share one bit. With only SERVICE_ACCEPT_STOP set, STOP passes, PAUSE is
// refused and INTERROGATE still passes. Whether the code is a known control at all is left to
// valid_control.
bool accepts(const SERVICE_STATUS& s, DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    case SERVICE_CONTROL_SHUTDOWN: return (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    default: return true;  // INTERROGATE and user-defined controls
  }
}

// Two ranges pass: the system controls from STOP to SHUTDOWN, and the user-defined ones, where 128
// and 255 are in and 256 is out.
bool valid_control(DWORD control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_SHUTDOWN) || (control >= 128 && control <= 255);
}

// Copies the whole struct under the lock, so a reader cannot get half of one report and half of
// the next.
SERVICE_STATUS snapshot(Dispatcher& d) {
  std::lock_guard lock(d.mutex);
  return d.status;
}

// Runs a control through the handler on the dispatcher's thread; the reply carries the status the
// handler left.
scm::ControlReply run_control(Dispatcher& d, DWORD control) {
  scm::ControlReply reply;
  LPHANDLER_FUNCTION handler;
  {
    // The lock must be gone before the handler runs: handlers usually call SetServiceStatus, which
    // takes the same non-recursive mutex and would deadlock.
    std::lock_guard lock(d.mutex);
    handler = d.handler;
    reply.status = d.status;
  }
  // The order decides the error: an unknown control is reported as invalid even when the service
  // has already stopped.
  if (!valid_control(control)) {
    reply.error = ERROR_INVALID_SERVICE_CONTROL;
  } else if (reply.status.dwCurrentState == SERVICE_STOPPED) {
    reply.error = ERROR_SERVICE_NOT_ACTIVE;
  } else if (handler == nullptr || !accepts(reply.status, control)) {
    reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  } else {
    handler(control);
    // Read again because the handler may have reported. If a STOP moves the service from RUNNING
    // to STOP_PENDING, the client gets STOP_PENDING, not the copy taken above.
    reply.status = snapshot(d);
  }
  return reply;
}

// Owns fd and closes it on every path. It runs on the dispatcher's thread, so clients are served
// one after another and a slow handler delays the next one.
void serve_client(Dispatcher& d, int fd) {
  // Without a limit, a client that connects and sends nothing would hold up the loop, and with it
  // the handling of SIGTERM.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  scm::ControlReply reply;
  DWORD control = 0;
  if (!peer_may_control(fd, d.root)) {
    reply.error = ERROR_ACCESS_DENIED;
    reply.status = snapshot(d);
  } else if (::recv(fd, &control, sizeof control, MSG_WAITALL) != sizeof control) {
    ::close(fd);
    // An incomplete request gets no reply. ControlService then sees the connection close and
    // reports ERROR_SERVICE_NOT_ACTIVE.
    return;
  } else {
    reply = run_control(d, control);
  }
  ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
  ::close(fd);
}

// The service's control socket, listening; -1 with the last error.
int listen_on(const fs::path& root, const std::string& service) {
  auto addr = scm::control_address(root, service);
  if (!addr) return -1;  // 123
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(win32_from_errno(errno));
    return -1;
  }
  ::unlink(addr->path());
  // bind fails on an existing path, hence the unlink before it. The caller already holds the
  // service's lock, so a socket file found there is a leftover and not a live dispatcher's.
  if (::bind(fd, addr->addr(), addr->size()) != 0 || ::listen(fd, 16) != 0) {
    SetLastError(win32_from_errno(errno));
    ::close(fd);
    return -1;
  }
  ::chmod(addr->path(), 0660);
  return fd;
}

// Rebuilds the arguments that service_environment joined with the 0x1f character. For service
// "spool" and "a\x1fb" the result is spool, a, b; with the variable unset or empty it is just
// spool.
std::vector<std::string> start_arguments(const std::string& service) {
  std::vector<std::string> args{service};
  const char* joined = std::getenv("ZARVEL_SCM_ARGS");
  if (joined == nullptr || *joined == '\0') return args;
  std::string all(joined);
  std::size_t start = 0;
  for (std::size_t sep; (sep = all.find('\x1f', start)) != std::string::npos; start = sep + 1)
    args.push_back(all.substr(start, sep - start));
  args.push_back(all.substr(start));
  return args;
}

// RegDeleteKey does not remove a key that has subkeys, so the children go first, depth first.
void delete_key_tree(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  char child[256];
  // Index 0 each time: deleting a child moves the next one into its place, and a rising index
  // would skip keys.
  while (RegEnumKey(key, 0, child, sizeof child) == ERROR_SUCCESS) {
    std::string before(child);
    delete_key_tree(key, before);
    char again[256];
    // The same name in first place again means its deletion failed; going on would loop forever.
    if (RegEnumKey(key, 0, again, sizeof again) == ERROR_SUCCESS && before == again) break;  // cannot delete
  }
  RegCloseKey(key);
  RegDeleteKey(parent, name.c_str());
}

// A service that was deleted while it ran leaves the database once it has stopped.
void remove_if_marked(const std::string& service) {
  HKEY key = nullptr;
  std::string path = scm::service_key_path(service);
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD flag = 0, size = sizeof flag, type = 0;
  LONG rc = RegQueryValueEx(key, "DeleteFlag", nullptr, &type, reinterpret_cast<BYTE*>(&flag), &size);
  RegCloseKey(key);
  // A missing DeleteFlag makes rc an error and leaves the key alone, which is the normal case.
  if (rc == ERROR_SUCCESS && flag != 0) delete_key_tree(HKEY_LOCAL_MACHINE, path);
}

}  // namespace

namespace scm {
// Takes the hive as a parameter so that the manager can delete from a connected machine's registry
// as well.
void delete_service_key(HKEY hklm, const std::string& service) { delete_key_tree(hklm, service_key_path(service)); }
}  // namespace scm

// Turns the calling thread into the control loop and returns TRUE after the loop ends. Resources
// are taken in the order lock, socket, pipe, status file, and each failure path gives back what
// was taken so far.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  const char* service = std::getenv("ZARVEL_SCM_SERVICE");
  if (service == nullptr || *service == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (table == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Trying instead of waiting matters: a blocking lock would hold a second caller until the
  // service has ended.
  std::unique_lock once(g_dispatcher_mutex, std::try_to_lock);
  if (!once.owns_lock() || g_dispatcher != nullptr) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  auto* d = new Dispatcher;  // lives until the process ends: the service's threads may still report
  d->service = service;
  d->root = machine::local_root();
  const char* instance = std::getenv("ZARVEL_SCM_INSTANCE");
  // A program started without the manager has no token to pass on, so it makes its own.
  d->instance = instance && *instance ? instance : scm::new_instance_token();
  std::error_code ec;
  fs::create_directories(d->root / "scm", ec);

  // The lock stays held until the process ends, so callers can tell a live service from a dead one.
  int lock_fd = ::open(scm::service_file(d->root, d->service, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  // process_alive probes this lock. The kernel drops it when the process ends, even after a crash,
  // so no stale marker can remain.
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (lock_fd >= 0) ::close(lock_fd);
    delete d;
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  fs::path control_path = scm::service_file(d->root, d->service, ".ctl");
  int listener = listen_on(d->root, d->service);
  if (listener < 0 || ::pipe2(d->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DWORD error = GetLastError();
    if (listener >= 0) ::close(listener);
    ::close(lock_fd);
    delete d;
    SetLastError(error ? error : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  d->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d->status.dwCurrentState = SERVICE_START_PENDING;
  // Empties the history of the previous run; write_status_file only appends.
  std::ofstream(scm::service_file(d->root, d->service, ".history"), std::ios::trunc);
  // This must follow the listening socket: StartService returns as soon as it reads the new token,
  // and its caller may send a control at once.
  if (DWORD error = scm::write_status_file(d->root, d->service, d->instance, d->status)) {
    // Nobody could see the service's status: it cannot run under the manager.
    ::close(listener);
    ::close(d->wake[0]);
    ::close(d->wake[1]);
    ::close(lock_fd);
    delete d;
    SetLastError(error);
    return FALSE;
  }
  // Set before the service thread starts, since registering a handler and reporting status both
  // need it. Until here no other thread knows d, which is why the error paths may delete it.
  g_dispatcher = d;

  // SIGTERM is a STOP. The process's one termination handler writes to the wake pipe, so a
  // message box that waits for the signal too does not take it away.
  termination::subscribe(d->wake[1], 'T', termination::kTerminate);

  LPSERVICE_MAIN_FUNCTION service_main = table[0].lpServiceProc;
  std::thread([d, service_main] {
    // Static, so that argument pointers kept by the service stay valid after its main function
    // returns.
    static std::vector<std::string> args = start_arguments(d->service);
    static std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    service_main(static_cast<DWORD>(args.size()), argv.data());
    {
      std::lock_guard lock(d->mutex);
      d->main_returned = true;
    }
    wake('M');
  }).detach();

  bool stop_requested = false;  // SIGTERM before the service accepts STOP waits for it
  for (;;) {
    {
      std::lock_guard lock(d->mutex);
      if (d->stopped) break;
      // A service that returned from its main function without a handler can never be controlled.
      if (d->main_returned && d->handler == nullptr) break;
    }
    if (stop_requested && accepts(snapshot(*d), SERVICE_CONTROL_STOP)) {
      // Cleared first, so one SIGTERM runs the handler once even if the service takes long to
      // stop.
      stop_requested = false;
      run_control(*d, SERVICE_CONTROL_STOP);
      continue;
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
    // With a stop waiting, the loop looks every 50 ms whether the service accepts it by now;
    // otherwise it sleeps until a client or a wake byte arrives.
    int n = ::poll(fds, 2, stop_requested ? 50 : -1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char reasons[64];
      ssize_t got;
      // Empties the pipe in one go, ending when the non-blocking read finds nothing. Several 'T'
      // bytes merge into one stop request.
      while ((got = ::read(d->wake[0], reasons, sizeof reasons)) > 0)
        for (ssize_t i = 0; i < got; ++i)
          if (reasons[i] == 'T') stop_requested = true;
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve_client(*d, client);
    }
  }
  ::close(listener);
  ::unlink(control_path.c_str());
  remove_if_marked(d->service);
  return TRUE;
}

// Works only once the dispatcher is running. The name is compared without regard to case.
// Registering again replaces the handler but returns the same handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* service_name, LPHANDLER_FUNCTION handler) {
  Dispatcher* d = g_dispatcher;
  if (d == nullptr) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (service_name == nullptr || !names::iequals(service_name, d->service)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(d->mutex);
  d->handler = handler;
  if (d->status_handle == nullptr) d->status_handle = handle_insert(std::make_shared<StatusHandle>());
  return d->status_handle;
}

// Checks the handle, then the state, and only then touches the file and the shared status, so a
// rejected report changes neither.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  Dispatcher* d = g_dispatcher;
  if (d == nullptr || handle == nullptr || handle != d->status_handle || !handle_get<StatusHandle>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  DWORD injected = 0;
  if (scm::take_injected_status_failure(&injected)) {
    SetLastError(injected);
    return FALSE;
  }
  {
    // Held across the file write as well: two threads reporting at once would otherwise share one
    // temporary file, and the file and d->status could end up with different reports.
    std::lock_guard lock(d->mutex);
    if (d->stopped) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return FALSE;
    }
    // The status the manager shows is the file's: a report that cannot be written failed.
    if (DWORD error = scm::write_status_file(d->root, d->service, d->instance, *status)) {
      SetLastError(error);
      return FALSE;
    }
    d->status = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) d->stopped = true;
  }
  // Sent after the lock is released, so the loop can take it straight away. Without this byte a
  // STOPPED report could leave poll asleep.
  wake('S');
  return TRUE;
}

}  // namespace plat
