// The simulator's control interface: one text command, one text answer ("ok ..." or
// "error ..."), served on <root>/sim/<device>.ctl (sim/control_server.h) so the CLI, and tests of
// programs that run the simulator as a process of its own, can reach it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/control_server.h"
#include "zarvsim/zarv_device.h"

namespace zarvsim {

// Runs one command line against the device (see README.md for the commands).
std::string execute(ZarvDevice& device, std::string_view line);

// The control server of a device: its commands go to execute().
class ControlServer : public sim::ControlServer {
 public:
  ControlServer(const std::filesystem::path& root, std::string_view name, ZarvDevice& device)
      : sim::ControlServer(root, name, [&device](std::string_view line) { return execute(device, line); }) {}
};

using sim::control_path;
using sim::send_command;

// A client of a running simulator's control interface. Each call is one command; an "error ..."
// answer (also: no simulator answered within 5 s) throws std::runtime_error with its text.
class Client {
 public:
  explicit Client(std::filesystem::path root, std::string name = "ZARV");

  // The answer's lines after "ok".
  std::string run(std::string_view line) const;

  void inject(const Event& event) const;
  void add_error_log(const std::vector<std::uint8_t>& data) const;
  void set_dvm(std::uint32_t channel, std::uint32_t value) const;
  void fail(std::uint32_t code, DWORD error, std::uint32_t count = 1) const;
  // One value of `get` (power-off, watchdog, security, ...); nullopt when the host never wrote it.
  std::optional<std::uint32_t> get(std::string_view what) const;
  // The controls received with `code`, oldest first.
  std::vector<ControlSeen> calls(std::uint32_t code) const;

 private:
  std::filesystem::path root_;
  std::string name_;
};

}  // namespace zarvsim
