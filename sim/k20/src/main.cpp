// k20sim: the K20 device simulator and its control CLI.
//   k20sim [--root DIR] [--name NAME] serve      serve the device until SIGINT or SIGTERM
//   k20sim [--root DIR] [--name NAME] COMMAND..  send one command to the running simulator
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "k20sim/control.h"
#include "k20sim/k20_device.h"
#include "plat/machine.h"

namespace {

int usage() {
  std::cerr << "usage: k20sim [--root DIR] [--name NAME] serve\n"
               "       k20sim [--root DIR] [--name NAME] COMMAND [ARG...]   (see sim/k20/README.md)\n";
  return 2;
}

int serve(const std::filesystem::path& root, const std::string& name) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts
  try {
    k20sim::K20Device device;
    device.serve(root, name);
    k20sim::ControlServer control(root, name, device);
    std::cout << "k20sim: serving \\\\.\\" << name << " on " << root.string() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "k20sim: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  std::string name = "TAVRIX";
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0)
      root = argv[i + 1];
    else if (std::strcmp(argv[i], "--name") == 0)
      name = argv[i + 1];
    else
      return usage();
  }
  if (i >= argc) return usage();
  if (root.empty()) root = plat::machine::local_root();
  if (std::strcmp(argv[i], "serve") == 0) return serve(root, name);

  std::string line;
  for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
  std::string answer = k20sim::send_command(root, name, line);
  std::fputs(answer.c_str(), answer.rfind("ok", 0) == 0 ? stdout : stderr);
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}
