#include "plugin_host.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "plat/clock.h"
#include "plat/modules.h"
#include "plat/sync.h"
#include "plat/ui.h"
#include "VltZrvSr.h"  // the ids of the service's message table
#include "service_globals.h"

using namespace plat;

std::atomic<DWORD> ServiceDriverTypes{0};

namespace {

// The lists grow only on the loader thread; request and event threads read them concurrently,
// so every access holds this lock. Objects are never removed or freed while the process runs.
std::mutex& lists_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<CHardwareDll*>& hardware_list() {
  static auto* list = new std::vector<CHardwareDll*>;
  return *list;
}
std::vector<CEventDll*>& event_list() {
  static auto* list = new std::vector<CEventDll*>;
  return *list;
}

// After a failed event fetch other than "busy", the thread waits this long before it asks again,
// so a plug-in whose device fails at once does not keep a core busy.
constexpr DWORD kFailedFetchPauseMs = 250;
constexpr DWORD kEventBufferSize = 512;

std::string format(const char* pattern, const char* s, DWORD code) {
  char text[1024];
  std::snprintf(text, sizeof text, pattern, s, static_cast<int>(code));
  return text;
}

HMODULE load_or_throw(const char* path, auto error_type) {
  HMODULE module = LoadLibrary(path);
  if (module == nullptr) {
    DWORD error = GetLastError();  // before the box, which may change it
    MessageBox(nullptr, format("Unable to load library %s  Error Code = %d", path, error).c_str(), "ERROR",
               MB_OK | MB_ICONERROR);
    throw decltype(error_type){error};
  }
  return module;
}

template <class Fn, class Error>
Fn bind_or_throw(HMODULE module, const char* name) {
  void* entry = GetProcAddress(module, name);
  if (entry == nullptr) throw Error{GetLastError()};
  return reinterpret_cast<Fn>(entry);
}

}  // namespace

CHardwareDll::CHardwareDll(const char* path) {
  module = load_or_throw(path, InitError{0});
  ZrvInit = bind_or_throw<ZrvInitFn, InitError>(module, "ZrvInit");
  ZrvGetEvent = bind_or_throw<ZrvGetEventFn, InitError>(module, "ZrvGetEvent");
  ZrvStatus = bind_or_throw<ZrvStatusFn, InitError>(module, "ZrvStatus");
  ZrvIoControl = bind_or_throw<ZrvIoControlFn, InitError>(module, "ZrvIoControl");
  ZrvOpen = bind_or_throw<ZrvOpenFn, InitError>(module, "ZrvOpen");
  ZrvCloseHandle = bind_or_throw<ZrvCloseHandleFn, InitError>(module, "ZrvCloseHandle");
  DriverType = ZrvInit();
  if (DriverType == 0) throw InitError{ERROR_INVALID_HANDLE};
  // The mask joins ServiceDriverTypes only once the plug-in is in the list (LoadHardwareDlls).
}

CEventDll::CEventDll(const char* path) {
  module = load_or_throw(path, InitError{0});
  EvtInit = bind_or_throw<EvtInitFn, InitError>(module, "EvtInit");
  EvtProcessEvent = bind_or_throw<EvtProcessEventFn, InitError>(module, "EvtProcessEvent");
  TypeMask = EvtInit();
  if (TypeMask == 0) throw InitError{GetLastError()};
}

