// The registry's query and set of one value on an open key, beside bare SQLite doing the same
// with a prepared SELECT / UPDATE of the same row on its own connection to the same database
// (WAL, the registry's synchronous setting). Runs on a temporary machine.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "turns.h"

namespace {

// Times one registry call and then one prepared SQLite statement on the same row in every pass, so
// both sides run under the same conditions. Setup has to succeed first: it creates the key and
// value, opens the second connection and finds the key id that the bare statements bind. Query and
// Set share those globals and collect their times in two Turns objects, which main turns into
// speed figures after the run.
constexpr const char* kKeyPath = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20";
constexpr const char* kValue = "Chassis Door Warning";

std::optional<plat::testkit::TempNet> g_net;
HKEY g_key = nullptr;
sqlite3* g_bare = nullptr;
sqlite3_int64 g_key_id = 0;

bool Setup() {
  g_net.emplace("BENCH");
  DWORD disposition = 0;
  if (plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &g_key,
                           &disposition) != 0)
    return false;
  DWORD mask = 15;
  // Written before the database is searched, so that the row exists for the lookup below and for
  // the bare statements later.
  if (plat::RegSetValueEx(g_key, kValue, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&mask), sizeof mask) != 0)
    return false;
  if (sqlite3_open((g_net->root() / "registry.db").c_str(), &g_bare) != SQLITE_OK) return false;
  // Two connections use one database file; a statement that meets a lock waits up to 10 seconds
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(g_bare, 10000);
  sqlite3_exec(g_bare, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* find = nullptr;
  // Matches the lower-case value name alone and takes the first row, so it relies on no other key
  // holding a value of that name.
  sqlite3_prepare_v2(g_bare, "SELECT key FROM vals WHERE fold = 'chassis door warning'", -1, &find, nullptr);
  if (sqlite3_step(find) == SQLITE_ROW) g_key_id = sqlite3_column_int64(find, 0);
  sqlite3_finalize(find);
  return g_key_id != 0;
}

// The registry's calls (the work) and bare SQLite's (the bound), measured in turns.
bench::Turns g_query, g_set;

void Query(benchmark::State& state) {
  sqlite3_stmt* s = nullptr;
  // Prepared once outside the loop, so the bound leaves out the cost of compiling the SQL.
  sqlite3_prepare_v2(g_bare, "SELECT type, data FROM vals WHERE key = ? AND fold = ?", -1, &s, nullptr);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    DWORD value = 0, size = sizeof value, type = 0;
    if (plat::RegQueryValueEx(g_key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0)
      return state.SkipWithError("query failed");
    benchmark::DoNotOptimize(value);
    g_query.add_work(start);
    start = std::chrono::steady_clock::now();
    sqlite3_bind_int64(s, 1, g_key_id);
    sqlite3_bind_text(s, 2, "chassis door warning", -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) return state.SkipWithError("bare query failed");
    // Copied before the reset, which ends the life of the column's memory.
    std::memcpy(&value, sqlite3_column_blob(s, 1), sizeof value);
    benchmark::DoNotOptimize(value);
    // The reset ends the read and lets the next pass bind again; it is counted in the bound.
    sqlite3_reset(s);
    g_query.add_bound(start);
  }
  sqlite3_finalize(s);
}

void Set(benchmark::State& state) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(g_bare, "UPDATE vals SET data = ? WHERE key = ? AND fold = ?", -1, &s, nullptr);
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    auto start = std::chrono::steady_clock::now();
    if (plat::RegSetValueEx(g_key, kValue, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value))
      return state.SkipWithError("set failed");
    g_set.add_work(start);
    start = std::chrono::steady_clock::now();
    // SQLITE_STATIC makes no copy, so value must stay unchanged until the step has run; it next
    // changes after the reset.
    sqlite3_bind_blob(s, 1, &value, sizeof value, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, g_key_id);
    sqlite3_bind_text(s, 3, "chassis door warning", -1, SQLITE_STATIC);
    // With no open transaction this step also commits, so the bound includes the commit.
    if (sqlite3_step(s) != SQLITE_DONE) return state.SkipWithError("bare update failed");
    sqlite3_reset(s);
    g_set.add_bound(start);
  }
  sqlite3_finalize(s);
}

BENCHMARK(Query);
BENCHMARK(Set);

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) {
    std::fprintf(stderr, "registry_bench: cannot set up the machine\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The registry's speed against bare SQLite's: bare time / registry time.
  auto speed = [](const char* what, const bench::Turns& turns) {
    if (turns.empty() || turns.sum_ratio() <= 0 || turns.median_ratio() <= 0) return;
    // The ratio is work over bound, hence the inverse: 20 us for the registry against 10 us bare
    // gives 2 and prints 0.50.
    std::printf("ratio registry %s/bare SQLite speed %.2f\n", what, 1 / turns.sum_ratio());
    std::printf("ratio registry %s/bare SQLite speed, medians %.2f\n", what, 1 / turns.median_ratio());
  };
  speed("query", g_query);
  speed("set", g_set);
  plat::RegCloseKey(g_key);
  sqlite3_close(g_bare);
  g_net.reset();
  return 0;
}
