#include "pipe_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>


namespace pipetest {

Peer::Peer(const std::vector<std::string>& args, int uid) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<char*> argv;
  std::string program = PIPE_PEER;
  argv.push_back(program.data());
  std::vector<std::string> copy(args);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

Peer::~Peer() {
  if (pid_ > 0) finish(2);
}

std::string Peer::line(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

int Peer::finish(int seconds) {
  if (pid_ <= 0) return -1;
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  int result = plat::testkit::wait_child(pid_, std::chrono::seconds(seconds));
  pid_ = -1;
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
  return result;
}

void Peer::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  finish(10);
}

DWORD read_message(HANDLE pipe, std::string& out, DWORD buffer_size) {
  out.assign(buffer_size, '\0');
  DWORD got = 0;
  BOOL ok = plat::ReadFile(pipe, out.data(), buffer_size, &got, nullptr);
  out.resize(got);
  return ok ? 0 : plat::GetLastError();
}

}  // namespace pipetest
