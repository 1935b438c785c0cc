/*
 * Resolves the desktop driver at run time through dlopen: the first request checks setting and
 * display, loads the module and calls its entry point, and later requests get that same result, a
 * failure included.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "plat/dialog.h"
#include "plat/machine.h"
#include "plat/registry.h"

namespace fs = std::filesystem;

namespace plat::dialog {
namespace {

bool has_display() {
  // A variable that is set but empty counts as no display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

fs::path beside_program(const char* file) {
  std::error_code error;
  // For /opt/app/bin/tool this yields /opt/app/bin/plat_desktop.so, whatever the working
  // directory; if the link cannot be read, dlopen searches for the bare name.
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path(file) : program.parent_path() / file;
}

std::shared_ptr<Driver> load() {
  fs::path root = machine::local_root();
  if (settings::get_dword(root, "Desktop", 0) != 1 || !has_display()) return nullptr;
  std::string module = settings::get_string(root, "DesktopModule", beside_program("plat_desktop.so").string());
  // RTLD_NOW makes a module with unresolved functions fail here, not in the middle of a dialog.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<Driver* (*)()>(::dlsym(handle, kDesktopEntry)) : nullptr;
  Driver* driver = entry ? entry() : nullptr;
  if (!driver) {
    std::fprintf(stderr, "desktop module %s not usable: %s\n", module.c_str(), handle ? "no driver" : ::dlerror());
    return nullptr;
  }
  // The module is never unloaded, and its driver lives as long as the process.
  return std::shared_ptr<Driver>(driver, [](Driver*) {});
}

}  // namespace

std::shared_ptr<Driver> desktop_driver() {
  static std::once_flag once;
  static std::shared_ptr<Driver>* driver = nullptr;
  // Concurrent first callers wait here until the load is done; the pointer is never deleted, so
  // exit-time destructors leave it valid.
  std::call_once(once, [] { driver = new std::shared_ptr<Driver>(load()); });
  return *driver;
}

}  // namespace plat::dialog
