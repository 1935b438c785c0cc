// The running service with the K20 plug-ins and the K20 simulator on a temporary machine:
// - a request 1002 (control 5, 32 bytes each way) through the service, the hardware plug-in and
//   the simulated device, beside a raw ping-pong of the same 52 bytes on a pipe of the same machine;
// - a Thermal 1 reading past its upper warning threshold until the K20 entry is committed to the
//   event log, beside one bare insert into the same log file with the same synchronous commit;
// - the wake-ups of the idle service (every thread's context switches while nothing happens),
//   whose bound is none.
// Loopback only; the service is a child process ended at the close.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "k20sim/k20_device.h"
#include "msglib/zrvobject.h"
#include "plat/eventlog.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/testing/service_harness.h"
#include "raw_exchange.h"
#include "turns.h"

namespace {

namespace fs = std::filesystem;
using svctest::wait_for;

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";
constexpr const char* kRawPipe = "\\\\.\\pipe\\bench_raw";
constexpr const char* kGroupKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20";
constexpr DWORD kPayload = 32;
constexpr DWORD kFrame = 20 + kPayload;
constexpr DWORD kDriverK20 = 8;
constexpr DWORD kGetUpperFatal = 5;  // 32 bytes out; the 32 bytes in are what a set would carry

std::optional<svctest::Machine> g_machine;
std::optional<k20sim::K20Device> g_device;

using bench::ReadFull;

bool StartService() {
  g_machine.emplace();
  svctest::admit_own_group();
  g_device.emplace();
  g_device->serve(g_machine->root());
  g_machine->add_plugin(TAVRIX_HWX, "Tavrix.HWX");
  g_machine->add_plugin(TAVRIX_EVX, "Tavrix.EVX");
  plat::eventlog::register_source(nullptr, "K20", TAVRIX_EVX);
  g_machine->start_process({"process"});
  if (!wait_for([] { return plat::WaitNamedPipe(kPipe, 100); }, 30000)) return false;
  return wait_for([] {
    ZrvObject probe;
    return probe.ZrvOpen(kPipe, kDriverK20) != FALSE;
  }, 30000);
}

std::unique_ptr<ZrvObject> OpenK20() {
  auto client = std::make_unique<ZrvObject>();
  return client->ZrvOpen(kPipe, kDriverK20) ? std::move(client) : nullptr;
}

// The work and its bound, measured in turns.
bench::Turns g_request, g_event;

long ServiceSwitches(pid_t pid);

// The work and the bound of one request, each as one call: false when it failed.
bool ServiceRequest(ZrvObject& client) {
  BYTE in[kPayload] = {};
  void* reply = nullptr;
  DWORD length = 0;
  if (client.ZrvIoControl(kGetUpperFatal, in, kPayload, &reply, &length) != 0 || length != kPayload) return false;
  std::free(reply);
  return true;
}

bool RawExchange(HANDLE raw) {
  BYTE frame[kFrame] = {};
  DWORD written = 0;
  return plat::WriteFile(raw, frame, kFrame, &written, nullptr) && ReadFull(raw, frame, kFrame);
}

HANDLE OpenRawPipe() {
  HANDLE raw = plat::INVALID_HANDLE_VALUE;
  wait_for([&] {
    raw = plat::CreateFile(kRawPipe, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    return raw != plat::INVALID_HANDLE_VALUE;
  });
  return raw;
}

// One request through the service, then one raw ping-pong, in turns. The service's context
// switches per request (every thread's) count the hand-offs between threads, whatever the load.
void ServiceRequestAndRawPipe(benchmark::State& state) {
  auto client = OpenK20();
  if (!client) return state.SkipWithError("no K20 connection");
  HANDLE raw = OpenRawPipe();
  if (raw == plat::INVALID_HANDLE_VALUE) return state.SkipWithError("no raw server");
  long switches_before = ServiceSwitches(g_machine->pid());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ServiceRequest(*client)) return state.SkipWithError("request failed");
    g_request.add_work(start);
    start = std::chrono::steady_clock::now();
    if (!RawExchange(raw)) return state.SkipWithError("raw exchange failed");
    g_request.add_bound(start);
  }
  plat::CloseHandle(raw);
  state.counters["switches_per_request"] =
      static_cast<double>(ServiceSwitches(g_machine->pid()) - switches_before) / static_cast<double>(state.iterations());
  state.counters["request_us"] = g_request.work_mean() * 1e6;
  state.counters["raw_us"] = g_request.bound_mean() * 1e6;
  state.counters["request_median_us"] = g_request.work_median() * 1e6;
  state.counters["raw_median_us"] = g_request.bound_median() * 1e6;
}

