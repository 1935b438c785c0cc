// The simulator's control interface: one text command, one text answer ("ok ..." or
// "error ..."), served on <root>/sim/<device>.ctl so the CLI can reach a running simulator.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "k20sim/k20_device.h"
#include "sim/socket_listener.h"

namespace k20sim {

// Runs one command line against the device (see README.md for the commands).
std::string execute(K20Device& device, std::string_view line);

// Where the control socket of device `name` lives on the machine at `root`.
std::filesystem::path control_path(const std::filesystem::path& root, std::string_view name = "TAVRIX");

class ControlServer {
 public:
  ControlServer(const std::filesystem::path& root, std::string_view name, K20Device& device);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  void loop();
  sim::SocketListener listener_;
  K20Device& device_;
  std::thread thread_;
};

// Sends one command to a running simulator; nullopt-like "error ..." text when none answers.
std::string send_command(const std::filesystem::path& root, std::string_view name, std::string_view line);

}  // namespace k20sim
