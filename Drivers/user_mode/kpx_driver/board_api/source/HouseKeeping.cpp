#include "HouseKeeping.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Exception.h"
#include "HostInfo.h"
#include "KpxBuilders.h"
#include "Krlapi.h"
#include "LifeCycle.h"
#include "NT_MUTAN.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "NT_THRED.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/sysinfo.h"

const Threshold kThresholds[kThresholdCount] = {
    {"Temperature High", 400},
    {"Temperature Low", 150},
    {"Temperature Panic", 500},
    {"Temperature Rising", 60},
    {"Temperature Start", 400},
    {"Remote Temperature High", 400},
    {"Remote Temperature Low", 150},
    {"Remote Temperature Panic", 500},
    {"Remote Temperature Rising", 60},
    {"Remote Temperature Start", 400},
    {"Voltage Plus 5 High", 700},
    {"Voltage Plus 5 Low", 300},
    {"Voltage Minus 5 High", 700},
    {"Voltage Minus 5 Low", 300},
    {"Voltage Plus 12 High", 1400},
    {"Voltage Plus 12 Low", 1000},
    {"Voltage Minus 12 High", 1400},
    {"Voltage Minus 12 Low", 1000},
};

namespace {

constexpr const char* kLibraryKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";
constexpr int kHouseTimeout = 10000;   // the board API's writer time-out (ms)
constexpr DWORD kThreadEndWait = 5000;  // ms for the thread to end at its next blocking point

// This process's housekeeping thread and the probes it started (kept so that the library's
// detach can end them rather than leave them running while it goes).
struct HouseKeeper {
  std::mutex mutex;
  std::unique_ptr<NT_THRED> thread;
  std::vector<std::unique_ptr<NT_THRED>> probes;
};

HouseKeeper& Keeper() {
  static HouseKeeper* keeper = new HouseKeeper;  // never destroyed: the thread may outlive statics
  return *keeper;
}

// The board's set-up: thresholds, host state 2, then the host information, the date and the
// time. The date and the time come from one reading of the clock, so a set-up across midnight
// never gives the board the new day with the old day's time.
void SetUp(ThreadManager& tm) {
  try {
    ReadRegistry(tm);
    KpxMessage state = KpxMakeHostState(KpxHostState::SetUpDone);
    tm.SendRequest(state);
    plat::SYSTEMTIME now;
    plat::GetLocalTime(&now);
    KpxMessage time = KpxMakeTimeAndZone(now, TimeZoneInfo());
    KpxMessage date = KpxMakeDate(now);
    KpxMessage host = KpxMakeHostInformation(LibraryModule());
    tm.SendRequest(host);
    tm.SendRequest(date);
    tm.SendRequest(time);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("Krlapi::KPXHouseKeeping():Error Initializing the DLL\n");
  }
}

// A probe runs alongside; several may run at once. Probes that ended are forgotten here.
void StartProbe() {
  HouseKeeper& keeper = Keeper();
  std::lock_guard lock(keeper.mutex);
  std::erase_if(keeper.probes, [](const std::unique_ptr<NT_THRED>& probe) { return probe->Wait(0) == 1; });
  keeper.probes.push_back(std::make_unique<NT_THRED>(&BoardProbeThread, nullptr, 0, 0, nullptr));
}

// Ends a thread at its next blocking point and waits for it (bounded).
void EndThread(NT_THRED& thread) {
  try {
    thread.Terminate(0);
    thread.Wait(kThreadEndWait);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
}

// One record of the misc queue. Exceptions of the library go to the caller's loop.
void Serve(ThreadManager& tm, const KpxMessage& record) {
  switch (record.GetId()) {
    case KpxMsg::TextRequest: {
      KpxMessage reply = KpxMakeTextReply(record.GetWord(0), LibraryModule());
      tm.SendRequest(reply);
      break;
    }
    case KpxMsg::Reinitialize:
      SetUp(tm);
      break;
    case KpxMsg::ReinitializeRequest: {
      KpxMessage setup(KpxMsg::Reinitialize);
      if (!tm.PUT(MSGMAN::kMiscQueue, setup)) throw QueueException();
      break;
    }
    case KpxMsg::ProbeBoard:
      StartProbe();
      break;
    default:
      break;  // 65, 8194 and anything else: taken and dropped
  }
}

}  // namespace

float ThresholdValue(int index, DWORD value) {
  double divisor = index < 10 ? 10.0 : 100.0;
  return static_cast<float>(static_cast<double>(value) / divisor);
}

void ReadRegistry(ThreadManager& tm) {
  DWORD values[kThresholdCount];
  for (int i = 0; i < kThresholdCount; ++i) values[i] = kThresholds[i].fallback;
  try {
    NT_SEC sec;
    NT_Reg key;
    DWORD made = key.Create(kLibraryKey, plat::HKEY_LOCAL_MACHINE, kThresholdKeyClass, 0, plat::KEY_ALL_ACCESS,
                            sec.GetAttributes());
    for (int i = 0; i < kThresholdCount; ++i) {
      // A missing value, or one that is not a number (another type, under 4 bytes), gets its
      // default back.
      if (made == plat::REG_CREATED_NEW_KEY || !key.QueryDword(kThresholds[i].value, &values[i])) {
        values[i] = kThresholds[i].fallback;
        key.SetDword(kThresholds[i].value, values[i]);
      }
    }
    float v[kThresholdCount];
    for (int i = 0; i < kThresholdCount; ++i) v[i] = ThresholdValue(i, values[i]);

    KpxMessage rails = KpxMakeList(KpxMsg::SetVoltageThresholds);
    KpxAppendVoltageThreshold(rails, "Plus 5 Volts", v[11], v[10]);
    KpxAppendVoltageThreshold(rails, "Minus 5 Volts", -v[13], -v[12]);
    KpxAppendVoltageThreshold(rails, "Plus 12 Volts", v[15], v[14]);
    KpxAppendVoltageThreshold(rails, "Minus 12 Volts", -v[17], -v[16]);
    tm.SendRequest(rails);

    KpxMessage sensors = KpxMakeList(KpxMsg::SetTemperatureThresholds);
    KpxAppendTemperatureThreshold(sensors, "On Board", v[1], v[0], v[2], v[3], v[4]);
    KpxAppendTemperatureThreshold(sensors, "Remote", v[6], v[5], v[7], v[8], v[9]);
    tm.SendRequest(sensors);
    key.Close();
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("KRPAPI::ReadRegistry:Setting Metric Values \n");
  }
}

DWORD KPXHouseKeeping(void*) {
  std::unique_ptr<ThreadManager> tm;
  try {
    NT_SEC sec;
    NT_MUTAN house(kHouseMutex, sec.GetAttributes(), FALSE);
    DebugPrint("HouseKeeping::Waiting[%d]\n", AttachedCount());
    // Held until this thread ends: a holder that ended before hands it over all the same.
    house.Wait(plat::INFINITE);
    tm = std::make_unique<ThreadManager>(kHouseTimeout, ThreadManager::kWriterFile);
    DebugPrint("KPXHousekeeping Thread Started\n");
    for (;;) {
      try {
        KpxMessage record;
        if (!tm->GET(MSGMAN::kMiscQueue, record)) {
          // Nothing delivered (the queue failed): nothing to act on, and no spinning on a
          // queue that keeps failing.
          plat::Sleep(ThreadManager::kReadErrorPause);
          continue;
        }
        Serve(*tm, record);
      } catch (const Exception&) {
        // A failed queue operation or text reply: the loop goes on.
      }
    }
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("KPXHouseKeeping::File exception encountered\n");
    DebugPrint("KPXHousekeeping Thread Ending\n");
  }
  return 0;
}

DWORD BoardProbeThread(void*) {
  try {
    ThreadManager tm(-1, ThreadManager::kWriterFile);
    try {
      KpxMessage probe(KpxMsg::ReadVoltages);
      tm.SendRequest(probe);  // waits for the voltages (68) as long as the reply wait allows
    } catch (...) {
      PLAT_RETHROW_FORCED_UNWIND();
      // No answer: the board is reset, through a board handle of this process. It is closed
      // also when the library's detach ends this thread (the board API refuses handles then).
      struct Board {
        HANDLE handle = KrlDvrOpen();
        ~Board() {
          if (handle != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle);
        }
      } board;
      KrlReset(board.handle);
    }
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
  return 0;
}

BOOL StartHouseKeeping() {
  HouseKeeper& keeper = Keeper();
  std::lock_guard lock(keeper.mutex);
  if (keeper.thread) return TRUE;
  try {
    keeper.thread = std::make_unique<NT_THRED>(&KPXHouseKeeping, nullptr, 0, 0, nullptr);
    return TRUE;
  } catch (const Exception&) {
    return FALSE;
  }
}

void StopHouseKeeping() {
  HouseKeeper& keeper = Keeper();
  std::unique_ptr<NT_THRED> thread;
  {
    std::lock_guard lock(keeper.mutex);
    thread = std::move(keeper.thread);
  }
  // The housekeeping thread ends at its next blocking point (the mutex or the misc queue); the
  // mutex it held passes to a waiting housekeeping thread of another process. Then no probe
  // starts any more, and those running end too.
  if (thread) EndThread(*thread);
  std::vector<std::unique_ptr<NT_THRED>> probes;
  {
    std::lock_guard lock(keeper.mutex);
    probes.swap(keeper.probes);
  }
  for (auto& probe : probes) EndThread(*probe);
}
