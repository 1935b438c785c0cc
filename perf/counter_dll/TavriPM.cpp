// TavriPM: one performance object without instances whose fifteen counters show the K20 current
// values. Each collection asks the monitoring service for them (request 1002, control code 9) on
// one connection kept open for the whole process.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "dbgprint.h"
#include "msglib/zrvobject.h"
#include "plat/errors.h"
#include "plat/perflib.h"
#include "plat/registry.h"

using namespace plat;

#define TAVRIPM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kPerformanceKey = "SYSTEM\\CurrentControlSet\\Services\\TavriPM\\Performance";
constexpr const char* kServicePipe = "\\\\.\\Pipe\\VLT_ZRV";
constexpr DWORD kK20DriverType = 8;
constexpr DWORD kCurrentValues = 9;
constexpr DWORD kNumCounters = 15;
constexpr DWORD kBase = 10000;

struct TavriPMDataDefinition {
  PERF_OBJECT_TYPE object;
  PERF_COUNTER_DEFINITION counters[kNumCounters];
};
static_assert(sizeof(TavriPMDataDefinition) == 664);

struct TavriPMCounterBlock {
  PERF_COUNTER_BLOCK block;
  DWORD values[kNumCounters];
};
static_assert(sizeof(TavriPMCounterBlock) == 64);

constexpr DWORD kTotalBytes = sizeof(TavriPMDataDefinition) + sizeof(TavriPMCounterBlock);
static_assert(kTotalBytes == 728);

// T1, T2, +5, +12, -12, Slot 1, Slot 2 in hundredths, then the recoded fan and door state.
struct K20SensorRecord {
  std::int32_t words[8];
};
static_assert(sizeof(K20SensorRecord) == 32);

TavriPMDataDefinition MakeTemplate() {
  TavriPMDataDefinition t{};
  t.object.TotalByteLength = kTotalBytes;
  t.object.DefinitionLength = sizeof(TavriPMDataDefinition);
  t.object.HeaderLength = sizeof(PERF_OBJECT_TYPE);
  t.object.DetailLevel = PERF_DETAIL_NOVICE;
  t.object.NumCounters = kNumCounters;
  for (DWORD k = 0; k < kNumCounters; ++k) {
    PERF_COUNTER_DEFINITION& c = t.counters[k];
    c.ByteLength = sizeof(PERF_COUNTER_DEFINITION);
    c.CounterNameTitleIndex = 2 * (k + 1);
    c.CounterHelpTitleIndex = 2 * (k + 1);
    c.DetailLevel = PERF_DETAIL_NOVICE;
    c.CounterType = k == kNumCounters - 1 ? PERF_COUNTER_RAWCOUNT : k % 2 ? PERF_RAW_BASE : PERF_RAW_FRACTION;
    c.CounterSize = sizeof(DWORD);
    c.CounterOffset = 4 * (k + 1);
  }
  return t;
}

// The process-wide state. The performance library calls one entry at a time; the lock keeps a
// host that does not from tearing the connection.
std::mutex gLock;
int gOpenCount = 0;
bool gDataValid = false;       // the connection to the service is open
bool gIndexesOffset = false;   // the title indexes were offset in this process
TavriPMDataDefinition gTemplate = MakeTemplate();
K20SensorRecord gRecord{};

// A connection object serves one connection (closing it ends its event too), so each open of
// the connection makes a new one.
std::unique_ptr<ZrvObject> gConnection;

// Opens the connection afresh; a refused open closes what it opened, so a retry never leaks it.
bool OpenConnection() {
  gConnection = std::make_unique<ZrvObject>();
  if (gConnection->ZrvOpen(kServicePipe, kK20DriverType)) return true;
  DebugPrint("TavriPM: cannot open %s for the K20 values\n", kServicePipe);
  gConnection.reset();
  return false;
}

LONG ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD size = sizeof *value;
  return RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
}

// One request for the current values; a reply of any other length than a record counts as failed.
bool RequestRecord(K20SensorRecord* record) {
  void* reply = nullptr;
  DWORD length = 0;
  DWORD result = gConnection->ZrvIoControl(kCurrentValues, nullptr, 0, &reply, &length);
  bool ok = result == 0 && length == sizeof *record && reply != nullptr;
  if (ok) std::memcpy(record, reply, sizeof *record);
  std::free(reply);
  if (!ok) DebugPrint("TavriPM: the K20 values request failed (result %u, %u bytes)\n", result, length);
  return ok;
}

// Refreshes gRecord. A connection lost earlier (the service stopped or restarted) is opened
// again first; a failed request drops the connection, so the next collection starts afresh.
bool RefreshRecord() {
  if (!gDataValid) gDataValid = OpenConnection();
  if (gDataValid && RequestRecord(&gRecord)) return true;
  gConnection.reset();
  gDataValid = false;
  gRecord = K20SensorRecord{};
  return false;
}

enum class Query { global, foreign, costly, items };