// The same request and raw exchange each run on their own, one after the other. In turns, the
// tail of one (the service thread's steps after its reply) overlaps the other; apart, each
// iteration pays its own, and the scheduler places the threads for that work alone.
bench::Turns g_apart;

void ServiceRequestAlone(benchmark::State& state) {
  auto client = OpenK20();
  if (!client) return state.SkipWithError("no K20 connection");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ServiceRequest(*client)) return state.SkipWithError("request failed");
    g_apart.add_work(start);
  }
  state.counters["request_median_us"] = g_apart.work_median() * 1e6;
}

void RawPipeAlone(benchmark::State& state) {
  HANDLE raw = OpenRawPipe();
  if (raw == plat::INVALID_HANDLE_VALUE) return state.SkipWithError("no raw server");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!RawExchange(raw)) return state.SkipWithError("raw exchange failed");
    g_apart.add_bound(start);
  }
  plat::CloseHandle(raw);
  state.counters["raw_median_us"] = g_apart.bound_median() * 1e6;
}

// The newest K20 entry of the event log, read on a connection of our own. Only K20 entries count:
// the service writes entries of its own (its start), and one of those taken for a crossing's
// entry would leave every later wait one crossing behind (ended by the previous crossing's entry,
// whose write then collides with the bare insert).
class LogWatch {
 public:
  LogWatch() {
    sqlite3_open_v2((g_machine->root() / "eventlog.db").c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_prepare_v2(db_, "SELECT record FROM events WHERE source = 'K20' ORDER BY record DESC LIMIT 1", -1, &last_, nullptr);
  }
  ~LogWatch() {
    sqlite3_finalize(last_);
    sqlite3_close(db_);
  }
  sqlite3_int64 last() {
    sqlite3_int64 record = 0;
    if (sqlite3_step(last_) == SQLITE_ROW) record = sqlite3_column_int64(last_, 0);
    sqlite3_reset(last_);
    return record;
  }
  // Looks until an entry past `after` is committed; false after 10 s. Each look is one read
  // transaction; between looks the thread only yields, so a service thread that is runnable on the
  // same core goes first, and otherwise the next look follows at once (the wait keeps one core
  // busy for the turn's few hundred microseconds: a sleep between looks would add its own length
  // and its wake-up, 30-150 us on this machine, to what is measured). An entry is seen at most one
  // step after its commit: step_us() is the steps' mean length.
  bool wait_past(sqlite3_int64 after) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(10);
    long looks = 1;
    bool seen = true;
    while (last() <= after) {
      if (std::chrono::steady_clock::now() > deadline) {
        seen = false;
        break;
      }
      std::this_thread::yield();
      ++looks;
    }
    if (looks > 1) {
      step_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      steps_ += looks - 1;
    }
    return seen;
  }
  double step_us() const { return steps_ ? step_seconds_ / static_cast<double>(steps_) * 1e6 : 0; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* last_ = nullptr;
  double step_seconds_ = 0;
  long steps_ = 0;
};

// Every K20 event is delivered to the event log only, so that the path measured is the reading's
// way to its committed entry (no alerts, traps or beeps on the way).
void LogOnly() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kGroupKey, 0, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key,
                           &disposition) != 0)
    return;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name, type = 0, mask = 0, size = sizeof mask;
    if (plat::RegEnumValue(key, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&mask), &size) != 0) break;
    const DWORD log_only = 1;
    plat::RegSetValueEx(key, name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&log_only), sizeof log_only);
  }
  plat::RegCloseKey(key);
}

