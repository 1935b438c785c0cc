// A Unix socket that a simulator serves, with a stop pipe that wakes every thread waiting on it,
// so the simulator's threads can be ended at any time.
#pragma once
#include <filesystem>

namespace sim {

class SocketListener {
 public:
  // Listens at `path`, creating its directory; throws std::system_error when it cannot.
  explicit SocketListener(std::filesystem::path path);
  // Removes the socket file and closes the listener and the stop pipe.
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Wakes every accept() and wait_readable() for good.
  void stop();
  // Waits for the next client: its socket (close-on-exec), or -1 once stopped.
  int accept();
  // Waits until `fd` has data or has been closed by its peer (true), or until stopped (false).
  bool wait_readable(int fd);

 private:
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
};

}  // namespace sim
