// Socket paths and addresses of the device protocol.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat/device_protocol.h"
#include "plat/names.h"

namespace plat::devices::wire {

std::filesystem::path socket_path(const std::filesystem::path& root, std::string_view name) {
  return root / "dev" / names::file_name_for(name, true);
}

namespace {

// Runs `call` with an address for `path`. A path too long for sun_path is reached as
// /proc/self/fd/<dir>/<name> through a descriptor of its directory.
template <class Call>
int with_address(const std::filesystem::path& path, Call call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  int dir = -1;
  if (text.size() >= sizeof(address.sun_path)) {
    dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    text = "/proc/self/fd/" + std::to_string(dir) + "/" + path.filename().string();
    if (text.size() >= sizeof(address.sun_path)) {
      ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int result = call(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(sizeof(address)));
  if (dir >= 0) {
    int saved = errno;
    ::close(dir);
    errno = saved;
  }
  return result;
}

int make_socket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

}  // namespace

int connect_socket(const std::filesystem::path& path) {
  int fd = make_socket();
  if (fd < 0) return -1;
  if (with_address(path, [&](sockaddr* a, socklen_t n) { return ::connect(fd, a, n); }) != 0) {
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
  if (with_address(path, [&](sockaddr* a, socklen_t n) { return ::bind(fd, a, n); }) != 0 ||
      ::listen(fd, 64) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace plat::devices::wire
