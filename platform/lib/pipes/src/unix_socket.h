// Small helpers over AF_UNIX stream sockets for the pipe ends and the listener.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>

#include "plat/types.h"
#include "plat/unix_address.h"

namespace plat::pipes::detail {

using steady = std::chrono::steady_clock;

// poll(2) for one or two descriptors until `deadline`; returns revents of each (0 on time-out).
struct Ready {
  short first = 0;
  short second = 0;
  bool timed_out = false;
};
Ready wait_ready(int first, short first_events, int second, short second_events, steady::time_point deadline);

// Milliseconds for poll(2) until `deadline` (at most one minute at a time, -1 never).
int poll_timeout(steady::time_point deadline);

// Sends all bytes (MSG_NOSIGNAL, retried on EINTR and short writes); errno on failure.
bool send_all(int fd, const void* data, std::size_t size);

// Sends `size` bytes as one message with the descriptor `passed` (SCM_RIGHTS), as the listener
// answers a granted connection. `flags` are added to MSG_NOSIGNAL. The bytes sent, or -1.
ssize_t send_with_descriptor(int fd, const void* data, std::size_t size, int passed, int flags);
// Receives `size` bytes (waiting for all, retried on EINTR) and the descriptor that came with
// them in *passed (-1 when none; one at most is taken). The bytes received, or -1.
ssize_t receive_with_descriptor(int fd, void* data, std::size_t size, int* passed);

}  // namespace plat::pipes::detail
