// k20sim: the K20 device simulator and its control CLI.
//   k20sim [--root DIR] [--name NAME] serve      serve the device until SIGINT or SIGTERM
//   k20sim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
#include "k20sim/control.h"
#include "k20sim/k20_device.h"

int main(int argc, char** argv) {
  return sim::simulator_main(argc, argv, "k20sim", "TAVRIX",
                             [](const std::filesystem::path& root, const std::string& name, const auto& wait) {
                               k20sim::K20Device device;
                               device.serve(root, name);
                               k20sim::ControlServer control(root, name, device);
                               wait();
                             });
}
