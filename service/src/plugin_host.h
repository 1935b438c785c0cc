// The plug-in host: hardware plug-ins (*.HWX) and event plug-ins (*.EVX) of the current
// directory, their entry points, and the event threads that route hardware events.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "k20/k20_wire.h"
#include "plat/types.h"

// Kinds of monitoring hardware, as bits of a mask.
enum DriverType : DWORD {
  DRIVER_TYPE_TESSEL = 1,
  DRIVER_TYPE_BOARD = 2,
  DRIVER_TYPE_K20 = k20::DRIVER_TYPE_K20_MASK,
};

// Entry points of a hardware plug-in.
using ZrvInitFn = DWORD (*)();
using ZrvGetEventFn = DWORD (*)(DWORD* eventId, void* buffer, DWORD bufferSize, DWORD* length);
using ZrvStatusFn = DWORD (*)(HANDLE handle, DWORD statusCode, void* out, DWORD outSize, DWORD* outLength);
using ZrvIoControlFn = DWORD (*)(HANDLE handle, DWORD controlCode, const void* in, DWORD inLength, void* out,
                                 DWORD outSize, DWORD* outLength);
using ZrvOpenFn = HANDLE (*)();
using ZrvCloseHandleFn = void (*)(HANDLE handle);
// Entry points of an event plug-in.
using EvtInitFn = DWORD (*)();
using EvtProcessEventFn = int (*)(DWORD eventId, const void* data, DWORD length);

class CHardwareDll {
 public:
  struct InitError {
    DWORD code;
  };
  explicit CHardwareDll(const char* path);

  ZrvInitFn ZrvInit = nullptr;
  ZrvGetEventFn ZrvGetEvent = nullptr;
  ZrvStatusFn ZrvStatus = nullptr;
  ZrvIoControlFn ZrvIoControl = nullptr;
  ZrvOpenFn ZrvOpen = nullptr;
  ZrvCloseHandleFn ZrvCloseHandle = nullptr;
  DWORD DriverType = 0;
  HMODULE module = nullptr;
};

class CEventDll {
 public:
  struct InitError {
    DWORD code;
  };
  explicit CEventDll(const char* path);

  EvtInitFn EvtInit = nullptr;
  EvtProcessEventFn EvtProcessEvent = nullptr;
  DWORD TypeMask = 0;
  HMODULE module = nullptr;
};

// OR of the DriverType of every hardware plug-in loaded so far.
extern std::atomic<DWORD> ServiceDriverTypes;

DWORD DllInitThread(void* unused);
BOOL LoadHardwareDlls();
BOOL LoadEventDlls();
void StartEventThreads();
// Index of the first plug-in in load order whose mask shares a bit with `mask`, or -1.
int FindHardwareDll(DWORD mask);
int FindEventDll(DWORD mask);
// The plug-in at an index found above (plug-ins are never removed).
CHardwareDll* HardwareDllAt(int index);
CEventDll* EventDllAt(int index);
DWORD EventThread(void* hardwareIndex);
