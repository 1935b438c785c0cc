// Ctrinst [hide]: see ctrinst.h. The arguments become the entry's command line again, each
// quoted as a Windows program would have received it.
#include <string>
#include <vector>

#include "ctrinst.h"
#include "plat/modules.h"
#include "plat/process.h"

int main(int argc, char** argv) {
  std::string command_line = plat::process::join_command_line(std::vector<std::string>(argv + 1, argv + argc));
  return ctrinst::WinMain(plat::GetModuleHandle(nullptr), nullptr, command_line.data(), plat::SW_SHOWNORMAL);
}
