// The address of a Unix socket file, for every facility that serves or reaches one (pipes,
// devices, service controls, windows).
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

namespace plat {

// sun_path holds 107 bytes; a longer path (a socket under a deep machine root) is reached through
// a descriptor of its directory, as /proc/self/fd/N/<name>, which the object keeps open while it
// lives. path() names the same file for unlink and chmod while the object lives.
class UnixAddress {
 public:
  explicit UnixAddress(const std::filesystem::path& path);
  ~UnixAddress();
  UnixAddress(UnixAddress&& other) noexcept;
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;
  UnixAddress& operator=(UnixAddress&&) = delete;

  // False when the directory cannot be opened or the name alone is too long; errno says why.
  bool valid() const { return valid_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }
  const char* path() const { return addr_.sun_path; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  bool valid_ = false;
};

}  // namespace plat
