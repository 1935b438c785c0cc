// Shared pieces of the message library's tests: a temporary machine, connected pairs over both
// transports, raw transfers and bounded waits.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "msglib/servers.h"
#include "msglib/zrvobject.h"
#include "plat/testing/temp_machine.h"

namespace msgtest {

using namespace std::chrono_literals;

// Every wait in these tests ends within this bound.
inline constexpr auto kBound = 20s;

enum class Transport { Pipe, Socket };
std::string Name(Transport t);

// A temporary net with one local machine; the clock runs fast so retry pauses are short.
class TempMachine {
 public:
  TempMachine();
  const std::filesystem::path& root() const { return net_.root(); }

 private:
  plat::testkit::TempNet net_{"MSGTEST"};
};
// A pipe name unique to this test process.
std::string UniquePipeName(const char* base);

// A loopback port that nothing listens on right now.
WORD FreePort();

// Both ends of one connection: the server's object (a connected instance or an accepted
// socket) and the client's opened object.
struct Pair {
  std::unique_ptr<ZrvObject> server;
  std::unique_ptr<ZrvObject> client;
};
Pair Connect(Transport t);

// Raw writes and reads on an object's handle, outside the library's framing.
void WriteRaw(ZrvObject& end, const std::vector<BYTE>& bytes);
// One ReadFile of up to `size` bytes: {bytes read, error}.
std::pair<std::vector<BYTE>, DWORD> ReadRaw(ZrvObject& end, DWORD size);
std::vector<BYTE> Header(DWORD length, WORD identifier, DWORD code, DWORD argument, DWORD extra,
                         BYTE byte6 = 0, BYTE byte7 = 0);
std::vector<BYTE> Pattern(DWORD n);

template <class T>
T Await(std::future<T>& f) {
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // a hung transfer must not hang the test run
  }
  return f.get();
}

// Counter-build diagnostics reach stderr through the stand-in DebugPrint.
#ifdef ZRV_COUNTER_BUILD
inline constexpr bool kCounterBuild = true;
#else
inline constexpr bool kCounterBuild = false;
#endif

}  // namespace msgtest
