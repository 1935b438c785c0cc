// The library's load and unload. The shared object's constructor runs before the host's own
// static initialisation, and so before the platform layer the library uses is ready (its device
// and pipe openers, for one); the attach therefore runs at the first call of any export, once.
// The destructor runs the detach; a process that ends with a quick exit (the services do) runs
// no destructor, so the detach is also registered to run then. It runs once either way.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "LifeCycle.h"
#include "plat/modules.h"

namespace {

std::atomic<bool> g_attached{false};
std::once_flag g_attach_once;

void Detach();

HMODULE OwnModule() {
  HMODULE module = nullptr;
  plat::GetModuleHandleEx(plat::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | plat::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const char*>(&OwnModule), &module);
  return module;
}

void Attach() {
  std::call_once(g_attach_once, [] {
    DllMain(OwnModule(), DLL_PROCESS_ATTACH, nullptr);
    g_attached = true;
    std::at_quick_exit(&Detach);
  });
}

void Detach() {
  if (g_attached.exchange(false)) DllMain(OwnModule(), DLL_PROCESS_DETACH, nullptr);
}

__attribute__((constructor)) void Load() { SetAttachOnFirstUse(&Attach); }

__attribute__((destructor)) void Unload() { Detach(); }

}  // namespace
