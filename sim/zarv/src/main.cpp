// zarvsim: the Tessel driver simulator and its control CLI.
//   zarvsim [--root DIR] [--name NAME] serve      serve the device until SIGINT or SIGTERM
//   zarvsim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
#include "zarvsim/control.h"
#include "zarvsim/zarv_device.h"

int main(int argc, char** argv) {
  return sim::simulator_main(argc, argv, "zarvsim", "ZARV",
                             [](const std::filesystem::path& root, const std::string& name, const auto& wait) {
                               zarvsim::ZarvDevice device;
                               device.serve(root, name);
                               zarvsim::ControlServer control(root, name, device);
                               wait();
                             });
}
