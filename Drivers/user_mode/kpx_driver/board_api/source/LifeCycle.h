// The driver library's attach and detach in a process. When the management board's device
// exists at attach, the process joins the one shared board of the system: it is counted among
// the attached processes, the first of them starts the board reader and writer and asks for the
// board's set-up, and each starts its housekeeping. The last to detach writes the final host
// state (49 {5}) to the board. Without the device the library stays uninitialised: no thread,
// no shared object; the Tessel driver and the simulator still serve the board API.
#pragma once
#include <string>

#include "plat/types.h"

class AttachTable;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// The library's entry point, run by its load-time constructor and its unload-time destructor.
BOOL DllMain(HMODULE instance, DWORD reason, void* reserved);
// The attach and detach work of an initialised process (from DllMain only).
int InitDLL(HMODULE instance, DWORD reason, void* reserved);
// The last process's final message to the board: host state 5. Returns 0.
int CleanUpThread(void* unused);

// The shared object's attach, run once by the first call of any export (the host's platform
// layer is not ready yet while the object's constructor runs). Without it (the library's code
// linked into a test) the caller runs DllMain itself.
void SetAttachOnFirstUse(void (*attach)());
void AttachOnFirstUse();

// The library's module, as its attach was given it (its string table is there).
HMODULE LibraryModule();
// Whether this process attached while the board device existed.
bool LibraryInitialised();
// The table of attached processes of an initialised process (null otherwise).
AttachTable* Attachment();
// Attached processes in the system (0 in an uninitialised process).
int AttachedCount();

// The board device's name: the registry value "Device Driver" under the driver library's key,
// else (with warning 0x8FFF0016 under the source "ZARV") "\\.\KPX". One object per use.
class DrvInfo {
 public:
  DrvInfo() = default;
  DrvInfo(const DrvInfo&) = delete;
  DrvInfo& operator=(const DrvInfo&) = delete;
  const char* GetDriverName();

 private:
  std::string name_;  // kept once read
  std::string fallback_;
};

// The housekeeping thread (HouseKeeping.h): started in every initialised process at attach,
// stopped at detach.
BOOL StartHouseKeeping();
void StopHouseKeeping();
