/*
 * Runs one console upgrade session: finds the system and installation directories, takes one menu
 * choice and carries it out. run() builds an Installer from the two directories and hands it the
 * key. Each option stops services before it replaces files, then works through copy_into(),
 * regini() and run_child(), which return false on failure so that the option can go on or give up.
 * The directories stay fixed for the whole session; a refused reboot is remembered in the
 * Installer and turns the exit code into kHalted. End of console input travels as an InputEnded
 * exception from key_echoed() up to run().
 */
#include "installer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/conio.h"
#include "plat/errors.h"
#include "plat/io.h"
#include "plat/modules.h"
#include "plat/process.h"
#include "plat/scm.h"
#include "plat/shutdown.h"
#include "plat/sync.h"
#include "plat/sysinfo.h"
#include "plat/ui.h"
#include "zrv/child_program.h"
#include "zrv/common.h"

namespace install {
namespace {

using namespace plat;

// Clock milliseconds.
constexpr DWORD kRegistryScriptMs = 15000;
constexpr DWORD kExpandMs = 15000;
constexpr DWORD kCounterSetupMs = 40000;
// stop_services() sleeps this long once per call, not once per service.
constexpr DWORD kServicesStopMs = 10000;
// The longest path the installer formats (a MAX_PATH buffer with its NUL).
constexpr std::size_t kMaxPathChars = MAX_PATH - 1;

constexpr const char* kLocalMachine = "\\\\.";
constexpr const char* kServiceName = "Zarvel";
constexpr const char* kSnmpService = "SNMP";
constexpr const char* kLumethService = "Lumeth";

// The numbers must agree with the key range that run() accepts and with the cases in
// Installer::option().
const char* const kMenu =
    "\n\nInstall Options:\n\n"
    "1.  Veltro Corvantis K20 built in server management hardware support\n\n"
    "2.  Update Brantel Module support (for any server with BVX)\n\n"
    "3.  Update Veltro System Tessel support\n\n"
    "4.  Only install client software (updates user interface)\n\n"
    "5.  Only install Orvanta SNMP Agent\n\n"
    "6.  Only apply Lumeth patch for SnmpTrap action\n\n"
    "7.  Exit this program.\n\n"
    "Please select your choice:  ";
const char* const kNotAllInstalled = "\n\nERROR: All Components were not installed successfuly!\n\n";

// The console's input has ended: nobody can answer any more.
struct InputEnded {};

void say(const char* text) { std::fputs(text, stdout); }

// Throwing here spares each prompt its own check for ended input; run() catches it and returns
// kHalted. Callers can rely on a result that is not negative.
int key_echoed() {
  int key = _getche();
  if (key < 0) throw InputEnded{};
  return key;
}

// Asks until Y or N (either case) is pressed; other keys beep.
bool ask(const char* question) {
  // The question is printed once; after a wrong key only the beep follows and the loop waits for
  // the next key.
  say(question);
  for (;;) {
    // toupper() is defined only for unsigned char values and EOF, which is one more reason why
    // key_echoed() must not return other negative values.
    int key = std::toupper(key_echoed());
    if (key == 'Y' || key == 'N') {
      say("\n");
      return key == 'Y';
    }
    MessageBeep(MB_ICONASTERISK);
  }
}

// "DIR/NAME", or nothing when it would not fit a MAX_PATH buffer.
std::optional<std::string> join(const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  // With MAX_PATH at 260 the limit is 259 characters: a path of 259 passes, one of 260 has no room
  // left for the NUL and is refused.
  if (path.size() > kMaxPathChars) return std::nullopt;
  return path;
}

// Copies `source` (in the current directory) into `dir` as `target_name`, replacing it.
bool copy_into(const std::string& dir, const char* source, const char* target_name) {
  auto target = join(dir, target_name);
  // FALSE is CopyFile's "fail if exists" argument, so an older file is overwritten. When join()
  // gives nothing, the copy is not tried and the result is false, the same as for a failed copy.
  return target && CopyFile(source, target->c_str(), FALSE);
}
bool copy_into(const std::string& dir, const char* source) { return copy_into(dir, source, source); }

// Runs a child program with its bounded wait; true only when it ended with exit code 0. Any
// other end is said, then the caller says which step failed.
bool run_child(const std::string& command_line, DWORD timeout_ms, bool hidden) {
  // The command line is passed on as it is, so a caller must already have quoted any argument that
  // may contain blanks.
  const zrv::ChildRun run = zrv::RunChildProgram(command_line, timeout_ms, hidden);
  switch (run.outcome) {
    case zrv::ChildRun::finished:
      if (run.exit_code == 0) return true;
      std::printf("ERROR: \"%s\" ended with exit code %u.\n", command_line.c_str(), run.exit_code);
      return false;
    case zrv::ChildRun::timed_out:
      std::printf("ERROR: \"%s\" did not finish within %u seconds.\n", command_line.c_str(), timeout_ms / 1000);
      // The limit is held in milliseconds and shown in whole seconds: 15000 prints as 15.
      return false;
    case zrv::ChildRun::not_started:
      std::printf("ERROR: \"%s\" could not be started. Error Code = %u\n", command_line.c_str(), run.error);
      return false;
    case zrv::ChildRun::wait_failed:
      std::printf("ERROR: waiting for \"%s\" failed. Error Code = %u\n", command_line.c_str(), ERROR_SEM_TIMEOUT);
      return false;
  }
  // Reached only if the outcome is none of the four cases, and then it counts as a failure.
  return false;
}

// The script is named without a directory, so it is looked up from the current directory, the
// installation source. Hidden is the default; only install_service() asks for a visible run.
bool regini(const char* script, bool hidden = true) {
  return run_child(std::string("regini ") + script, kRegistryScriptMs, hidden);
}

// Sends the stop control or starts a service of the local machine; 0 or the Win32 error.
DWORD control_service(const char* name, bool start) {
  SC_HANDLE manager = OpenSCManager(kLocalMachine, nullptr, GENERIC_READ);
  if (manager == nullptr) return GetLastError();
  DWORD error = 0;
  // Only the one right that the request needs is asked for, start or stop.
  SC_HANDLE service = OpenService(manager, name, start ? SERVICE_START : SERVICE_STOP);
  if (service == nullptr) {
    // The error is read before the manager handle is closed, since a later API call may overwrite
    // the thread's last error.
    error = GetLastError();
  } else {
    SERVICE_STATUS status{};
    // Both calls return once the request is accepted, not when the service has reached its new
    // state; stop_services() therefore adds a pause. The status is filled in because
    // ControlService requires the buffer, and is not read.
    BOOL ok = start ? StartService(service, 0, nullptr) : ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (!ok) error = GetLastError();
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return error;
}

// Stops the services (a result is of no interest: one that is not installed or not running is
// simply skipped), then gives them a fixed time to end.
void stop_services(std::initializer_list<const char*> names, const char* waiting) {
  // The requests all go out first and the services then share one pause, so five names cost about
  // 10 seconds, not 50. A service still running after that may keep its files in use, and the copy
  // over them then fails and is reported.
  for (const char* name : names) control_service(name, false);
  say(waiting);
  Sleep(kServicesStopMs);
}
void stop_all_services(const char* waiting) {
  stop_services({kServiceName, kSnmpService, kLumethService, "Brisq", "Tollan"}, waiting);
}

// The two nt values pick the HAL file. For tessel_servers(), refused means an error text and a
// normal end through the key prompt, while halt makes the program end at once with kHalted.
enum class Version { nt350, nt351, refused, halt };

// Which HAL the running system takes, with the texts of a system that takes none.
Version check_version() {
  OSVERSIONINFOA info;
  if (!GetVersionExA(&info)) {
    say("ERROR: Could not retrieve OS version information, not installing Tessel HAL\n\n");
    return Version::refused;
  }
  // The platform is checked before the version numbers, because those are compared as Windows NT
  // versions below.
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    if (info.dwPlatformId == VER_PLATFORM_WIN32s)
      say("ERROR: This program is not valid on Windows 3.x with Win32s, must run Windows NT 3.5 or 3.51!\n");
    else if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
      say("ERROR: This program is not valid on Windows 95, must run Windows NT 3.5 or 3.51!\n");
    else
      say("ERROR: Unknown OS running, must run Windows NT 3.5 or 3.51\n");
    say("\tNot updating HAL\n");
    return Version::refused;
  }
  // The minor version is compared as a whole number: 3.5 is reported as major 3, minor 50, and
  // 3.51 as minor 51.
  if (info.dwMajorVersion == 3 && info.dwMinorVersion == 50) return Version::nt350;
  if (info.dwMajorVersion == 3 && info.dwMinorVersion == 51) return Version::nt351;
  if (info.dwMajorVersion == 4 && info.dwMinorVersion == 0) {
    say("Windows NT reported that version 4.0 was installed.  This upgrade only supports\n"
        "\tNT version 3.5 and 3.51\n\n"
        "NT 3.51 with the Explorer beta shell installed also reports version 4.0.\n"
        "Systems with that shell or with other beta software installed are not supported.\n\n"
        "Update of Tessel aborted.\n");
    return Version::halt;
  }
  // Takes every other NT version, lower or higher, and halts just as 4.0 does; only the text
  // differs.
  std::printf("Windows NT reported that version %u.%u was installed.  This upgrade only supports\n"
              "\tNT version 3.5 and 3.51\n\nUpdate of Tessel aborted.\n",
              info.dwMajorVersion, info.dwMinorVersion);
  return Version::halt;
}

// Holds the target directories and carries out one menu option. The server options collect their
// failures in `ok` and pass it to finish(), which decides between the error summary and the reboot
// question.
class Installer {
 public:
  Installer(std::string system_dir, std::string install_dir)
      : system_(std::move(system_dir)), drivers_(system_ + "/drivers"), install_(std::move(install_dir)) {}

