// Child processes: CreateProcess with a command line split the way Windows programs split theirs,
// a process handle that WaitForSingleObject waits on (on the injectable clock), its exit code and
// its end. Programs are started with posix_spawn, never through a shell.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "plat/handles.h"
#include "plat/types.h"

namespace plat {

// Creation flags. Other bits are accepted and ignored (priority classes and the like).
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;

// Startup information: only the show-window request is read.
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;

struct STARTUPINFO {
  DWORD cb = sizeof(STARTUPINFO);
  DWORD dwFlags = 0;
  WORD wShowWindow = SW_SHOWNORMAL;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// The calling process's own startup information (what a child would be given by default).
void GetStartupInfo(STARTUPINFO* info);

// Starts a program. `application` NULL: the program is the command line's first token (in
// quotes when it holds blanks); without a directory part it is looked for in the calling
// program's directory, then the current directory, then PATH, ignoring case, also without a
// trailing ".exe". The rest of the command line becomes the child's arguments by Windows rules
// (blanks separate, quotes group, backslashes escape only quotes). The child gets the caller's
// environment (or `environment`: "NAME=value\0...\0\0"), starts in `current_directory` (NULL:
// the caller's) and inherits no descriptor beyond standard input, output and error, whatever
// `inherit_handles` says (handles of this layer are not descriptors a child could use).
// CREATE_NEW_CONSOLE: the child runs in a session of its own with standard input from /dev/null;
// its output still goes to the caller's, unless the startup information hides its window
// (STARTF_USESHOWWINDOW with SW_HIDE): then nobody sees it and it goes to /dev/null.
// The thread handle is waitable and is signalled when the process ends.
// Failure: FALSE with 87 (empty command line, missing `info`), 2 (program not found),
// 5 (not executable), 193 (not a program) or 267 (no such current directory).
BOOL CreateProcess(const char* application, char* command_line, SECURITY_ATTRIBUTES* process_attributes,
                   SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                   const char* environment, const char* current_directory, STARTUPINFO* startup,
                   PROCESS_INFORMATION* info);

// STILL_ACTIVE (259) while the process runs; then its exit code, the code TerminateProcess gave,
// or 128 + the signal that ended it otherwise. A process handle only (else FALSE with 6).
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);

// Ends the process (SIGKILL) with `exit_code` as its exit code; a process that has ended already
// keeps its own. The caller waits for the end as usual.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

DWORD GetProcessId(HANDLE process);

namespace process {
// Splits a command line into the program token and its arguments, by the rules above.
std::vector<std::string> split_command_line(const std::string& command_line);
// One argument written so that split_command_line gives it back unchanged (quoted when it is
// empty or holds blanks or quotes).
std::string quote_argument(const std::string& argument);
// Arguments joined into a command line, each quoted as needed.
std::string join_command_line(const std::vector<std::string>& arguments);
// The directories PATH names, in order (empty entries left out).
std::vector<std::filesystem::path> path_directories();
}  // namespace process

}  // namespace plat
