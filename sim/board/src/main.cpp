// boardsim: the management board simulator and its control CLI.
//   boardsim [--root DIR] [--name NAME] serve      serve the device until SIGINT or SIGTERM
//   boardsim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
// The board's console is reached through the device (messages 22 and 60) and through its modem
// port (<root>/sim/<name>.line), where the modem server simulator puts it on a telephone line.
#include <optional>

#include "boardsim/board.h"
#include "boardsim/board_console_firmware.h"
#include "boardsim/control.h"
#include "boardsim/modem_port.h"

int main(int argc, char** argv) {
  return sim::simulator_main(argc, argv, "boardsim", "KPX",
                             [](const std::filesystem::path& root, const std::string& name, const auto& wait) {
                               // The modem port outlives the board: the console may still answer
                               // through it while the board goes (to nobody, once it is stopped).
                               std::optional<boardsim::ModemPort> modem_port;
                               boardsim::Board board;
                               auto firmware = std::make_unique<boardsim::BoardConsoleFirmware>();
                               modem_port.emplace(root, name, *firmware);
                               board.set_console(std::move(firmware));
                               board.serve(root, name);
                               boardsim::ControlServer control(root, name, board);
                               wait();
                               modem_port->Stop();  // its thread calls the console: ended first
                             });
}
