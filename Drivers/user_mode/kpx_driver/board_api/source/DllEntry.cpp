// The library's load and unload: the constructor and destructor of the shared object run the
// entry point's attach and detach. A process that ends with a quick exit (the services do) runs
// no destructor, so the detach is also registered to run then; it runs once either way.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "LifeCycle.h"
#include "plat/modules.h"

namespace {

std::atomic<bool> g_attached{false};

HMODULE OwnModule() {
  HMODULE module = nullptr;
  plat::GetModuleHandleEx(plat::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | plat::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const char*>(&OwnModule), &module);
  return module;
}

void Detach() {
  if (g_attached.exchange(false)) DllMain(OwnModule(), DLL_PROCESS_DETACH, nullptr);
}

__attribute__((constructor)) void Load() {
  DllMain(OwnModule(), DLL_PROCESS_ATTACH, nullptr);
  g_attached = true;
  std::at_quick_exit(&Detach);
}

__attribute__((destructor)) void Unload() { Detach(); }

}  // namespace