  // Carries out menu option `key`; kDone, or kHalted when the program must end at once.
  int option(int key) {
    // Key 7 has no case of its own and ends in the default, which does nothing. Of the options,
    // only tessel_servers() can return kHalted.
    switch (key) {
      case '1': return k20_servers();
      case '2': return board_servers();
      case '3': return tessel_servers();
      case '4': client_only(); return kDone;
      case '5': snmp_agent_only(); return kDone;
      case '6': lumeth_patch(); return kDone;
      default: return kDone;
    }
  }

 private:
  int k20_servers() {
    say("\nStopping Services...\n");
    stop_all_services("\nWaiting for services to stop....\n");
    // A failed step clears `ok` but does not stop the option: the remaining parts are still
    // installed, and finish() offers the reboot only if none failed.
    bool ok = install_service();
    say("\nInstalling Performance Monitor Extension...\n");
    // The order matters: Ctrinst runs only after the DLL has been copied, as || skips it when the
    // copy failed. It gets the longer limit of 40 seconds and is not hidden.
    if (!copy_into(install_, "TavriPM.DLL") || !run_child("Ctrinst /hide", kCounterSetupMs, false)) {
      say("ERROR: Installing Performance Monitor Extensions\n");
      ok = false;
    }
    say("\nInstalling Application Pages...\n");
    // pages() stands on the left so that it runs even when `ok` is already false; with the
    // operands swapped, an earlier failure would skip it.
    ok = pages() && ok;
    say("\nInstalling K20 Device Driver...\n");
    // The driver file is copied only once its registry script has been applied, so a failed script
    // leaves the old driver file in place.
    if (!regini("Tavrix.INI")) {
      say("ERROR: configuring K20 driver.\n");
      ok = false;
    } else if (!copy_into(drivers_, "Tavrix.SYS")) {
      say("ERROR: installing K20 driver\n");
      ok = false;
    }
    say("\nInstalling SNMP Extension...\n");
    ok = snmp_agent() && ok;
    return finish(ok, "\n\nInstallation successful!\nIn order for the new driver to start, the system must be rebooted.\n"
                      "Would you like to reboot? (y/n):");
  }