Query Classify(const WCHAR* valueName) {
  if (valueName == nullptr || *valueName == u'\0') return Query::global;
  std::u16string name(valueName);
  if (name == u"Global") return Query::global;
  if (name == u"Foreign") return Query::foreign;
  if (name == u"Costly") return Query::costly;
  return Query::items;
}

// Whether the blank-separated list of decimal indexes names `index`.
bool ListHolds(const WCHAR* list, DWORD index) {
  const WCHAR* p = list;
  while (*p) {
    while (*p == u' ') ++p;
    if (!*p) break;
    std::uint64_t value = 0;
    bool digits = true;
    const WCHAR* start = p;
    for (; *p && *p != u' '; ++p) {
      if (*p < u'0' || *p > u'9') digits = false;
      else if (value <= 0xFFFFFFFFu) value = value * 10 + static_cast<unsigned>(*p - u'0');
    }
    if (digits && p != start && value == index) return true;
  }
  return false;
}

DWORD NoData(DWORD* totalBytes, DWORD* numObjectTypes, DWORD result = 0) {
  *totalBytes = 0;
  *numObjectTypes = 0;
  return result;
}

}  // namespace

TAVRIPM_EXPORT DWORD OpenProc(const WCHAR* deviceNames) {
  (void)deviceNames;
  std::lock_guard<std::mutex> hold(gLock);
  if (gOpenCount > 0) {
    ++gOpenCount;
    return 0;
  }
  // Reading the title offsets needs no more than read access, so any user can collect.
  HKEY key = nullptr;
  if (LONG status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, KEY_READ, &key)) {
    DebugPrint("TavriPM: cannot open %s (error %d)\n", kPerformanceKey, static_cast<int>(status));
    return static_cast<DWORD>(status);
  }
  DWORD firstCounter = 0;
  DWORD firstHelp = 0;
  LONG status = ReadDword(key, "First Counter", &firstCounter);
  if (status == 0) status = ReadDword(key, "First Help", &firstHelp);
  if (status != 0) {
    RegCloseKey(key);
    return static_cast<DWORD>(status);
  }
  if (!gIndexesOffset) {
    gTemplate.object.ObjectNameTitleIndex += firstCounter;
    gTemplate.object.ObjectHelpTitleIndex += firstHelp;
    for (auto& counter : gTemplate.counters) {
      counter.CounterNameTitleIndex += firstCounter;
      counter.CounterHelpTitleIndex += firstHelp;
    }
    gIndexesOffset = true;
  }
  RegCloseKey(key);
  gDataValid = OpenConnection();
  if (!gDataValid) return 1;
  gOpenCount = 1;
  return 0;
}

TAVRIPM_EXPORT DWORD CollectProc(const WCHAR* valueName, void** data, DWORD* totalBytes, DWORD* numObjectTypes) {
  std::lock_guard<std::mutex> hold(gLock);
  // Not opened (or the service was not there at open): nothing to collect.
  if (gOpenCount == 0) return NoData(totalBytes, numObjectTypes);
  switch (Classify(valueName)) {
    case Query::foreign:
    case Query::costly:
      return NoData(totalBytes, numObjectTypes);
    case Query::items:
      if (!ListHolds(valueName, gTemplate.object.ObjectNameTitleIndex)) return NoData(totalBytes, numObjectTypes);
      break;
    case Query::global:
      break;
  }
  if (*totalBytes < kTotalBytes) return NoData(totalBytes, numObjectTypes, ERROR_MORE_DATA);
  // A reading that could not be had is no data, never a row of zeros with the fan running.
  if (!RefreshRecord()) return NoData(totalBytes, numObjectTypes);

  BYTE* out = static_cast<BYTE*>(*data);
  std::memcpy(out, &gTemplate, sizeof gTemplate);
  TavriPMCounterBlock block{};
  block.block.ByteLength = sizeof block;
  const std::int32_t* w = gRecord.words;
  const DWORD minus12 = static_cast<DWORD>(w[4]);
  const DWORD readings[7] = {static_cast<DWORD>(w[0]), static_cast<DWORD>(w[1]), static_cast<DWORD>(w[2]),
                             static_cast<DWORD>(w[3]), w[4] < 0 ? 0u - minus12 : minus12,  // as a magnitude
                             static_cast<DWORD>(w[5]), static_cast<DWORD>(w[6])};
  for (int i = 0; i < 7; ++i) {
    block.values[2 * i] = readings[i];
    block.values[2 * i + 1] = kBase;
  }
  block.values[14] = (w[7] & 1) == 0 ? 1 : 0;  // bit 0 clear: the fan is running
  std::memcpy(out + sizeof gTemplate, &block, sizeof block);
  *data = out + kTotalBytes;
  *totalBytes = kTotalBytes;
  *numObjectTypes = 1;
  return 0;
}

// The connection stays open for the next open in this process.
TAVRIPM_EXPORT DWORD CloseProc() {
  std::lock_guard<std::mutex> hold(gLock);
  if (gOpenCount > 0) --gOpenCount;
  return 0;
}
