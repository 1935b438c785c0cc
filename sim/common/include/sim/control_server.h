// A simulator's control interface: one text command, one text answer ("ok ..." or "error ..."),
// served on <root>/sim/<device>.ctl so a CLI can reach a running simulator, and the command-line
// frame the simulator programs share.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/socket_listener.h"

namespace sim {

// Where the control socket of device `name` lives on the machine at `root`.
std::filesystem::path control_path(const std::filesystem::path& root, std::string_view name);

class ControlServer {
 public:
  using Execute = std::function<std::string(std::string_view line)>;
  ControlServer(const std::filesystem::path& root, std::string_view name, Execute execute);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  void loop();
  SocketListener listener_;
  Execute execute_;
  std::thread thread_;
};

// Sends one command to a running simulator; an "error ..." text when none answers (bounded by 5 s).
std::string send_command(const std::filesystem::path& root, std::string_view name, std::string_view line);

// A command that cannot be run; its text follows "error " in the answer.
struct BadCommand : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal or 0x hex number with an optional sign, of at most 32 bits; throws BadCommand.
std::int64_t parse_number(const std::string& word);

// Splits a command line into words and runs it; a BadCommand becomes "error <why>\n".
std::string run_command(std::string_view line, const std::function<std::string(std::vector<std::string>)>& run);

// The command line of a simulator program:
//   PROGRAM [--root DIR] [--name NAME] serve      serve(root, name, wait) until SIGINT or SIGTERM
//   PROGRAM [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
// `serve` builds the simulator, calls `wait` (which returns at the stop signal) and tears it down.
using Serve = std::function<void(const std::filesystem::path& root, const std::string& name,
                                 const std::function<void()>& wait)>;
int simulator_main(int argc, char** argv, const char* program, const char* default_name, const Serve& serve);

}  // namespace sim
