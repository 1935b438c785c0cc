// The trap pipe, the pending trap and its collection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "agent.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "snmp_test_support.h"
#include "vltsnmp/extension.h"

namespace {
using namespace plat;
using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\VltSnmp";

std::vector<BYTE> words(std::initializer_list<DWORD> w) {
  std::vector<BYTE> out(w.size() * 4);
  std::memcpy(out.data(), std::data(w), out.size());
  return out;
}

HANDLE open_trap_pipe() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    HANDLE h = CreateFile(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) return h;
    std::this_thread::sleep_for(2ms);  // between two instances
  }
}

// Sends the parts, each as one message, and returns the answer (empty when none came).
std::vector<DWORD> send(const std::vector<std::vector<BYTE>>& parts, bool close_early = false) {
  HANDLE h = open_trap_pipe();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) return {};
  for (const auto& part : parts) {
    DWORD written = 0;
    WriteFile(h, part.data(), static_cast<DWORD>(part.size()), &written, nullptr);
  }
  std::vector<DWORD> answer;
  if (!close_early) {
    DWORD buffer[4] = {};
    DWORD got = 0, total = 0;
    while (total < 16 && ReadFile(h, reinterpret_cast<BYTE*>(buffer) + total, 16 - total, &got, nullptr) && got)
      total += got;
    if (total == 16) answer.assign(buffer, buffer + 4);
  }
  CloseHandle(h);
  return answer;
}

struct Trap {
  AsnInteger32 generic = -1, specific = -1;
};
// Collects one trap the way the host does after the event; none -> generic -1.
Trap collect(HANDLE event, bool expect_signal = true) {
  Trap t;
  if (expect_signal) {
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  }
  AsnObjectIdentifier enterprise{};
  DWORD stamp = 0;
  SnmpVarBindList bindings{};
  if (SnmpExtensionTrap(&enterprise, &t.generic, &t.specific, &stamp, &bindings)) {
    EXPECT_EQ(SnmpUtilOidCmp(&enterprise, &vltsnmp::MibPrefix()), 0);
    EXPECT_EQ(bindings.len, 0u);
  }
  return t;
}

TEST(TrapPipe, SpecificTrapTable) {
  const std::pair<DWORD, DWORD> listed[] = {{2, 1},   {7, 3},   {8, 4},   {9, 6},   {10, 5},  {11, 7},  {13, 23},
                                            {14, 24}, {15, 18}, {16, 21}, {17, 22}, {18, 19}, {19, 2},  {28, 40},
                                            {30, 15}, {31, 15}, {32, 16}, {33, 16}, {34, 16}, {35, 13}, {36, 13},
                                            {37, 11}, {38, 11}, {39, 9},  {40, 9},  {60, 14}};
  for (DWORD index = 0; index < 80; ++index) {
    DWORD want = 0;
    for (auto [i, trap] : listed)
      if (i == index) want = trap;
    EXPECT_EQ(vltsnmp::LookupSpecificTrap(0xE0000000u | index), want) << index;
  }
  EXPECT_EQ(vltsnmp::LookupSpecificTrap(0xE0010010u), 21u) << "the low 16 bits";
}

