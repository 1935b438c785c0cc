// e2e_trap_listener: stands in for the SNMP agent's trap pipe "\\.\pipe\VltSnmp" of the local
// machine (ZARVEL_NET, ZARVEL_MACHINE) in end-to-end runs. Each trap message becomes one line on
// standard output, "trap H0 H1 H2 H3 | G S N" (header, then generic type, specific number and
// record count), and is answered with its header, status 0, as the agent does. Runs until it is
// killed.
#include <cstdio>
#include <cstring>

#include "plat/io.h"
#include "plat/pipes.h"

namespace {

constexpr const char* kTrapPipe = "\\\\.\\pipe\\VltSnmp";
constexpr DWORD kRecordSize = 2004;
constexpr DWORD kMaxRecords = 64;  // more than any sender announces; a bound against garbage

bool read_exactly(HANDLE pipe, void* buffer, DWORD size) {
  DWORD read = 0;
  return plat::ReadFile(pipe, buffer, size, &read, nullptr) && read == size;
}

void take(HANDLE pipe) {
  DWORD header[4] = {};
  DWORD block[3] = {};
  if (!read_exactly(pipe, header, sizeof header)) return;
  if (!read_exactly(pipe, block, sizeof block)) return;
  static BYTE record[kRecordSize];
  for (DWORD k = 0; k < block[2] && k < kMaxRecords; ++k)
    if (!read_exactly(pipe, record, sizeof record)) return;
  std::printf("trap %u %u %u %u | %u %u %u\n", header[0], header[1], header[2], header[3], block[0], block[1],
              block[2]);
  std::fflush(stdout);
  DWORD answer[4] = {header[0], header[1], 0, header[3]};
  DWORD written = 0;
  plat::WriteFile(pipe, answer, sizeof answer, &written, nullptr);
  plat::FlushFileBuffers(pipe);
}

}  // namespace

int main() {
  for (;;) {
    HANDLE pipe = plat::CreateNamedPipe(kTrapPipe, plat::PIPE_ACCESS_DUPLEX,
                                        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT,
                                        plat::PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == plat::INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "e2e_trap_listener: cannot create the trap pipe (error %u)\n", plat::GetLastError());
      return 1;
    }
    if (plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED) take(pipe);
    plat::DisconnectNamedPipe(pipe);
    plat::CloseHandle(pipe);
  }
}
