// Child programs of the installers: a command line run in a console of its own (hidden on
// request), waited for at most a given time. A child still running when its wait ends is ended,
// so it cannot go on changing files or the registry after its caller has gone on.
#pragma once
#include <string>

#include "plat/types.h"

namespace zrv {

struct ChildRun {
  enum Outcome { finished, not_started, wait_failed, timed_out } outcome = finished;
  DWORD exit_code = 0;  // finished: the child's exit code
  DWORD error = 0;      // not_started: why (2 program not found, ...); wait_failed: the wait's error
};

ChildRun RunChildProgram(std::string command_line, DWORD timeout_ms, bool hidden);

}  // namespace zrv
