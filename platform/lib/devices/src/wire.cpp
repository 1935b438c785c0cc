// Socket paths and addresses of the device protocol.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat/device_protocol.h"
#include "plat/names.h"
#include "plat/unix_address.h"

namespace plat::devices::wire {

std::filesystem::path socket_path(const std::filesystem::path& root, std::string_view name) {
  return root / "dev" / names::file_name_for(name, true);
}

namespace {

// Runs `call` with an address for `path`; -1 with errno when there is none.
template <class Call>
int with_address(const std::filesystem::path& path, Call call) {
  UnixAddress address(path);
  if (!address.valid()) return -1;
  return call(address.addr(), address.size());
}

int make_socket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

}  // namespace

int connect_socket(const std::filesystem::path& path) {
  int fd = make_socket();
  if (fd < 0) return -1;
  if (with_address(path, [&](const sockaddr* a, socklen_t n) { return ::connect(fd, a, n); }) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int listen_socket(const std::filesystem::path& path) {
  int fd = make_socket();
  if (fd < 0) return -1;
  // A socket file left by a server that died is taken over; a live server keeps its name.
  int probe = connect_socket(path);
  if (probe >= 0) {
    ::close(probe);
    ::close(fd);
    errno = EADDRINUSE;
    return -1;
  }
  ::unlink(path.c_str());
  if (with_address(path, [&](const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); }) != 0 ||
      ::listen(fd, 64) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace plat::devices::wire
