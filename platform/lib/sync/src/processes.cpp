// Child processes. posix_spawn starts the program (never a shell); one reaper thread per child
// waits for its end, keeps the exit code and signals the process object, so WaitForSingleObject
// on a process is an ordinary wait on a wake word, on the injectable clock.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "objects.h"
#include "plat/modules.h"
#include "plat/names.h"
#include "plat/process.h"
#include "plat/profile.h"
#include "plat/sync.h"

// Finds the file behind a program name, splits and quotes command lines, starts the child and
// follows it to its end. CreateProcess gathers arguments, environment and spawn settings, spawns,
// then shares one ProcessState between a detached reaper thread and the two handles it returns.
// The reaper stores the exit code, sets the done word and wakes the waiters; waits and
// GetExitCodeProcess read those fields. TerminateProcess records its code and sends the kill, but
// leaves publishing the result to the reaper.
extern char** environ;

namespace plat {
namespace sync {
namespace {

namespace fs = std::filesystem;

// Held by shared_ptr in the reaper and in both handle objects, so it lives on when the handles are
// closed before the child ends. The pid is written by the spawn before the reaper starts and stays
// fixed, so it is read without the mutex.
struct ProcessState {
  pid_t pid = 0;
  Word done{0};  // 1 once the child has ended and been reaped
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::mutex mutex;          // orders a kill against the reaping
  bool terminated = false;   // under mutex
  DWORD terminate_code = 0;  // under mutex
};

// The process handle and the thread handle both wait on the same state.
class ProcessObject final : public Waitable {
 public:
  ProcessObject(std::shared_ptr<ProcessState> state, bool is_thread) : state_(std::move(state)), is_thread_(is_thread) {}
  const std::shared_ptr<ProcessState>& state() const { return state_; }
  bool is_thread() const { return is_thread_; }
  // Consumes nothing: done stays 1 once set, so any number of waits on either handle succeed. The
  // mark is ignored.
  Take try_take(std::uint32_t) override {
    return state_->done.load(std::memory_order_acquire) ? Take::acquired : Take::none;
  }
  bool ready(std::uint32_t) const override { return state_->done.load(std::memory_order_acquire) != 0; }
  Word* wake_word() override { return &state_->done; }

 private:
  std::shared_ptr<ProcessState> state_;
  bool is_thread_;
};

// The thread handle shares the same state but is refused here, so exit code, kill and pid are
// reachable through the process handle only.
std::shared_ptr<ProcessState> process_of(HANDLE handle) {
  auto object = handle_get<ProcessObject>(handle);
  if (!object || object->is_thread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object->state();
}

// Waits for the end without reaping first, so that the pid stays the child's (a zombie) until
// the state says it has ended: TerminateProcess, under the same lock, never kills a reused pid.
void reap(std::shared_ptr<ProcessState> state) {
  siginfo_t ended{};
  // A signal can interrupt the wait, so EINTR starts it again. The mutex is not held yet: this
  // lasts as long as the child runs and would block TerminateProcess all that time.
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // A TerminateProcess call has either finished before this point, so its code is visible below,
  // or it gets the lock later and finds done set.
  std::lock_guard lock(state->mutex);
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  DWORD code = 1;  // reaped elsewhere (SIGCHLD ignored): the code is lost
  if (done == state->pid) {
    if (WIFEXITED(status)) {
      code = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // The requested code counts only if SIGKILL really ended the child after a TerminateProcess.
      // Other signals give 128 plus their number: SIGSEGV (11) gives 139, and a SIGKILL from
      // elsewhere (9) gives 137.
      code = WTERMSIG(status) == SIGKILL && state->terminated ? state->terminate_code
                                                               : 128 + static_cast<DWORD>(WTERMSIG(status));
    }
  }
  // The code must be stored before done: whoever sees done as 1 then reads the final code and not
  // STILL_ACTIVE.
  state->exit_code.store(code, std::memory_order_release);
  state->done.store(1, std::memory_order_release);
  wake_all(&state->done, Scope::process);
}

// Ignores case. The size must exceed 4, so a bare ".exe" does not count and stripping the suffix
// never leaves an empty name.
bool ends_with_exe(const std::string& name) {
  return name.size() > 4 && names::iequals(std::string_view(name).substr(name.size() - 4), ".exe");
}

// The order is the search priority: the directory of the running program, the current directory,
// then the entries of PATH.
std::vector<fs::path> search_directories() {
  std::vector<fs::path> dirs;
  char self[MAX_PATH + 1];
  if (GetModuleFileName(nullptr, self, sizeof self) > 0) dirs.push_back(fs::path(self).parent_path());
  std::error_code ec;
  dirs.push_back(fs::current_path(ec));
  for (fs::path& dir : process::path_directories()) dirs.push_back(std::move(dir));
  return dirs;
}

// The file the program token names; empty when there is none.
fs::path find_program(std::string token) {
  std::replace(token.begin(), token.end(), '\\', '/');
  std::vector<std::string> names{token};
  // The name as written is tried first, then without its suffix: "tool.exe" also finds a file
  // called "tool".
  if (ends_with_exe(token)) names.push_back(token.substr(0, token.size() - 4));
  std::error_code ec;
  // A token with a slash is a path and is never searched for in the directories.
  if (token.find('/') != std::string::npos) {
    for (const std::string& name : names)
      if (auto found = profile::resolve(name)) return fs::absolute(*found, ec);
    return {};
  }
  // Both spellings are tried in one directory before the next, so "tool" in an earlier directory
  // wins over "tool.exe" in a later one.
  for (const fs::path& dir : search_directories())
    for (const std::string& name : names)
      if (auto found = profile::resolve((dir / name).string())) return fs::absolute(*found, ec);
  return {};
}

// Takes the error number that posix_spawn returns; errno is not consulted.
DWORD spawn_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case EISDIR:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A null block copies this process's environment. Otherwise the block is a run of null-terminated
// strings closed by an empty one, so a block that starts with a null byte gives the child no
// variables.
std::vector<std::string> environment_strings(const char* block) {
  std::vector<std::string> out;
  if (block == nullptr) {
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
  }
  for (const char* p = block; *p; p += out.back().size() + 1) out.emplace_back(p);
  return out;
}

}  // namespace
}  // namespace sync

namespace process {

// The first token follows simpler rules than the rest. A blank line gives an empty list.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < line.size() && blank(i)) ++i;
  if (i == line.size()) return out;
  // The program token: quotes group, nothing escapes.
  std::string program;
  if (line[i] == '"') {
    // Without a closing quote the program is the rest of the line. Text directly after the closing
    // quote still belongs to it: "a b"c gives a bc.
    std::size_t close = line.find('"', i + 1);
    program = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
    i = close == std::string::npos ? line.size() : close + 1;
  }
  while (i < line.size() && !blank(i)) program += line[i++];
  out.push_back(program);
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      // Backslashes are special only before a quote, so the run is counted first. An even run
      // gives half as many and the quote opens or closes; an odd run also makes the quote literal.
      // Three backslashes and a quote give one backslash and a quote character.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is one quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, '\\');
        // A blank outside quotes is left for the loop condition, so a backslash before a space
        // does not join two arguments.
        if (i < line.size() && (quoted || !blank(i))) arg += line[i++];
      }
    }
    // Pushed even when empty, so a pair of quotes on its own passes an empty argument.
    out.push_back(std::move(arg));
  }
}

