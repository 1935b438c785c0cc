// e2e_legacy_trap: sends one trap message the way the earlier service does, to the SNMP agent's
// trap pipe of the local machine (ZARVEL_NET, ZARVEL_MACHINE): {1, 1, 0, EVENT-ID} by
// CallNamedPipe with the pipe's default wait. Prints the answer's four words; exit 1 without one.
//
//   e2e_legacy_trap EVENT-ID      (decimal or 0x hex)
#include <cstdio>
#include <cstdlib>

#include "plat/pipes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_legacy_trap EVENT-ID\n");
    return 2;
  }
  DWORD message[4] = {1, 1, 0, static_cast<DWORD>(std::strtoul(argv[1], nullptr, 0))};
  DWORD answer[4] = {};
  DWORD read = 0;
  if (!plat::CallNamedPipe("\\\\.\\pipe\\VltSnmp", message, sizeof message, answer, sizeof answer, &read,
                           plat::NMPWAIT_USE_DEFAULT_WAIT) ||
      read != sizeof answer) {
    std::fprintf(stderr, "e2e_legacy_trap: no answer (error %u)\n", plat::GetLastError());
    return 1;
  }
  std::printf("answer %u %u %u 0x%08X\n", answer[0], answer[1], answer[2], answer[3]);
  return 0;
}
