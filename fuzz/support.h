// What the fuzz targets share: bounded waits that the fuzzer's timer signal does not cut short,
// the split of an input into length-prefixed parts, a loopback listener, counts of open
// descriptors and of threads, the leak check's view of the pipes' listener threads. Included
// once per target.
#pragma once
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/net.h"
#include "plat/pipes.h"

// A served pipe's listener thread lives on after its last instance until the name retires, so
// one may be at work when a leak check runs (between inputs, or at process end); the poll list
// it holds would be reported as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:ServedPipe::listen_loop\n"; }

namespace fuzzing {

// Whether `fd` has something to read (or its end) within `ms`; an interrupted wait goes on for
// the rest of the time.
inline bool Readable(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

// The input as parts, each [length, 2 bytes little-endian][bytes]; the last takes what is left.
inline std::vector<std::vector<std::uint8_t>> Parts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::size_t at = 0; at < size;) {
    std::size_t length = data[at];
    if (at + 1 < size) length |= static_cast<std::size_t>(data[at + 1]) << 8;
    at += 2;
    length = std::min(length, size > at ? size - at : 0);
    parts.emplace_back(data + at, data + at + length);
    at += length;
  }
  return parts;
}

// Waits (bounded) for a free instance of a pipe whose server makes the next instance only
// after it took the last; the name is missing until the first.
inline void WaitForInstance(const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!plat::WaitNamedPipe(name, 10000)) {
    if (plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND || std::chrono::steady_clock::now() > deadline)
      std::abort();  // the next instance never came
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A listening TCP socket on a free loopback port.
struct LoopbackListener {
  plat::SOCKET socket = plat::INVALID_SOCKET;
  WORD port = 0;

  LoopbackListener() {
    plat::WSADATA data;
    plat::WSAStartup(plat::MAKEWORD(1, 1), &data);
    socket = plat::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    if (plat::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || plat::listen(socket, 5) != 0 ||
        plat::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      std::abort();
    port = ntohs(a.sin_port);
  }
};

// Objects still alive on other threads (a simulator's handle sessions): an input ends only once
// they are gone, so that the leak check never meets one being torn down.
class LiveCount {
 public:
  void add(int n) {
    std::lock_guard lock(mutex_);
    live_ += n;
    changed_.notify_all();
  }
  bool wait_none() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
};

// The process's threads.
inline int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits (bounded) until no more than `most` threads are left: a server's connection thread frees
// what it holds only after the session that a LiveCount follows has gone, and the leak check
// must not meet it half done.
inline bool WaitForThreadsAtMost(int most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Threads() > most) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace fuzzing