  int board_servers() {
    say("\n\nStopping all Orvanta services...\n\n");
    stop_all_services("\n\nWaiting for services to stop....\n");
    say("\nInstalling Application Pages...\n");
    bool ok = pages();
    say("\nInstalling SNMP Extension...\n");
    ok = snmp_agent() && ok;
    say("\nInstalling Zarvel Service and Driver...\n");
    // The source file has a different name from the installed one; it lands under the program name
    // that create_service() registers. This option replaces the file only and does not register
    // the service.
    if (!copy_into(install_, "VltZrvSr2", "VltZrvSr.EXE")) {
      say("ERROR: Installing service.\n");
      ok = false;
    }
    // The board driver's directory is written "Drivers"; names match ignoring case.
    if (!copy_into(system_ + "/Drivers", "KPX.SYS")) {
      say("ERROR: Installing Device Driver.\n");
      ok = false;
    }
    return finish(ok, "\n\nInstallation successful!\nIn order for the new driver to start, the system must be rebooted.\n"
                      "Would you like to reboot? (y/n):");
  }

  int tessel_servers() {
    // The version decides first, so that a system that takes no HAL keeps its services running.
    const Version version = check_version();
    if (version == Version::halt) return kHalted;
    if (version == Version::refused) {
      say("ERROR: Installing Tessel HAL\n");
      return kDone;
    }
    say("\nStopping Services...\n");
    stop_all_services("\nWaiting for services to stop....\n");
    say("\nInstalling an updated Tessel HAL\n");
    const bool nt350 = version == Version::nt350;
    say(nt350 ? "Installing the Tessel HAL for NT 3.5\n" : "Installing the Tessel HAL for NT 3.51\n");
    // Both HAL files go to the same target name, so the choice made from the version is what
    // decides which one the system loads. A failure here or at the driver below ends the option at
    // once, without the remaining steps or the reboot question; later failures only clear `ok`.
    if (!copy_into(system_, nt350 ? "HAL_35.DLL" : "HAL_351.DLL", "HAL.DLL")) {
      say(nt350 ? "ERROR: Copying NT 3.5 HAL to System32 directory\n" : "ERROR: Copying NT 3.51 HAL to System32 directory\n");
      say("ERROR: Installing Tessel HAL\n");
      return kDone;
    }
    say("\nInstalling new ZARV.SYS device driver...\n");
    if (!copy_into(drivers_, "Zarv.SYS")) {
      say("ERROR: Installing ZARV.SYS Driver.\n");
      return kDone;
    }
    say("\nInstalling Zarvel Service...\n");
    bool ok = true;
    if (!copy_into(install_, "VltZrvSr2", "VltZrvSr.EXE")) {
      say("ERROR: Installing Zarvel service.\n");
      ok = false;
    }
    say("\nInstalling Application Pages...\n");
    ok = pages() && ok;
    say("\nInstalling SNMP Extension...\n");
    ok = snmp_agent() && ok;
    return finish(ok, "\n\nInstallation successful!\nIn order for the new driver and HAL to start, the system must be "
                      "rebooted.\nWould you like to reboot? (y/n):");
  }

