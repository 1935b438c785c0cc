// The trap pipe's records as a client sends them: the trap message, the block and the records
// that follow it. Input: the client's messages, each [length, 2 bytes little-endian][bytes].
// When the messages make a whole exchange (a 16-byte message, and for kind 2 and up with
// subkind 3 a 12-byte block and as many 2004-byte records as it announces) the client reads
// the answer and checks it and the pending trap; otherwise it closes, and the server must let
// go of the instance without an answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "agent.h"
#include "plat/handles.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/testing/temp_machine.h"
#include "support.h"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\VltSnmp";

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  std::size_t idle_handles = 0;  // the trap event and the instance waiting for a client
  Setting() {
    HANDLE event = nullptr;
    if (!vltsnmp::CreateTrapEvent(&event) || !vltsnmp::StartTrapPipe()) std::abort();
    fuzzing::WaitForInstance(kPipe);
    idle_handles = plat::handle_count();
  }
};

// Waits (bounded) until the server is done with the last client: its connection thread closes
// its event and its instance last. An input thus never ends with that thread still at work,
// and a handle it failed to close shows as a wait that never ends.
void WaitServerIdle(std::size_t idle_handles) {
  // The next instance first: until it exists, the count cannot tell a connection thread that
  // has closed its event but not yet its instance from one that is done.
  fuzzing::WaitForInstance(kPipe);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (plat::handle_count() > idle_handles) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Setting* g_setting = nullptr;

void Check(bool ok) {
  if (!ok) std::abort();
}

DWORD Word(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  DWORD w;
  std::memcpy(&w, bytes.data() + 4 * index, sizeof w);
  return w;
}

// How many of the messages the server reads: it stops at the first of the wrong size, and
// reads no further than the exchange goes. (A client that wrote more would wait for the server
// to read it while the server waits for the client to read the answer.)
std::size_t Consumed(const std::vector<std::vector<std::uint8_t>>& messages) {
  if (messages.empty() || messages[0].size() != 16) return std::min<std::size_t>(messages.size(), 1);
  if (!(Word(messages[0], 0) >= 2 && Word(messages[0], 1) == 3)) return 1;
  if (messages.size() < 2 || messages[1].size() != 12) return std::min<std::size_t>(messages.size(), 2);
  const DWORD count = Word(messages[1], 2);
  std::size_t k = 0;
  while (k < count && 2 + k < messages.size() && messages[2 + k].size() == 2004) ++k;
  return std::min<std::size_t>(messages.size(), 2 + k + (k < count ? 1 : 0));
}

// Whether the server answers these messages, and the trap it then holds.
bool Answered(const std::vector<std::vector<std::uint8_t>>& messages, DWORD* generic, DWORD* specific) {
  if (messages.empty() || messages[0].size() != 16) return false;
  const DWORD kind = Word(messages[0], 0), subkind = Word(messages[0], 1);
  *generic = 0;  // 0: no trap
  if (kind == 1 && subkind == 1) {
    *generic = 6;
    *specific = vltsnmp::LookupSpecificTrap(Word(messages[0], 3));
  } else if (kind == 1 && subkind == 2) {
    *generic = 6;
    *specific = 44;
  } else if (kind >= 2 && subkind == 3) {
    if (messages.size() < 2 || messages[1].size() != 12) return false;
    const DWORD count = Word(messages[1], 2);
    if (messages.size() - 2 < count) return false;
    for (DWORD k = 0; k < count; ++k)
      if (messages[2 + k].size() != 2004) return false;
    *generic = Word(messages[1], 0);
    *specific = Word(messages[1], 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_setting) g_setting = new Setting;  // lives to process end: no teardown under libFuzzer
  const std::vector<std::vector<std::uint8_t>> messages = fuzzing::Parts(data, size);
  DWORD generic = 0, specific = 0;
  const bool answered = Answered(messages, &generic, &specific);
  // A trap left pending by an earlier input is collected first.
  plat::AsnInteger32 g = 0, sp = 0;
  vltsnmp::CollectPendingTrap(&g, &sp);

  fuzzing::WaitForInstance(kPipe);
  HANDLE pipe = plat::CreateFile(kPipe, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
  if (pipe == plat::INVALID_HANDLE_VALUE) std::abort();
  DWORD mode = plat::PIPE_READMODE_MESSAGE;
  plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  const std::size_t consumed = Consumed(messages);
  for (std::size_t i = 0; i < consumed; ++i) {
    const auto& m = messages[i];
    DWORD written = 0;
    if (!plat::WriteFile(pipe, m.data(), static_cast<DWORD>(m.size()), &written, nullptr)) break;
  }
  if (answered) {
    std::uint8_t answer[32];
    DWORD got = 0;
    // The server answers within its own bound on each read.
    Check(plat::io::read_within(pipe, answer, sizeof answer, &got, 20000) && got == 16);
    Check(std::memcmp(answer + 4, messages[0].data() + 4, 4) == 0);  // the message comes back
    if (generic != 0) {
      Check(vltsnmp::CollectPendingTrap(&g, &sp));
      Check(static_cast<DWORD>(g) == generic && static_cast<DWORD>(sp) == specific);
    }
  }
  plat::CloseHandle(pipe);
  WaitServerIdle(g_setting->idle_handles);
  return 0;
}
