/*
 * Turns steady-clock deadlines into poll timeouts and moves bytes over stream sockets, with or
 * without a descriptor attached. The calls are restarted when a signal interrupts them, and sends
 * report a vanished peer as an error instead of raising SIGPIPE.
 */
#include "unix_socket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat::pipes::detail {

int poll_timeout(steady::time_point deadline) {
  if (deadline == steady::time_point::max()) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make wait_ready spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

Ready wait_ready(int first, short first_events, int second, short second_events, steady::time_point deadline) {
  pollfd fds[2] = {{first, first_events, 0}, {second, second_events, 0}};
  nfds_t count = second >= 0 ? 2 : 1;
  for (;;) {
    int timeout = poll_timeout(deadline);
    int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed poll is reported as an error on the first descriptor, not as a time-out.
      return {POLLERR, 0, false};
    }
    if (n > 0) return {fds[0].revents, count == 2 ? fds[1].revents : short(0), false};
    // With 90 s left, poll returns after its 60 s cap; the deadline is still ahead, so the loop
    // waits again for the remaining 30 s.
    if (timeout >= 0 && steady::now() >= deadline) return {0, 0, true};
  }
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the data may already be sent, and the caller isn't told how much.
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t send_with_descriptor(int fd, const void* data, std::size_t size, int passed, int flags) {
  iovec part{const_cast<void*>(data), size};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  // The receiver gets its own duplicate; `passed` stays open here and remains the caller's to
  // close.
  std::memcpy(CMSG_DATA(cm), &passed, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t receive_with_descriptor(int fd, void* data, std::size_t size, int* passed) {
  *passed = -1;
  iovec part{data, size};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  // A descriptor may arrive even when fewer bytes than asked for did, so the caller owns *passed
  // whenever it isn't -1.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) std::memcpy(passed, CMSG_DATA(cm), sizeof(int));
  }
  return n;
}

}  // namespace plat::pipes::detail
