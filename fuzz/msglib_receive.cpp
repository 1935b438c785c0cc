// Requests as a server receives them, over both transports. Input: byte 0 bit 0 picks the
// transport (socket or pipe); the rest is what the client sends, as one write on the socket or
// as messages of at most the protocol's chunk size on the pipe. The client then closes, so
// every receive ends: a message, or the peer's close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "msglib/servers.h"
#include "msglib/zrvobject.h"
#include "plat/net.h"
#include "plat/pipes.h"
#include "plat/testing/temp_machine.h"
#include "support.h"

namespace {

// One temporary machine for the process's pipes, and one listener for its sockets.
struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  fuzzing::LoopbackListener listener;
  int pipes = 0;
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

struct Pair {
  std::unique_ptr<ZrvObject> server;
  std::unique_ptr<ZrvObject> client = std::make_unique<ZrvObject>();
};

Pair Connect(bool pipe) {
  Setting& s = Shared();
  Pair pair;
  if (pipe) {
    std::string name = "\\\\.\\pipe\\fuzz_" + std::to_string(++s.pipes);
    HANDLE instance = NpCreatePipe(name.c_str());
    if (instance == plat::INVALID_HANDLE_VALUE || !pair.client->OpenPipe(name.c_str())) std::abort();
    if (!plat::ConnectNamedPipe(instance, nullptr) && plat::GetLastError() != 535) std::abort();
    pair.server = std::make_unique<ZrvObject>(instance);
  } else {
    if (!pair.client->OpenSocket("127.0.0.1", s.listener.port)) std::abort();
    plat::SOCKET accepted = plat::accept(s.listener.socket, nullptr, nullptr);
    if (accepted == plat::INVALID_SOCKET) std::abort();
    pair.server = std::make_unique<ZrvObject>(accepted);
  }
  return pair;
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool pipe = data[0] & 1;
  Pair pair = Connect(pipe);
  // The client writes from its own thread: a pipe write may wait for the reader.
  std::thread client([&] {
    const std::uint8_t* at = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
      DWORD n = static_cast<DWORD>(pipe && left > NP_CHUNK ? NP_CHUNK : left), written = 0;
      if (!plat::WriteFile(pair.client->handle, at, n, &written, nullptr) || written == 0) break;
      at += written;
      left -= written;
    }
    pair.client->Close();
  });
  for (;;) {
    NpMessage m;
    DWORD error = pair.server->RecvMessage(&m);
    if (error) {
      if (m.payload) std::abort();  // a failed receive hands out nothing
      break;
    }
    if (m.length > NP_MAX_PAYLOAD || (m.length > 0) != (m.payload != nullptr)) std::abort();
    std::free(m.payload);
  }
  pair.server->Close();
  client.join();
  return 0;
}
