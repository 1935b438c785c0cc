/*
 * Registers a counter DLL in a fixed order: take the driver name from the ini file, unload an
 * earlier registration if the Performance key is there, write the key's entries, then run lodctr.
 * Each helper that fails shows its own error box and returns false, so WinMain only has to turn
 * that into kFailed. Nothing is rolled back: a failed lodctr leaves the key behind, and the next
 * run then takes the re-install path.
 */
#include "ctrinst.h"

#include <string>
#include <utility>

#include "plat/names.h"
#include "plat/perflib.h"
#include "plat/process.h"
#include "plat/profile.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/ui.h"
#include "zrv/child_program.h"

namespace ctrinst {
namespace {

using namespace plat;

constexpr const char* kIniFile = ".\\ANYCount.ini";
constexpr const char* kIniName = "ANYCount.ini";
// Includes the terminating zero, so at most 99 characters of the name are read.
constexpr DWORD kDriverNameSize = 100;

void error_box(const std::string& text) { MessageBox(nullptr, text.c_str(), "ERROR", MB_OK | MB_ICONERROR); }
void info_box(const std::string& text) { MessageBox(nullptr, text.c_str(), "INFO", MB_OK | MB_ICONINFORMATION); }

using zrv::ChildRun;

// The exit code means something only when the outcome is `finished`, which is why both callers
// switch on the outcome first.
ChildRun run_child(std::string command_line, bool silent) {
  return zrv::RunChildProgram(std::move(command_line), kChildWaitMs, silent);
}

// Removes an earlier registration's names and help texts. A service that has none (exit code 2)
// or an unlodctr that hangs (it is ended) lets the installation go on.
bool unload_counters(const std::string& driver, bool silent) {
  ChildRun run = run_child("unlodctr " + process::quote_argument(driver), silent);
  switch (run.outcome) {
    case ChildRun::not_started:
    case ChildRun::wait_failed:
      error_box("ERROR executing unlodctr");
      return false;
    case ChildRun::timed_out:
      return true;
    case ChildRun::finished:
      break;
  }
  if (run.exit_code == ERROR_SUCCESS || run.exit_code == ERROR_FILE_NOT_FOUND) return true;
  error_box("unlodctr " + driver + " failed with error " + std::to_string(run.exit_code));
  return false;
}

// Unlike unlodctr, a lodctr that runs out of time is a failure, because its texts cannot be
// assumed loaded.
bool load_counters(bool silent) {
  ChildRun run = run_child("lodctr ANYcount.ini", silent);
  switch (run.outcome) {
    case ChildRun::not_started:
    case ChildRun::wait_failed:
      error_box("Could not execute lodctr");
      return false;
    case ChildRun::timed_out:
      error_box("lodctr did not finish within " + std::to_string(kChildWaitMs / 1000) + " seconds");
      return false;
    case ChildRun::finished:
      break;
  }
  if (run.exit_code == ERROR_SUCCESS) return true;
  error_box("lodctr failed with error " + std::to_string(run.exit_code));
  return false;
}

// The size of REG_SZ data counts the terminating zero: "OpenProc" is stored as 9 bytes.
bool set_entry(HKEY key, const char* name, const std::string& data) {
  if (RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                    static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS)
    return true;
  error_box(std::string("Unable to add entry <") + name + ">");
  return false;
}

}  // namespace

std::string DriverName() {
  char value[kDriverNameSize];
  // A missing file or entry yields the default, one blank, so a length of 1 or less means no
  // usable name; a one-character name is refused with it.
  DWORD length = GetPrivateProfileString("info", "drivername", " ", value, sizeof value, kIniFile);
  if (length <= 1) return {};
  std::string name(value, length);
  name = name.substr(0, name.find('.'));
  return perflib::valid_service_name(name) ? name : std::string();
}

int WinMain(HINSTANCE, HINSTANCE, char* command_line, int) {
  const bool silent = names::to_lower(command_line ? command_line : "").find("hide") != std::string::npos;

  const std::string driver = DriverName();
  if (driver.empty()) {
    error_box(std::string("The ini file ") + kIniName + " does not have the proper entries");
    return kFailed;
  }
  const std::string key_name = perflib::performance_key(driver);

  HKEY key = nullptr;
  // This open only tests whether the key exists; any failure is treated as a first install.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (!silent && MessageBox(nullptr, "Performance Key already exists, Would you like to re-install?", "",
                              MB_OKCANCEL) != IDOK) {
      RegCloseKey(key);
      info_box("Installation canceled by user");
      return kFailed;
    }
    const bool unloaded = unload_counters(driver, silent);
    RegCloseKey(key);
    if (!unloaded) return kFailed;
  }

  // An existing key is opened rather than refused, so a re-install overwrites its entries.
  DWORD disposition = 0;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                     nullptr, &key, &disposition) != ERROR_SUCCESS) {
    error_box("Unable to create key");
    return kFailed;
  }
  // The first failed entry ends the chain, so one box appears. The three procedure names must
  // match the DLL's exports exactly.
  const bool written = set_entry(key, "Library", driver + ".dll") && set_entry(key, "Open", "OpenProc") &&
                       set_entry(key, "Close", "CloseProc") && set_entry(key, "Collect", "CollectProc");
  RegCloseKey(key);
  if (!written || !load_counters(silent)) return kFailed;

  if (!silent) info_box("The Performance Monitor additions were installed successfully");
  return kSucceeded;
}

}  // namespace ctrinst
