// The server side of the device protocol (plat/device_protocol.h): a simulator serves one device
// name of one machine, and every handle a program opens on it becomes a DeviceSession.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "plat/types.h"
#include "sim/socket_listener.h"

namespace sim {

namespace detail {
struct Connection;
}

// The one answer to one request. Copies share the request: the first send wins. An answer may
// be sent later from any thread (a read that waits for data, a control that is held).
class Reply {
 public:
  Reply() = default;
  // False when the request was already answered or cancelled, or its handle is gone; the
  // answer then reached nobody, so a device can offer its data to the next waiting read.
  bool send(DWORD status, std::span<const std::uint8_t> data = {}) const;
  // Whether an answer would still reach the caller.
  bool live() const;

 private:
  friend struct detail::Connection;
  Reply(std::shared_ptr<detail::Connection> connection, std::uint32_t tag);
  std::shared_ptr<detail::Connection> connection_;
  std::uint32_t tag_ = 0;
};

// One open handle of the device. Calls come from the handle's connection thread, one at a time;
// an implementation answers each through its Reply, now or later, and must not block.
class DeviceSession {
 public:
  virtual ~DeviceSession() = default;
  virtual void read(std::uint32_t max_bytes, Reply reply);
  virtual void write(std::span<const std::uint8_t> data, Reply reply);
  virtual void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
                       Reply reply);
};

class DeviceServer {
 public:
  // Makes the session of a new handle; nullptr refuses the open with `error` (5, 2 ...).
  using Opener = std::function<std::unique_ptr<DeviceSession>(DWORD access, DWORD& error)>;

  // Serves device `name` of the machine at `machine_root` (creating <root>/dev) until destroyed.
  // Throws std::system_error when the name cannot be served (a live server holds it, ...).
  DeviceServer(const std::filesystem::path& machine_root, std::string_view name, Opener opener);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  const std::filesystem::path& path() const { return listener_.path(); }

 private:
  void accept_loop();
  void serve(std::shared_ptr<detail::Connection> connection);

  SocketListener listener_;  // its stop ends every thread of the server
  Opener opener_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int serving_ = 0;  // connection threads still running
  std::thread acceptor_;
};

}  // namespace sim
