#include "LifeCycle.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "AttachTable.h"
#include "BoardDeviceFile.h"
#include "Exception.h"
#include "KpxBuilders.h"
#include "NT_EvtLog.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "ThreadManager.h"
#include "dbgprint.h"
#include "plat/io.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/ui.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";
constexpr const char* kDeviceValue = "Device Driver";
constexpr const char* kDefaultDevice = "\\\\.\\KPX";
constexpr DWORD kNoDriverEntry = 0x8FFF0016;
constexpr int kCleanUpTimeout = 10000;  // ms for the final host state to reach the board
// The process ends with this code after an exception nothing caught: a crash, not a success.
constexpr int kUnhandledExitCode = 3;

// This process's part in the shared board. Written by attach and detach only (which the loader
// runs one at a time); read by the board operations.
struct Library {
  std::atomic<bool> initialised{false};
  HMODULE instance = nullptr;
  std::unique_ptr<AttachTable> table;
  std::unique_ptr<ThreadManager> first;  // made by the first attached process of the system
};

Library& Self() {
  static Library* library = new Library;  // never destroyed: board calls may outlive statics
  return *library;
}

// Whether the board device can be opened now.
bool DeviceExists(const char* name) {
  HANDLE device = plat::CreateFile(name, plat::GENERIC_READ | plat::GENERIC_WRITE,
                                   plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
                                   plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == plat::INVALID_HANDLE_VALUE || device == nullptr) return false;
  plat::CloseHandle(device);
  return true;
}

[[noreturn]] void UnhandledException() {
  plat::MessageBox(nullptr, "Unhandled Exception caught, exiting ZRVDLL.DLL", "Application Error", plat::MB_OK);
  std::_Exit(kUnhandledExitCode);
}

// The handler covers the library's own attach and detach work on the loading thread; the host's
// handler is back in place once that work is done.
class TerminateHandlerScope {
 public:
  TerminateHandlerScope() : previous_(std::set_terminate(&UnhandledException)) {}
  ~TerminateHandlerScope() { std::set_terminate(previous_); }
  TerminateHandlerScope(const TerminateHandlerScope&) = delete;
  TerminateHandlerScope& operator=(const TerminateHandlerScope&) = delete;

 private:
  std::terminate_handler previous_;
};

// The first attached process of the system: the board reader and writer, and the board's set-up
// asked of the housekeeping thread.
bool FirstProcess(Library& self) {
  if (!self.first) self.first = std::make_unique<ThreadManager>(10000, ThreadManager::kWriterFile);
  KpxMessage setup(KpxMsg::Reinitialize);
  if (!self.first->PUT(MSGMAN::kMiscQueue, setup)) throw Exception();
  return true;
}

}  // namespace

bool LibraryInitialised() { return Self().initialised.load(); }

HMODULE LibraryModule() { return Self().instance; }

namespace {
std::atomic<void (*)()> g_first_use{nullptr};
}

void SetAttachOnFirstUse(void (*attach)()) { g_first_use = attach; }

void AttachOnFirstUse() {
  if (auto attach = g_first_use.load()) attach();
}

AttachTable* Attachment() { return LibraryInitialised() ? Self().table.get() : nullptr; }

int AttachedCount() {
  AttachTable* table = Attachment();
  if (table == nullptr) return 0;
  try {
    return table->Count();
  } catch (const Exception&) {
    return 0;
  }
}

const char* DrvInfo::GetDriverName() {
  if (!name_.empty()) return name_.c_str();
  try {
    NT_SEC sec;
    NT_Reg key;
    key.Create(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, sec.GetAttributes());
    DWORD type = 0, size = 0;
    char* data = key.Query(kDeviceValue, &type, &size);
    if (data != nullptr && (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ) && data[0] != '\0') name_ = data;
    delete[] data;
    if (!name_.empty()) return name_.c_str();
  } catch (const Exception&) {
  }
  try {
    ErrorReporting source("ZARV");
    ErrorReporting site("DrvInfo", "GetDriverName");
    site.Report(kNoDriverEntry, 50);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
  }
  fallback_ = kDefaultDevice;  // not kept: the next lookup reads the registry again
  return fallback_.c_str();
}

