// A request and its reply through the driver library's shared queues between two processes (the
// requester's PUT (0) of request 24; the other process's GET (0) and PUT (1) of reply 58), beside
// a raw futex ping-pong between the same two processes. Runs on a temporary machine.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KpxMessage.h"
#include "MSGMAN.h"
#include "plat/testing/temp_machine.h"
#include "ratio_reporter.h"

namespace {

// The ping-pong word in memory shared by both processes: odd means the requester's ping is
// waiting for an answer, even that it was answered.
std::atomic<unsigned>* g_word = nullptr;

void FutexWait(std::atomic<unsigned>* word, unsigned value) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<unsigned>* word) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The other process: answers pings on one thread of its own and board requests on another.
[[noreturn]] void Answer() {
  std::thread([] {
    for (;;) {
      unsigned seen = g_word->load();
      if (seen % 2 == 1) {
        g_word->store(seen + 1);
        FutexWake(g_word);
      } else {
        FutexWait(g_word, seen);
      }
    }
  }).detach();
  MSGMAN board;
  for (;;) {
    KpxMessage request;
    if (!board.GET(MSGMAN::kRequestQueue, request)) continue;
    KpxMessage reply(ExpectedReply(request.GetId()));
    board.PUT(MSGMAN::kReplyQueue, reply);
  }
}

void QueueRoundTrip(benchmark::State& state) {
  MSGMAN requester;
  for (auto _ : state) {
    KpxMessage request(KpxMsg::ReadTemperatures);
    if (!requester.PUT(MSGMAN::kRequestQueue, request) || request.GetId() != KpxMsg::TemperatureReadings) {
      state.SkipWithError("no reply");
      break;
    }
  }
}

void FutexPingPong(benchmark::State& state) {
  for (auto _ : state) {
    unsigned ping = g_word->load() + 1;
    g_word->store(ping);
    FutexWake(g_word);
    while (g_word->load() == ping) FutexWait(g_word, ping);
  }
}

BENCHMARK(QueueRoundTrip);
BENCHMARK(FutexPingPong);

}  // namespace

int main(int argc, char** argv) {
  std::optional<plat::testkit::TempNet> net;
  net.emplace("BENCH");
  void* shared = mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_word = new (shared) std::atomic<unsigned>(0);
  // The answering process starts before any thread of this one does.
  pid_t other = fork();
  if (other == 0) Answer();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"queue round trip/futex ping-pong", "QueueRoundTrip", "FutexPingPong"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  net.reset();
  return 0;
}
