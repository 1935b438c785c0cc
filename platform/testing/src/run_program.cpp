/*
 * Runs a command line within a time limit and returns its exit code, or -1 when it did not start,
 * ran over the limit or left no known code.
 */
#include "plat/testing/run_program.h"

#include "plat/process.h"
#include "plat/sync.h"

namespace plat::testkit {

int run_program(const std::string& command_line, DWORD limit_ms, bool quiet) {
  // CreateProcess takes a writable command line, hence the copy.
  std::string line = command_line;
  STARTUPINFO startup;
  GetStartupInfo(&startup);
  if (quiet) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info;
  if (!CreateProcess(nullptr, line.data(), nullptr, nullptr, FALSE, quiet ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr,
                     &startup, &info))
    return -1;
  const bool ended = WaitForSingleObject(info.hProcess, limit_ms) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(info.hProcess, 0);
    // Termination may finish after the call returns, so wait for it, but at most five seconds.
    WaitForSingleObject(info.hProcess, 5000);
  }
  DWORD code = 0;
  const bool known = GetExitCodeProcess(info.hProcess, &code) && code != STILL_ACTIVE;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return ended && known ? static_cast<int>(code) : -1;
}

}  // namespace plat::testkit