// A crossing of the Thermal 1 upper warning threshold until its entry is committed, then one bare
// insert with the same synchronous commit into the same log, in turns.
void EventPathAndBareInsert(benchmark::State& state) {
  LogWatch log;
  // A first crossing each way makes the service write its alert settings for both events; they
  // are then set to log only.
  g_device->set_reading(k20sim::thermal1, 8000);
  if (!log.wait_past(0)) return state.SkipWithError("no first entry");
  sqlite3_int64 first = log.last();
  g_device->set_reading(k20sim::thermal1, 3500);
  if (!log.wait_past(first)) return state.SkipWithError("no entry for the way back");
  LogOnly();

  // The bound writes into the same log file (its own rows), so both commits sync the same file.
  sqlite3* bare = nullptr;
  sqlite3_open((g_machine->root() / "eventlog.db").c_str(), &bare);
  sqlite3_busy_timeout(bare, 10000);
  sqlite3_exec(bare, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(bare,
                     "INSERT INTO events (log, source, computer, event_type, category, event_id, time_generated,"
                     " time_written, string_count, strings, data) VALUES ('Application', 'Bench', 'SVCTEST', 2, 0,"
                     " ?, 0, 0, 1, x'38302E303000', x'')",
                     -1, &insert, nullptr);
  bool high = false;
  for (auto _ : state) {
    // Each crossing (up past 75.00, then back under it) is one entry.
    high = !high;
    sqlite3_int64 before = log.last();
    auto start = std::chrono::steady_clock::now();
    g_device->set_reading(k20sim::thermal1, high ? 8000 : 3500);
    if (!log.wait_past(before)) return state.SkipWithError("no entry for the crossing");
    g_event.add_work(start);
    start = std::chrono::steady_clock::now();
    sqlite3_bind_int64(insert, 1, 0x80000001);
    if (sqlite3_step(insert) != SQLITE_DONE) return state.SkipWithError("bare insert failed");
    sqlite3_reset(insert);
    g_event.add_bound(start);
  }
  sqlite3_finalize(insert);
  sqlite3_close(bare);
  state.counters["event_ms"] = g_event.work_mean() * 1e3;
  state.counters["insert_ms"] = g_event.bound_mean() * 1e3;
  state.counters["event_median_ms"] = g_event.work_median() * 1e3;
  state.counters["insert_median_ms"] = g_event.bound_median() * 1e3;
  state.counters["look_step_us"] = log.step_us();
}

// Context switches of every thread of the service over a quiet second, as a counter.
long ServiceSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  return total;
}

double g_idle_wakeups = -1;

long ServiceThreads(pid_t pid) {
  long threads = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++threads;
  return threads;
}

void IdleWakeups(benchmark::State& state) {
  pid_t pid = g_machine->pid();
  double per_second = 0;
  for (auto _ : state) {
    long before = ServiceSwitches(pid);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the quiet time being measured
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    per_second = static_cast<double>(ServiceSwitches(pid) - before) / seconds;
  }
  state.counters["wakeups_per_s"] = per_second;
  state.counters["threads"] = static_cast<double>(ServiceThreads(pid));
  g_idle_wakeups = per_second;
}

BENCHMARK(ServiceRequestAndRawPipe)->Iterations(20000);
BENCHMARK(ServiceRequestAlone)->Iterations(20000);
BENCHMARK(RawPipeAlone)->Iterations(20000);
BENCHMARK(EventPathAndBareInsert)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(IdleWakeups)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!StartService()) {
    std::fprintf(stderr, "service_bench: the service did not come up\n");
    return 1;
  }
  bench::ServeRawPipe<kFrame>(kRawPipe);  // on the service's machine
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_request.empty()) {
    std::printf("ratio service request/raw pipe %.2f\n", g_request.sum_ratio());
    std::printf("ratio service request/raw pipe, medians %.2f\n", g_request.median_ratio());
  }
  if (!g_apart.empty()) std::printf("ratio service request/raw pipe, separate runs, medians %.2f\n", g_apart.median_ratio());
  if (!g_event.empty()) {
    std::printf("ratio event path/bare insert %.2f\n", g_event.sum_ratio());
    std::printf("ratio event path/bare insert, medians %.2f\n", g_event.median_ratio());
  }
  if (g_idle_wakeups >= 0) std::printf("idle service wake-ups per second %.1f (bound: none)\n", g_idle_wakeups);
  std::fflush(stdout);
  g_machine->stop_process();
  g_device->stop();
  g_machine.reset();
  _exit(0);  // the raw echo thread still waits for clients
}