TEST(TrapPipe, MessagesBecomeTrapsAndAreAnswered) {
  testkit::TempNet net;
  // An instance of the name that allows no other: the agent's creation fails until it is gone,
  // and is tried again rather than ending trap reception.
  HANDLE blocker = CreateNamedPipe(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1000,
                                   1000, 0, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  HANDLE event = nullptr;
  ASSERT_TRUE(vltsnmp::CreateTrapEvent(&event));
  ASSERT_TRUE(vltsnmp::StartTrapPipe());
  std::this_thread::sleep_for(50ms);  // let the first creation fail (not a synchronisation)
  CloseHandle(blocker);

  struct Case {
    std::vector<std::vector<BYTE>> parts;
    Trap trap;  // generic -1: none
    std::vector<DWORD> answer;
  } cases[] = {
      {{words({1, 1, 7, 0x60000008})}, {6, 4}, {1, 1, 0, 0x60000008}},
      {{words({1, 1, 0, 0xE000004A})}, {6, 0}, {1, 1, 0, 0xE000004A}},
      {{words({1, 1, 3, 0xE0010010})}, {6, 21}, {1, 1, 0, 0xE0010010}},
      {{words({1, 2, 5, 0})}, {6, 44}, {1, 2, 0, 0}},
      {{words({2, 3, 0, 0}), words({6, 55, 0})}, {6, 55}, {2, 3, 0, 0}},
      {{words({2, 3, 9, 0}), words({6, 55, 2}), std::vector<BYTE>(2004, 1), std::vector<BYTE>(2004, 2)},
       {6, 55},
       {2, 3, 0, 0}},
      {{words({0xFFFFFFFF, 3, 4, 0}), words({1, 2, 0})}, {1, 2}, {0xFFFFFFFF, 3, 0, 0}},
      {{words({1, 5, 9, 0})}, {-1, -1}, {1, 5, 9, 0}},
      {{words({1, 3, 4, 0})}, {-1, -1}, {1, 3, 4, 0}},
      {{words({0, 3, 4, 0})}, {-1, -1}, {0, 3, 4, 0}},
      // Short or long messages are refused: no trap, no answer.
      {{words({1})}, {-1, -1}, {}},
      {{std::vector<BYTE>(15, 1)}, {-1, -1}, {}},
      {{words({2, 3, 0, 0, 6, 55, 0})}, {-1, -1}, {}},
      {{words({2, 3, 0, 0}), words({6, 55})}, {-1, -1}, {}},
      {{words({2, 3, 0, 0}), words({6, 55, 1}), std::vector<BYTE>(2003, 1)}, {-1, -1}, {}},
  };
  int traps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(send(c.parts), c.answer);
    Trap t = collect(event, c.trap.generic != -1);
    EXPECT_EQ(t.generic, c.trap.generic);
    EXPECT_EQ(t.specific, c.trap.specific);
    if (c.trap.generic != -1) ++traps;
  }
  EXPECT_EQ(vltsnmp_test::get_number({1, 7, 0}), traps);

  // A sender that announces more than it sends, or a huge count, and goes: nothing.
  send({words({2, 3, 0, 0}), words({6, 55, 2}), std::vector<BYTE>(2004, 1)}, true);
  send({words({2, 3, 0, 0}), words({6, 55, 0x7FFFFFFF})}, true);
  EXPECT_EQ(collect(event, false).generic, -1);

  // Only the latest of two traps is waiting; one collection takes it.
  send({words({1, 1, 0, 7})});
  send({words({1, 1, 0, 8})});
  EXPECT_EQ(collect(event).specific, 4);
  EXPECT_EQ(collect(event, false).generic, -1);

  // Fifty senders at once are all answered.
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i)
    senders.emplace_back([&] {
      if (send({words({2, 3, 0, 0}), words({6, 66, 0})}).size() == 4) ++answered;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(collect(event).specific, 66);

  // A client that says nothing loses its connection after the read limit, and meanwhile the
  // pipe serves others. (The clock runs fast, so the limit takes a moment.)
  clock::set_scale(20);
  HANDLE silent = open_trap_pipe();
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(send({words({1, 2, 0, 0})}).size(), 4u);
  auto start = std::chrono::steady_clock::now();
  DWORD buffer[4], got = 0;
  EXPECT_FALSE(ReadFile(silent, buffer, sizeof buffer, &got, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  CloseHandle(silent);
  // Nor does one that never reads its answer: the server lets go of it after the limit too.
  HANDLE deaf = open_trap_pipe();
  ASSERT_NE(deaf, INVALID_HANDLE_VALUE);
  auto message = words({1, 2, 0, 0});
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(deaf, message.data(), static_cast<DWORD>(message.size()), &put, nullptr));
  bool dropped = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !dropped && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms))
    dropped = !PeekNamedPipe(deaf, nullptr, 0, nullptr, nullptr, nullptr) && GetLastError() == ERROR_PIPE_NOT_CONNECTED;
  EXPECT_TRUE(dropped) << "the connection thread still waits for the client to read";
  CloseHandle(deaf);
  clock::set_scale(1);
  EXPECT_EQ(collect(event).specific, 44);
}

TEST(Extension, InitOnAMachineWithoutMonitoringSoftware) {
  testkit::TempNet net;
  clock::set_tick(1000);
  HANDLE event = nullptr;
  AsnObjectIdentifier view{};
  ASSERT_TRUE(SnmpExtensionInit(400, &event, &view));
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(SnmpUtilOidCmp(&view, &vltsnmp::MibPrefix()), 0);
  EXPECT_EQ(vltsnmp_test::get_text({2, 5, 0}), "Veltro Zarvel Service is NOT running");
  EXPECT_EQ(send({words({1, 1, 0, 0x6000000A})}), (std::vector<DWORD>{1, 1, 0, 0x6000000A}));
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  clock::set_tick(2600);
  AsnObjectIdentifier enterprise{};
  AsnInteger32 generic = 0, specific = 0;
  DWORD stamp = 0;
  SnmpVarBindList bindings{};
  ASSERT_TRUE(SnmpExtensionTrap(&enterprise, &generic, &specific, &stamp, &bindings));
  EXPECT_EQ(generic, 6);
  EXPECT_EQ(specific, 5);
  EXPECT_GE(stamp, 220u);  // (2600 - 400) / 10, in hundredths
  EXPECT_LT(stamp, 220u + 6000u);
  EXPECT_FALSE(SnmpExtensionTrap(&enterprise, &generic, &specific, &stamp, &bindings));
}

TEST(Extension, InitFailsWithoutItsPipeThread) {
  testkit::TempNet net;
  threads::inject_creation_failures(1, 8);
  HANDLE event = nullptr;
  AsnObjectIdentifier view{};
  EXPECT_FALSE(SnmpExtensionInit(0, &event, &view));
}

}  // namespace