  void client_only() {
    say("\nStopping all Orvanta services...\n");
    stop_all_services("\n\nWaiting for services to stop....\n");
    say("\nInstalling Application Pages...\n");
    // The result only selects the closing text: the questions about starting services are asked
    // either way, because all five were sent a stop request above.
    const bool ok = pages();
    const struct {
      const char* question;
      const char* service;
    } starts[] = {{"\n\nStart the Zarvel Service? (Y/N):", kServiceName},
                  {"\n\nStart the SNMP Service? (Y/N):", kSnmpService},
                  {"\n\nStart the Lumeth Service? (Y/N):", kLumethService},
                  {"\n\nStart the Brisq Service? (Y/N):", "Brisq"},
                  {"\n\nStart the Tollan? (Y/N):", "Tollan"}};
    // The services are offered one at a time, in table order, and each is started before the next
    // question appears.
    for (const auto& s : starts)
      if (ask(s.question)) control_service(s.service, true);
    say(ok ? "\n\nAll Components were installed successfully!\n\n"
           : "\n\nERROR: All Components were not installed successfully!\n\n");
  }

  void snmp_agent_only() {
    say("\nStopping the SNMP Service\n");
    stop_services({kSnmpService}, "\nWaiting for the SNMP Service to stop...\n");
    // The result is not needed here: snmp_agent() has already printed its error, and the restart
    // is offered in both cases.
    snmp_agent();
    if (ask("\n\nRestart the SNMP Service? (Y/N):")) control_service(kSnmpService, true);
  }

