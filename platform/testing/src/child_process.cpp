/*
 * Runs a program as a child whose standard input and output are two pipes, so that a test can talk
 * to it line by line. The constructor forks and keeps the write end of one pipe and the read end
 * of the other; send() writes to the first, and line() takes text from the second through a buffer
 * that lives between calls. finish() closes the input first, so a child that reads to end of file
 * can leave, and then waits within a limit. The destructor goes the same way.
 */
#include "plat/testing/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "plat/testing/temp_machine.h"

namespace plat::testkit {

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           std::optional<uid_t> as_user) {
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the new program; a child holding the write end
  // of its own input would see no end of file. The dup2 copies on 0 and 1 do not carry the flag
  // and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::string path = program;
  std::vector<char*> argv{path.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The user id goes last, since after setuid the process may no longer change its groups. 126
    // marks a failed switch, 127 a failed exec.
    if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  to_child_ = in[1];
  from_child_ = out[0];
}

ChildProcess::~ChildProcess() {
  finish(std::chrono::seconds(5));
  if (from_child_ >= 0) ::close(from_child_);
}

// An empty result can mean an empty line, a timeout or the end of the output.
std::string ChildProcess::line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::send(std::string_view text) {
  if (to_child_ < 0) return;
  // A child that has ended (or crashed) no longer reads its input. Writing to it must leave the
  // test to find that out, not end the whole test process with SIGPIPE: the signal is blocked
  // for the write, and the one the write raised is taken back.
  sigset_t pipe_signal, saved_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours and has to stay pending.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (broken && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

void ChildProcess::close_input() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const int code = wait_child(pid_, limit);
  // The pid may be reused once reaped, so it is forgotten: kill() then does nothing and a second
  // wait() returns -1.
  pid_ = -1;
  return code;
}

int ChildProcess::finish(std::chrono::milliseconds limit) {
  close_input();
  return wait(limit);
}

}  // namespace plat::testkit
