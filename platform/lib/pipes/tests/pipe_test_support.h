// A temporary net with one local machine, and a child process (tests/pipe_peer) to talk to.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/pipes.h"
#include "plat/testing/child_process.h"
#include "plat/testing/temp_machine.h"

namespace pipetest {

// Unprivileged peers must be able to reach the sockets, so the net is open to others.
class TempNet : public ::testing::Test {
 protected:
  plat::testkit::TempNet temp_{"LOCAL1", {}, {.reachable_by_others = true}};
  const std::filesystem::path net_ = temp_.net();
  const std::filesystem::path root_ = temp_.root();
};

// A running tests/pipe_peer: its stdout is read line by line, closing its stdin ends it.
class Peer : public plat::testkit::ChildProcess {
 public:
  // uid >= 0: the child drops to that uid/gid before it starts the helper (needs root).
  explicit Peer(const std::vector<std::string>& args, int uid = -1);
  // The next line the child printed, within `seconds`; "" on time-out or end.
  std::string line(int seconds = 10) { return ChildProcess::line(std::chrono::seconds(seconds)); }
  // Closes the child's stdin and returns its exit status (-1 if it had to be killed, 128 + the
  // signal that ended it).
  int finish(int seconds = 10) { return ChildProcess::finish(std::chrono::seconds(seconds)); }
  // Ends the child at once (SIGKILL), the way a crash would, and reaps it.
  void kill() {
    ChildProcess::kill();
    finish(10);
  }
};

// Reads one message on a handle in message mode; returns the status and fills `out`.
DWORD read_message(HANDLE pipe, std::string& out, DWORD buffer_size = 4096);

}  // namespace pipetest