  void lumeth_patch() {
    say("Stopping the Lumeth service...\n");
    stop_services({kLumethService}, "Waiting for service to stop...\n");
    say("Updating Lumeth's registry values...\n");
    // When the script fails the method returns before the restart question.
    if (!regini("LM_SNMP.INI")) {
      say("ERROR: Updating Lumeth registry keys\n");
      return;
    }
    if (ask("\n\nRestart the Lumeth Service? (Y/N):")) control_service(kLumethService, true);
  }

  // The monitoring service: its files, its settings and its registration.
  bool install_service() {
    say("\nInstalling Service...\n");
    // The first file that cannot be copied ends the method, so neither the settings nor the
    // registration is touched after an incomplete copy.
    for (const char* file : {"VltZrvSr.EXE", "Tavrix.HWX", "Tavrix.EVX"}) {
      if (!copy_into(install_, file)) {
        say("ERROR: Installing Zarvel Service.\n");
        return false;
      }
    }
    if (!regini("Zarv.INI", false)) {
      say("ERROR: Configuring Zarvel Service.\n");
      return false;
    }
    // Zero means success, so the branch is entered only with a real error code, which stays in
    // scope for the message.
    if (DWORD error = create_service()) {
      std::printf("ERROR: Installing Zarvel Service. Error Code = %u\n", error);
      return false;
    }
    return true;
  }

