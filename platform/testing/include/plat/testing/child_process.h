// Test support: a helper program run as a child process that a test scripts through its stdin
// and reads line by line from its stdout. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::testkit {

class ChildProcess {
 public:
  // Runs `program` with `args`. With `as_user` the child first drops to that user id (as user
  // and group, without supplementary groups; needs root); when it cannot, it exits with 126.
  ChildProcess(const std::string& program, std::vector<std::string> args,
               std::optional<uid_t> as_user = std::nullopt);
  // Closes the child's stdin and waits for it at most 5 s (then kills it).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child printed, or "" when none came within `limit` or its output ended.
  std::string line(std::chrono::milliseconds limit);
  void send(std::string_view text);
  void close_input();
  // SIGKILL, the way a crash would end it; the child is reaped by wait or finish.
  void kill();
  // Waits for the child to end, at most `limit`. Returns wait_child's result.
  int wait(std::chrono::milliseconds limit);
  // Closes the child's stdin, then waits as `wait` does.
  int finish(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

}  // namespace plat::testkit
