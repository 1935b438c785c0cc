/*
 * Lets a thread block for a new connection, or for data on a descriptor, while another call can
 * end that wait. Both kinds of wait poll their descriptor together with the read end of one pipe.
 * stop() writes a byte that no code here reads back, so the pipe stays readable and later waits
 * end as well.
 */
#include "sim/socket_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "plat/device_protocol.h"

namespace sim {

namespace {

enum class Ready { fd, stopped };

// Waits for `fd` or the stop pipe; the stop pipe wins when both are ready.
Ready wait_either(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A signal only restarts the wait, but another poll() failure counts as a stop, so callers end
    // instead of looping.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Ready::stopped;
    }
    if (fds[1].revents) return Ready::stopped;
    if (fds[0].revents) return Ready::fd;
  }
}

}  // namespace

SocketListener::SocketListener(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  listen_fd_ = plat::devices::wire::listen_socket(path_);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "serve " + path_.string());
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    // close() may overwrite errno, so the pipe error is kept first.
    int saved = errno;
    ::close(listen_fd_);
    throw std::system_error(saved, std::generic_category(), "pipe");
  }
}

SocketListener::~SocketListener() {
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void SocketListener::stop() {
  char stop = 1;
  (void)!::write(stop_[1], &stop, 1);
}

int SocketListener::accept() {
  for (;;) {
    if (wait_either(listen_fd_, stop_[0]) == Ready::stopped) return -1;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
}

bool SocketListener::wait_readable(int fd) { return wait_either(fd, stop_[0]) == Ready::fd; }

}  // namespace sim