  // Registers the monitoring service; one that exists already counts as registered.
  DWORD create_service() {
    // A path that is too long is reported as an error code, so that the caller prints it like any
    // failure of the service manager.
    auto program = join(install_, "VltZrvSr.EXE");
    if (!program) return ERROR_INVALID_NAME;
    // Quoted, so that a directory with blanks names this program and no other.
    const std::string image = process::quote_argument(*program);
    SC_HANDLE manager = OpenSCManager(kLocalMachine, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return GetLastError();
    // The service is set to start automatically with the system; nothing here starts it right
    // away.
    SC_HANDLE service = CreateService(manager, kServiceName, "Veltro Zarvel Service", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                      SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, "", nullptr, nullptr);
    // The error must be saved before the handles are closed, as closing may change it.
    DWORD error = service ? 0 : GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // CreateService leaves an existing service as it is, so after a repeated run the earlier
    // registration, including its program path, still applies.
    return error == ERROR_SERVICE_EXISTS ? 0 : error;
  }

  // The page plug-ins, their help, their settings and the driver library; stops at the first
  // failure.
  bool pages() {
    // Each step prints its own error through failed(), so callers only merge the result into `ok`.
    // Nothing already copied or configured is taken back when a later step fails.
    if (!regini("TavrPage.INI")) return failed("ERROR: Configuring application pages\n");
    if (!copy_into(install_, "Tavrix.ZRV") || !copy_into(install_, "ZrvCfg.ZRV"))
      return failed("ERROR: Installing K20 Configuration pages\n");
    if (!copy_into(install_, "ZARV.HLP")) return failed("ERROR installing Help File.\n");
    if (!copy_into(install_, "CfgKpx.ZRV")) return failed("ERROR installing BVX Page.\n");
    if (!regini("LM_SNMP.INI")) return failed("ERROR: Updating Lumeth registry keys\n");
    if (!regini("ZrvDll.INI")) return failed("ERROR: Configuring BVX Dll.\n");
    if (!copy_into(install_, "ZrvDll.DL_")) return failed("ERROR installing BVX DLL.\n");
    // join() is checked before the command is built, because `library` must hold a value when it
    // is dereferenced; || guarantees that order.
    auto library = join(install_, "ZrvDll.DLL");
    // The target is one quoted argument, so a directory with blanks stays one path.
    if (!library || !run_child("expand ZrvDll.DL_ " + process::quote_argument(*library), kExpandMs, true))
      return failed("ERROR: Expanding BVX Dll.\n");
    return true;
  }

  bool snmp_agent() {
    if (copy_into(install_, "VltSnmp.DLL")) return true;
    return failed("ERROR: installing SNMP agent.\n");
  }

  // Prints the text and returns false, so that a step can report and give up in a single return
  // statement.
  static bool failed(const char* text) {
    say(text);
    return false;
  }

  // The summary of a server option: the error, or the success text with the reboot question.
  int finish(bool ok, const char* success) {
    // A failed installation still returns kDone: the failure is told on the screen, not by the
    // exit code.
    if (!ok) {
      say(kNotAllInstalled);
      return kDone;
    }
    if (ask(success)) return reboot();
    return kDone;
  }

  // Asks the system to restart. A request that fails is said, so nobody waits for new drivers
  // that will not load.
  int reboot() {
    // Windows requires this privilege to be enabled in the process before ExitWindowsEx may
    // restart the system, so it comes first.
    if (!EnablePrivilege(kLocalMachine, "SeShutdownPrivilege")) {
      std::printf("\nERROR: The system cannot be rebooted: the shutdown privilege is not held. Error Code = %u\n"
                  "Please restart the system yourself.\n", GetLastError());
      // The return value stays kDone so that run() still shows its key prompt and the message can
      // be read; the flag then makes the exit code kHalted.
      reboot_failed_ = true;
      return kDone;
    }
    if (!ExitWindowsEx(EWX_REBOOT, 0)) {
      std::printf("\nERROR: The system cannot be rebooted. Error Code = %u\nPlease restart the system yourself.\n",
                  GetLastError());
      reboot_failed_ = true;
      return kDone;
    }
    std::fflush(stdout);
    std::exit(kDone);  // the system is going down: nothing more to ask
  }

  // Members are initialised in the order of declaration, and drivers_ is built from system_, so
  // system_ must stay first.
  const std::string system_;
  const std::string drivers_;
  const std::string install_;
  bool reboot_failed_ = false;

 public:
  bool reboot_failed() const { return reboot_failed_; }
};

}  // namespace

int run() {
  try {
    say("\n\nVeltro Palomir 4.00.01 Upgrade Program\n\n");
    say("This program will upgrade Veltro Palomir 4.0 to version\n4.00.01.  Veltro Palomir 4.0 must have already been\n"
        "previously installed.\n");
    say((std::string(79, '-') + "\n").c_str());

    char system_dir[MAX_PATH];
    // On success the length excludes the NUL; when the buffer is too small, the call returns the
    // size it needs. A length equal to or above the buffer size therefore means that no usable
    // path was stored.
    UINT length = GetSystemDirectoryA(system_dir, sizeof system_dir);
    if (length == 0 || length >= sizeof system_dir) {
      say("ERROR: Unable to locate System32 directory\n");
      return kHalted;
    }
    char install_dir[MAX_PATH];
    DWORD chars = GetEnvironmentVariable("Orvnt", install_dir, sizeof install_dir);
    if (chars == 0) {
      say("\nOrvanta 4.0 directory NOT found.\nPlease make sure Orvanta 4.0 is installed and\n"
          "the environment variable Orvnt exists.\nInstallation halted!\n");
      return kHalted;
    }
    // A value of up to 259 characters fits and returns its own length. One of 260 needs 261 bytes
    // with its NUL and returns 261, so this test also catches a buffer that was not filled.
    if (chars > kMaxPathChars) {
      std::printf("\nThe Orvanta 4.0 directory that Orvnt names is longer than %zu characters.\nInstallation halted!\n",
                  kMaxPathChars);
      return kHalted;
    }
    Installer installer(system_dir, install_dir);

    int key = 0;
    for (;;) {
      say(kMenu);
      key = key_echoed();
      // Any other key beeps and shows the whole menu again. Once a valid key is taken, the program
      // carries out that one option and does not come back to the menu.
      if (key >= '1' && key <= '7') break;
      MessageBeep(MB_ICONASTERISK);
    }
    say("\n");
    if (installer.option(key) == kHalted) return kHalted;  // an unsupported NT version ends at once
    say("\n\nPress any key to continue.\n");
    // This key is read without echo and tested directly instead of through key_echoed(). Ended
    // input gives kHalted here too, even when the option itself succeeded.
    if (_getch() < 0 || installer.reboot_failed()) return kHalted;
    return kDone;
  } catch (const InputEnded&) {
    // Input may end at a question in the middle of an option. What was installed up to then stays,
    // and services that were stopped are not started again.
    say("\n\nThe console's input has ended.\nInstallation halted!\n");
    return kHalted;
  }
}

}  // namespace install
