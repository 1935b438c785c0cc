#include "unix_socket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat::pipes::detail {

int poll_timeout(steady::time_point deadline) {
  if (deadline == steady::time_point::max()) return -1;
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
      return {POLLERR, 0, false};
    }
    if (n > 0) return {fds[0].revents, count == 2 ? fds[1].revents : short(0), false};
    if (timeout >= 0 && steady::now() >= deadline) return {0, 0, true};
  }
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace plat::pipes::detail
