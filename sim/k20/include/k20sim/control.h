// The simulator's control interface: one text command, one text answer ("ok ..." or
// "error ..."), served on <root>/sim/<device>.ctl (sim/control_server.h) so the CLI can reach a
// running simulator.
#pragma once
#include <string>
#include <string_view>

#include "k20sim/k20_device.h"
#include "sim/control_server.h"

namespace k20sim {

// Runs one command line against the device (see README.md for the commands).
std::string execute(K20Device& device, std::string_view line);

// The control server of a device: its commands go to execute().
class ControlServer : public sim::ControlServer {
 public:
  ControlServer(const std::filesystem::path& root, std::string_view name, K20Device& device)
      : sim::ControlServer(root, name, [&device](std::string_view line) { return execute(device, line); }) {}
};

using sim::control_path;
using sim::send_command;

}  // namespace k20sim
