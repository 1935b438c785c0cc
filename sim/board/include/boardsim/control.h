// The board simulator's control interface: one text command, one text answer ("ok ..." or
// "error ..."), served on <root>/sim/<device>.ctl (sim/control_server.h).
#pragma once
#include <string>
#include <string_view>

#include "boardsim/board.h"
#include "sim/control_server.h"

namespace boardsim {

// Runs one command line against the board (see README.md for the commands).
std::string execute(Board& board, std::string_view line);

class ControlServer : public sim::ControlServer {
 public:
  ControlServer(const std::filesystem::path& root, std::string_view name, Board& board)
      : sim::ControlServer(root, name, [&board](std::string_view line) { return execute(board, line); }) {}
};

}  // namespace boardsim
