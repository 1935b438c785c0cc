// The raw bound of a request round trip: fixed-size blocks echoed on a plain connection.
#pragma once
#include <thread>

#include "plat/io.h"
#include "plat/pipes.h"

namespace bench {

// Reads exactly n bytes; false when the peer leaves or a read fails.
inline bool ReadFull(HANDLE h, BYTE* buffer, DWORD n) {
  DWORD done = 0;
  while (done < n) {
    DWORD got = 0;
    if (!plat::ReadFile(h, buffer + done, n - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

// Echoes Frame-byte blocks on one handle until the peer leaves.
template <DWORD Frame>
void RawEcho(HANDLE h) {
  BYTE buffer[Frame];
  DWORD written = 0;
  while (ReadFull(h, buffer, Frame) && plat::WriteFile(h, buffer, Frame, &written, nullptr)) {
  }
}

// A thread that serves the message pipe `name` of the local machine, one client at a time, with
// RawEcho.
template <DWORD Frame>
void ServeRawPipe(const char* name) {
  std::thread([name] {
    for (;;) {
      HANDLE pipe = plat::CreateNamedPipe(name, plat::PIPE_ACCESS_DUPLEX,
                                          plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE, 255, 8000, 8000, 0,
                                          nullptr);
      if (pipe == plat::INVALID_HANDLE_VALUE) return;
      if (plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED)
        RawEcho<Frame>(pipe);
      plat::DisconnectNamedPipe(pipe);
      plat::CloseHandle(pipe);
    }
  }).detach();
}

}  // namespace bench
