/*
 * Fills in a Unix socket address, going through an open directory descriptor when the path is too
 * long, so the address works only while its object lives.
 */
#include "plat/unix_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat {

UnixAddress::UnixAddress(const std::filesystem::path& path) {
  addr_.sun_family = AF_UNIX;
  std::string text = path.string();
  // Equal length is already too long, because the terminating NUL needs a byte.
  if (text.size() >= sizeof addr_.sun_path) {
    dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return;
    text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
    if (text.size() >= sizeof addr_.sun_path) {
      errno = ENAMETOOLONG;
      return;
    }
  }
  std::memcpy(addr_.sun_path, text.c_str(), text.size() + 1);
  valid_ = true;
}

UnixAddress::UnixAddress(UnixAddress&& other) noexcept
    : addr_(other.addr_), dir_fd_(other.dir_fd_), valid_(other.valid_) {
  // The descriptor now belongs to the new object; the old one must not close it.
  other.dir_fd_ = -1;
  other.valid_ = false;
}

UnixAddress::~UnixAddress() {
  if (dir_fd_ >= 0) {
    int saved = errno;  // callers read errno of the socket call after the address goes
    ::close(dir_fd_);
    errno = saved;
  }
}

}  // namespace plat
