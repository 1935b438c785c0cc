#include <cstdio>
#include <cstdlib>
#include <string>

#include "service_control.h"

int main(int argc, char** argv) {
  std::string command_line;
  // Like the command line a program of the original platform is given: the arguments only.
  for (int i = 1; i < argc; ++i) command_line += (i > 1 ? " " : "") + std::string(argv[i]);
  int result = ServiceEntry(command_line.c_str());
  // Worker threads are still running: end without running static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(result);
}