// Inverse of the argument rules in split_command_line. An empty argument becomes a pair of quotes,
// as it would otherwise vanish from the line.
std::string quote_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more escapes the quote: one
    // backslash and a quote become three backslashes and a quote. Before other characters they
    // stay as they are.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

std::vector<std::filesystem::path> path_directories() {
  std::vector<std::filesystem::path> dirs;
  const char* path = std::getenv("PATH");
  const std::string all = path ? path : "";
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // Empty entries are skipped: "/bin::/usr/bin" gives two directories.
    if (end > start) dirs.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) {
    if (!out.empty()) out += ' ';
    out += quote_argument(a);
  }
  return out;
}

}  // namespace process

void GetStartupInfo(STARTUPINFO* info) {
  if (info) *info = STARTUPINFO{};
}

BOOL CreateProcess(const char* application, char* command_line, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                   BOOL /*inherit_handles*/, DWORD creation_flags, const char* environment,
                   const char* current_directory, STARTUPINFO* startup, PROCESS_INFORMATION* info) {
  using namespace sync;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> args = process::split_command_line(command_line ? command_line : "");
  // The application, when given, selects the file, while the child's arguments still come from the
  // command line.
  std::string program_token = application ? application : (args.empty() ? "" : args[0]);
  if (program_token.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (args.empty()) args.push_back(program_token);
  fs::path program = find_program(program_token);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::error_code ec;
  // Checked before the spawn so that a bad directory has its own error instead of looking like a
  // missing program.
  if (current_directory && !fs::is_directory(current_directory, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }

  const bool new_console = (creation_flags & CREATE_NEW_CONSOLE) != 0;
  const bool hidden = startup && (startup->dwFlags & STARTF_USESHOWWINDOW) && startup->wShowWindow == SW_HIDE;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty mask, whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new console becomes a new session with empty input. Output is discarded only if the window
  // is also hidden; otherwise the child keeps this process's output.
  if (new_console) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (hidden) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  posix_spawnattr_setflags(&attributes, flags);
  // File actions run in the order they were added. Descriptors from 3 up are closed in the child
  // whatever inherit_handles says.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (current_directory) posix_spawn_file_actions_addchdir_np(&actions, current_directory);

  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn returns;
  // the same holds for env.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_strings(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto state = std::make_shared<ProcessState>();
  const int rc = ::posix_spawn(&state->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    SetLastError(spawn_error(rc));
    return FALSE;
  }
  // Started only after a successful spawn, when the pid is set. The thread owns a reference to the
  // state, so nobody needs to join it.
  std::thread(reap, state).detach();
  info->hProcess = handle_insert(std::make_shared<ProcessObject>(state, false));
  info->hThread = handle_insert(std::make_shared<ProcessObject>(state, true));
  info->dwProcessId = info->dwThreadId = static_cast<DWORD>(state->pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  auto state = sync::process_of(process);
  if (!state) return FALSE;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exit_code = state->exit_code.load(std::memory_order_acquire);
  return TRUE;
}

// Returns without waiting for the end, so the exit code may still read STILL_ACTIVE; wait on the
// handle first. A second call before the reaping replaces the code.
BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  auto state = sync::process_of(process);
  if (!state) return FALSE;
  std::lock_guard lock(state->mutex);
  if (state->done.load(std::memory_order_acquire)) return TRUE;  // ended already: keeps its code
  state->terminated = true;
  state->terminate_code = exit_code;
  ::kill(state->pid, SIGKILL);  // not reaped yet (the reaper reaps under the lock), so still ours
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto state = sync::process_of(process);
  return state ? static_cast<DWORD>(state->pid) : 0;
}

}  // namespace plat
