/*
 * Runs one child from start to end and reports it as a ChildRun. A child whose wait or exit-code
 * query fails is ended first, and both of its handles are closed on each path on which it was
 * started.
 */
#include "zrv/child_program.h"

#include "plat/errors.h"
#include "plat/process.h"
#include "plat/sync.h"

namespace zrv {
using namespace plat;

namespace {
// How long a child that was ended may take to go (it is killed, so this is only tidiness).
constexpr DWORD kEndWaitMs = 5000;
}  // namespace

ChildRun RunChildProgram(std::string command_line, DWORD timeout_ms, bool hidden) {
  STARTUPINFO startup;
  GetStartupInfo(&startup);
  if (hidden) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION child;
  ChildRun run;
  // CreateProcess may write to its command line, so it gets the buffer of this function's own
  // copy.
  if (!CreateProcess(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                     &startup, &child)) {
    run.outcome = ChildRun::not_started;
    run.error = GetLastError();
    return run;
  }
  const DWORD waited = WaitForSingleObject(child.hProcess, timeout_ms);
  if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &run.exit_code)) {
    run.outcome = ChildRun::finished;
  } else {
    run.outcome = waited == WAIT_TIMEOUT ? ChildRun::timed_out : ChildRun::wait_failed;
    // Read before TerminateProcess can replace the last error; a timeout sets none.
    run.error = waited == WAIT_TIMEOUT ? 0 : GetLastError();
    TerminateProcess(child.hProcess, ERROR_SEM_TIMEOUT);
    WaitForSingleObject(child.hProcess, kEndWaitMs);
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return run;
}

}  // namespace zrv
