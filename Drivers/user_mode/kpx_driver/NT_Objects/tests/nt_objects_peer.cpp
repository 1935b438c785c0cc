// nt_objects_peer mutex NAME | pipe NAME: opens (or creates) the mutex NAME, or connects to the
// pipe NAME, on the machine of ZARVEL_NET and ZARVEL_MACHINE; exits with 0 or the Win32 error.
#include <string>

#include "NT_Objects.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string kind = argv[1];
  try {
    if (kind == "mutex") {
      NT_MUTAN mutex(argv[2], nullptr, FALSE);
    } else if (kind == "pipe") {
      NT_FILE pipe;
      pipe.Open(argv[2], plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    } else {
      return 2;
    }
  } catch (const NT_WIN32Exception& e) {
    return static_cast<int>(e.Code());
  }
  return 0;
}
