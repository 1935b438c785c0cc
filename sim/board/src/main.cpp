// boardsim: the management board simulator and its control CLI.
//   boardsim [--root DIR] [--name NAME] serve      serve the device until SIGINT or SIGTERM
//   boardsim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
#include "boardsim/board.h"
#include "boardsim/board_console_firmware.h"
#include "boardsim/control.h"

int main(int argc, char** argv) {
  return sim::simulator_main(argc, argv, "boardsim", "KPX",
                             [](const std::filesystem::path& root, const std::string& name, const auto& wait) {
                               boardsim::Board board;
                               board.set_console(std::make_unique<boardsim::BoardConsoleFirmware>());
                               board.serve(root, name);
                               boardsim::ControlServer control(root, name, board);
                               wait();
                             });
}
