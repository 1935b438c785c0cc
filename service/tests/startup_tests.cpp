// The service's code inside a forked child of the test: start-up failures under the service
// manager (the child runs the service's entry as the manager would have started it, with a
// failure injected), and the memory its legacy responder leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>

#include "msglib/servers.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/scm.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "request_server.h"
#include "service_control.h"
#include "plat/testing/service_harness.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace plat;
using namespace svctest;

namespace {

// Runs `body` in a forked child, which ends with the code it returns; that code, 128 + the
// signal that ended the child, or -1 when it had to be killed.
int run_in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  return plat::testkit::wait_child(child, std::chrono::seconds(10));
}

// Runs the service in a child with `inject` applied first; the child's exit code.
int run_service(const std::function<void()>& inject) {
  return run_in_child([&] {
    setenv("ZARVEL_SCM_SERVICE", "Zarvel", 1);
    inject();
    return ServiceEntry("");
  });
}

std::vector<std::pair<DWORD, DWORD>> states(const Machine& machine) {
  std::vector<std::pair<DWORD, DWORD>> out;  // state, checkpoint
  for (const auto& s : scm::status_history(machine.root(), "Zarvel")) out.emplace_back(s.dwCurrentState, s.dwCheckPoint);
  return out;
}

std::vector<DWORD> event_ids(const Machine& machine) {
  std::vector<DWORD> ids;
  for (const auto& e : machine.events()) ids.push_back(e.event_id);
  return ids;
}

TEST(Startup, FailedStatusReportStopsTheService) {
  Machine machine;
  EXPECT_EQ(run_service([] { scm::inject_status_failures(1, ERROR_INVALID_DATA); }), 0);
  // The first report of the service failed: nothing else ran but the final STOPPED.
  EXPECT_EQ(states(machine), (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_START_PENDING, 0}, {SERVICE_STOPPED, 0}}));
  EXPECT_EQ(event_ids(machine), (std::vector<DWORD>{0x40000001}));
}

TEST(Startup, LoaderThreadNotCreatedStopsTheService) {
  Machine machine;
  EXPECT_EQ(run_service([] { threads::inject_creation_failures(1, ERROR_NOT_ENOUGH_MEMORY); }), 0);
  EXPECT_EQ(states(machine), (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_START_PENDING, 0},
                                                                    {SERVICE_START_PENDING, 1},
                                                                    {SERVICE_START_PENDING, 2},
                                                                    {SERVICE_STOPPED, 0}}));
  EXPECT_EQ(event_ids(machine), (std::vector<DWORD>{0x40000001, 0xC0000040}));
  EXPECT_EQ(scm::status_history(machine.root(), "Zarvel").back().dwWin32ExitCode, 0u);
}

// The bytes the process has allocated and not freed: the sanitizer's count where it replaces the
// allocator, else the C library's.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Every legacy query gets a fresh pipe instance; serving them must not leave memory behind. The
// test counts the bytes itself, so it holds whether or not leak detection is on.
TEST(LegacyResponder, RepeatedQueriesLeakNothing) {
  Machine machine;
  EXPECT_EQ(run_in_child([] {
              HANDLE thread = CreateThread(nullptr, 0, LegacyPipeThread, nullptr, 0, nullptr);
              if (thread == nullptr) return 2;
              CloseHandle(thread);
              // One query, answered; then the responder waits for the next client, so every
              // count is taken at the same point of its loop.
              auto query = [] {
                DWORD request[LEGACY_REQUEST_SIZE / 4] = {LEGACY_REQUEST_DRIVER_TYPE};
                DWORD reply[LEGACY_REQUEST_SIZE / 4] = {};
                DWORD read = 0;
                bool answered = wait_for([&] {
                  return CallNamedPipe(LEGACY_PIPE_NAME, request, sizeof request, reply, sizeof reply, &read,
                                       5000) != FALSE;
                });
                return answered && read == LEGACY_REQUEST_SIZE && reply[1] == 0 &&
                       wait_for([] { return WaitNamedPipe(LEGACY_PIPE_NAME, 5000) != FALSE; });
              };
              for (int warm_up = 0; warm_up < 5; ++warm_up)
                if (!query()) return 3;
              // Two windows of queries, counted apiece. Some memory is kept once, whenever its path
              // first runs (the registry's per-connection prepared statements behind the pipe's
              // access check, the client's first wait for a busy responder under load): that grows
              // one window only. A leak grows every window.
              constexpr int kQueries = 100;
              auto window_grows = [&] {
                const std::size_t before = allocated_bytes();
                for (int i = 0; i < kQueries; ++i)
                  if (!query()) return -1;
                // Less than one small block per query: a leak of anything per query shows.
                return allocated_bytes() >= before + kQueries * 8 ? 1 : 0;
              };
              const int first = window_grows();
              const int second = window_grows();
              if (first < 0 || second < 0) return 3;
              return first && second ? 4 : 0;
            }),
            0);
}

// The responder serves one client at a time: a client that connects and never asks, or asks
// and never reads the answer, is dropped after a few seconds, and the next client is answered.
TEST(LegacyResponder, AClientThatHoldsTheResponderIsDropped) {
  for (bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "asks, never reads" : "never asks");
    Machine machine;
    EXPECT_EQ(run_in_child([asks] {
                plat::clock::set_scale(10);  // the 3 s bound in 300 ms
                HANDLE thread = CreateThread(nullptr, 0, LegacyPipeThread, nullptr, 0, nullptr);
                if (thread == nullptr) return 2;
                CloseHandle(thread);
                HANDLE holder = INVALID_HANDLE_VALUE;
                if (!wait_for([&] {
                      holder = CreateFile(LEGACY_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          0, nullptr);
                      return holder != INVALID_HANDLE_VALUE;
                    }))
                  return 3;
                DWORD request[LEGACY_REQUEST_SIZE / 4] = {LEGACY_REQUEST_DRIVER_TYPE};
                DWORD written = 0;
                if (asks && !WriteFile(holder, request, sizeof request, &written, nullptr)) return 4;
                DWORD reply[LEGACY_REQUEST_SIZE / 4] = {};
                DWORD read = 0;
                // 20 s of clock time: 2 s here.
                if (!pipes::transact(LEGACY_PIPE_NAME, request, sizeof request, reply, sizeof reply, &read, 20000))
                  return 5;
                CloseHandle(holder);
                return read == LEGACY_REQUEST_SIZE && reply[1] == 0 ? 0 : 6;
              }),
              0);
  }
}

}  // namespace