namespace {

// Loads every file of the pattern in name order into `list`; returns TRUE when one was added.
// A hardware plug-in's DriverType joins ServiceDriverTypes once it is in the list.
template <class Dll>
BOOL load_all(const char* pattern, bool clear_last_error, UINT box_flags, std::vector<Dll*>& list) {
  WIN32_FIND_DATA found;
  HANDLE search = FindFirstFile(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  BOOL added = FALSE;
  do {
    if (clear_last_error) SetLastError(0);
    std::string path = std::string(".\\") + found.cFileName;
    threads::guarded(
        [&] {
          try {
            auto dll = std::make_unique<Dll>(path.c_str());
            {
              std::lock_guard lock(lists_mutex());
              list.push_back(dll.get());
            }
            Dll* added_dll = dll.release();
            if constexpr (std::is_same_v<Dll, CHardwareDll>) ServiceDriverTypes.fetch_or(added_dll->DriverType);
            added = TRUE;
          } catch (const typename Dll::InitError& e) {
            MessageBox(nullptr,
                       format("An error has occured while loading library %s Error Code = %d", path.c_str(), e.code).c_str(),
                       "ERROR", box_flags);
          }
        },
        [&] {
          MessageBox(nullptr, format("An unknown error has occured while loading library %s", path.c_str(), 0).c_str(),
                     "ERROR", box_flags);
        });
  } while (FindNextFile(search, &found));
  FindClose(search);
  return added;
}

}  // namespace

BOOL LoadHardwareDlls() {
  return load_all<CHardwareDll>("*.HWX", true, MB_OK | MB_ICONERROR | MB_TOPMOST, hardware_list());
}

BOOL LoadEventDlls() { return load_all<CEventDll>("*.EVX", false, MB_OK | MB_ICONERROR, event_list()); }

DWORD DllInitThread(void*) {
  if (!LoadHardwareDlls()) {
    MessageBox(nullptr, "Unable to load Hardware Dll's", "ERROR", MB_OK | MB_ICONERROR | MB_TOPMOST);
    LogEvent(ghZrvEventSource, EVENT_NO_HARDWARE_DLLS);
  }
  if (LoadEventDlls()) {
    StartEventThreads();
  } else {
    MessageBox(nullptr, "Unable to load Event Dll's", "ERROR", MB_OK | MB_ICONERROR | MB_TOPMOST);
    LogEvent(ghZrvEventSource, EVENT_NO_EVENT_DLLS);
  }
  return 0;
}

void StartEventThreads() {
  std::size_t count;
  {
    std::lock_guard lock(lists_mutex());
    count = hardware_list().size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, EventThread, reinterpret_cast<void*>(i), 0, nullptr);
    if (thread == nullptr) {
      DWORD error = GetLastError();
      LogEvent(ghZrvEventSource, EVENT_NO_EVENT_THREAD);
      char text[128];
      std::snprintf(text, sizeof text, "Unable to start thread to process hardware events. Error Code = %d",
                    static_cast<int>(error));
      MessageBox(nullptr, text, "Zarvel Service ERROR", MB_OK | MB_ICONERROR | MB_TOPMOST);
    } else {
      CloseHandle(thread);
    }
  }
}

namespace {

// The index of the first plug-in in load order whose mask shares a bit with `mask`, or -1.
template <class Dll>
int first_sharing(const std::vector<Dll*>& list, DWORD Dll::*own_mask, DWORD mask) {
  std::lock_guard lock(lists_mutex());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->*own_mask & mask) return static_cast<int>(i);
  return -1;
}

template <class Dll>
Dll* at(const std::vector<Dll*>& list, int index) {
  std::lock_guard lock(lists_mutex());
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[index] : nullptr;
}

}  // namespace

int FindHardwareDll(DWORD mask) { return first_sharing(hardware_list(), &CHardwareDll::DriverType, mask); }

int FindEventDll(DWORD mask) { return first_sharing(event_list(), &CEventDll::TypeMask, mask); }

CHardwareDll* HardwareDllAt(int index) { return at(hardware_list(), index); }

CEventDll* EventDllAt(int index) { return at(event_list(), index); }

namespace {

// One event from the plug-in, handed to the event plug-in that serves its type.
void fetch_and_route(CHardwareDll* dll, const char* mask_text, BYTE (&buffer)[kEventBufferSize]) {
  const DWORD mask = dll->DriverType;
  DWORD id = 0, length = 0;
  DWORD result = dll->ZrvGetEvent(&id, buffer, sizeof buffer, &length);
  std::unique_ptr<BYTE[]> large;  // freed on every path
  void* data = buffer;
  if (result == ERROR_MORE_DATA) {
    large.reset(new BYTE[length]);
    data = large.get();
    result = dll->ZrvGetEvent(&id, data, length, &length);
  }
  if (result != ERROR_SUCCESS) {
    if (result != ERROR_BUSY && result != ERROR_MORE_DATA) Sleep(kFailedFetchPauseMs);
    return;
  }
  int target = FindEventDll(mask);
  if (target < 0) {
    char id_text[16];
    std::snprintf(id_text, sizeof id_text, "%d", static_cast<int>(id));
    LogEvent(ghZrvEventSource, EVENT_NO_EVENT_DLL_FOR_TYPE, id_text, mask_text);
    return;
  }
  EventDllAt(target)->EvtProcessEvent(id, data, length);
}

}  // namespace

DWORD EventThread(void* parameter) {
  CHardwareDll* dll = HardwareDllAt(static_cast<int>(reinterpret_cast<std::intptr_t>(parameter)));
  if (dll == nullptr) return 0;
  const DWORD mask = dll->DriverType;
  char mask_text[16];
  std::snprintf(mask_text, sizeof mask_text, "%d", static_cast<int>(mask));
  BYTE buffer[kEventBufferSize];
  for (;;) {
    threads::guarded([&] { fetch_and_route(dll, mask_text, buffer); },
                     [&] { LogEvent(ghZrvEventSource, EVENT_EVENT_THREAD_EXCEPTION, mask_text); });
  }
}
