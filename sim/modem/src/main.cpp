// modemsim: the modem server simulator and its control CLI.
//   modemsim [--root DIR] [--name NAME] serve      serve "\\.\pipe\ModemServer" until SIGINT or SIGTERM
//   modemsim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
// The modems are MODEM1 and MODEM2 unless ZARVEL_MODEMS names others (separated by commas).
#include <cstdlib>
#include <sstream>

#include "modemsim/modem_server.h"
#include "sim/control_server.h"

namespace {
std::vector<std::string> ModemNames() {
  std::vector<std::string> names;
  const char* list = std::getenv("ZARVEL_MODEMS");
  std::stringstream in(list && *list ? list : "MODEM1,MODEM2");
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}
}  // namespace

int main(int argc, char** argv) {
  return sim::simulator_main(argc, argv, "modemsim", "modem",
                             [](const std::filesystem::path& root, const std::string& name, const auto& wait) {
                               // The pipe is served for the machine whose root this is.
                               setenv("ZARVEL_NET", root.parent_path().c_str(), 1);
                               setenv("ZARVEL_MACHINE", root.filename().c_str(), 1);
                               modemsim::ModemServer server(ModemNames());
                               sim::ControlServer control(root, name, [&](std::string_view line) {
                                 return sim::run_command(line, [&](std::vector<std::string> words) {
                                   return server.Control(words);
                                 });
                               });
                               wait();
                             });
}