int CleanUpThread(void*) {
  try {
    DrvInfo info;
    BoardDeviceFile device(info.GetDriverName(), 0, kCleanUpTimeout);
    device.WriteMessage(KpxMakeHostState(KpxHostState::Unloaded));
    device.Close();
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("CleanUpThread::Error Cleaning Up DLL on Exit\n");
  }
  return 0;
}

int InitDLL(HMODULE instance, DWORD reason, void*) {
  Library& self = Self();
  if (reason == DLL_PROCESS_ATTACH) {
    self.instance = instance;
    TerminateHandlerScope handler;
    int result = TRUE;
    int count = 0;
    try {
      self.table = std::make_unique<AttachTable>();
      // The test of the count and the count itself change in one step for the whole system.
      if (!self.table->Join([&] { return FirstProcess(self); }, &count)) result = FALSE;
    } catch (const Exception&) {
      result = FALSE;
    } catch (...) {
      PLAT_RETHROW_FORCED_UNWIND();
      DebugPrint("KRPAPI::InitDLL::DLL exiting with an Error (%d)\n", static_cast<int>(plat::GetLastError()));
      result = FALSE;
    }
    if (!result) {
      // A failed load leaves nothing running and nothing counted.
      self.first.reset();
      self.table.reset();
      return FALSE;
    }
    if (!StartHouseKeeping()) DebugPrint("KRLAPI::Error Line %d\n", 179);
    DebugPrint("Krpapi:InitDLL:Returning\n");
    return result;
  }
  if (reason == DLL_PROCESS_DETACH) {
    TerminateHandlerScope handler;
    StopHouseKeeping();
    int left = 0;
    try {
      left = self.table ? self.table->Leave([] { CleanUpThread(nullptr); }) : 0;
      DebugPrint("Krpapi:InitDLL:DLL_PROCESS_DETACH\n");
      self.first.reset();
    } catch (...) {
      PLAT_RETHROW_FORCED_UNWIND();
      DebugPrint("User exception de-initializing DLL\n");
    }
    // Board handles still open keep their thread manager; the process's board threads end here
    // all the same, so none of them runs on while the library goes.
    ThreadManager::SHUTDOWNCOM();
    self.table.reset();
    DebugPrint("Detach::The Module Opencount = %d\n", left);
    DebugPrint("ZRVDLL:Unloading No Error Opencount = %d\n", left);
  }
  return TRUE;
}

BOOL DllMain(HMODULE instance, DWORD reason, void* reserved) {
  Library& self = Self();
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      DebugPrint("Zarvel DLL [DLL_PROCESS_ATTACH]\n");
      DebugPrint("Initializing the Runtime library\n");
      DrvInfo info;
      DebugPrint("Krlapi:Runtime initilized\n");
      errno = 0;
      BOOL result = TRUE;
      const char* device = info.GetDriverName();
      if (!DeviceExists(device)) {
        self.initialised = false;
        plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
      } else {
        ThreadManager::SetDeviceName(device);
        ThreadManager::SetAttachedCount(&AttachedCount);
        result = InitDLL(instance, reason, reserved);
        DebugPrint("Krlapi:DLL initilized\n");
        self.initialised = result != FALSE;
      }
      if (result) {
        DebugPrint("Zarvel DLL Loaded\n");
        DebugPrint("The Module Opencount = %d\n", AttachedCount());
      }
      return result;
    }
    case DLL_PROCESS_DETACH:
      DebugPrint("Zarvel DLL [DLL_PROCESS_DETACH]\n");
      if (self.initialised.exchange(false)) InitDLL(instance, reason, reserved);
      return TRUE;
    case DLL_THREAD_ATTACH:
      DebugPrint("Zarvel DLL [DLL_THREAD_ATTACH]\n");
      return TRUE;
    case DLL_THREAD_DETACH:
      DebugPrint("Zarvel DLL [DLL_THREAD_DETACH]\n");
      return TRUE;
    default:
      return TRUE;
  }
}
