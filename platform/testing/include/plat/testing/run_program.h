// Test support: runs a command line the way the system starts its child programs (CreateProcess,
// no shell) and waits for it, bounded.
#pragma once
#include <string>

#include "plat/types.h"

namespace plat::testkit {

// Starts `command_line` (its output discarded when `quiet`) and waits at most `limit_ms` of clock
// time; a child still running then is ended. Its exit code, or -1 when it could not start or had
// to be ended.
int run_program(const std::string& command_line, DWORD limit_ms = 40000, bool quiet = false);

}  // namespace plat::testkit
