/*
 * Delivers events by id to the local and remote event logs, as network alerts and as trap records
 * over a pipe. ReportHardwareEvent is the main path: entries with strings are written on the
 * calling thread, those without go as thread messages to logger_thread, and alert and trap follow
 * either way when enabled. All of it shares one LoggerState. StartEventLogger has to run before
 * anything is posted, and the message module has to be loaded before an alert can be raised.
 */
#include "event_reporting.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "event_reporting_internal.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/message_table.h"
#include "plat/modules.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "plat/thread_messages.h"
#include "plat/ui.h"
#include "vltmsg.h"
#include "zrv/alerts.h"
#include "zrv/common.h"

namespace legacy {

namespace {

constexpr const char* kBoxCaption = "Veltro Zarvel";

// What the logger and the reporting share: written by start-up before any thread runs, except
// the alert and trap flags, which the worker rewrites for every event.
struct LoggerState {
  std::atomic<int> local{0};
  std::atomic<int> remote{0};
  // Not atomic, unlike its neighbours: it must be complete before the logger thread starts and
  // stay unchanged afterwards. It holds 15 characters and the terminator.
  char remote_name[16] = "";
  std::atomic<UINT> message{0};
  std::atomic<DWORD> thread_id{0};
  std::atomic<DWORD> net_alert{0};
  std::atomic<DWORD> snmp_trap{0};
  std::atomic<HMODULE> module{nullptr};
  std::atomic<unsigned long> posted{0};
  std::atomic<unsigned long> handled{0};
};

LoggerState& state() {
  static LoggerState* s = new LoggerState;  // threads use it until the process ends
  return *s;
}

// Writes one entry on the source `source` of `machine` (NULL: this one), opened for this entry.
// False when the source cannot be opened.
bool write_once(const char* machine, DWORD id, int count, const char** strings) {
  HANDLE source = plat::RegisterEventSource(machine, kEventSource);
  if (source == nullptr) return false;
  plat::ReportEvent(source, GetEventType(id), 0, id, nullptr, static_cast<WORD>(count), 0, strings, nullptr);
  plat::DeregisterEventSource(source);
  return true;
}

DWORD logger_thread(void*) {
  LoggerState& s = state();
  HANDLE local = s.local ? plat::RegisterEventSource(nullptr, kEventSource) : nullptr;
  plat::MSG message;
  // GetMessage returns 0 for WM_QUIT and -1 on an error; the test for more than 0 ends the thread
  // on both.
  while (plat::GetMessage(&message, nullptr, 0, 0) > 0) {
    if (message.message != s.message.load()) continue;
    DWORD id = static_cast<DWORD>(message.wParam);
    if (local) LogEvent(local, id);
    if (s.remote && !write_once(s.remote_name, id, 0, nullptr) && local) LogEvent(local, VLT_NO_REMOTE_LOG);
    // Counted after the writes, and even when no log took the entry, so WaitForLogger doesn't hang
    // on an id already dealt with.
    s.handled.fetch_add(1);
  }
  return 0;
}

}  // namespace

DWORD StartEventLogger(int local, int remote, const char* remote_name) {
  LoggerState& s = state();
  s.local = local;
  s.remote = remote_name != nullptr ? remote : 0;
  if (remote_name != nullptr) {
    std::strncpy(s.remote_name, remote_name, sizeof s.remote_name - 1);
    s.remote_name[sizeof s.remote_name - 1] = '\0';
  }
  UINT message = plat::RegisterWindowMessage(kLoggerMessageName);
  if (message == 0) {
    DWORD error = plat::GetLastError();
    plat::MessageBox(nullptr, "RegisterWindowMessage Failed", kBoxCaption, plat::MB_OK | plat::MB_ICONERROR);
    return error;
  }
  // Stored before the thread exists, because its loop drops messages whose number differs from
  // this one.
  s.message = message;
  DWORD thread_id = 0;
  HANDLE thread = plat::CreateThread(nullptr, 0, logger_thread, nullptr, 0, &thread_id);
  if (thread == nullptr) {
    DWORD error = plat::GetLastError();
    plat::MessageBox(nullptr, "Cannot start Event Logger Thread", kBoxCaption, plat::MB_OK | plat::MB_ICONERROR);
    return error;
  }
  plat::CloseHandle(thread);
  s.thread_id = thread_id;
  return 0;
}

DWORD PostLoggerEventOnce(DWORD id) {
  LoggerState& s = state();
  if (plat::PostThreadMessage(s.thread_id, s.message, id, 0)) {
    // Counted after the post succeeds, so the logger may handle an id before it is counted here.
    // handled can then briefly exceed posted, which the < in WaitForLogger allows for.
    s.posted.fetch_add(1);
    return 0;
  }
  return plat::GetLastError();
}

bool WaitForLogger(DWORD milliseconds) {
  LoggerState& s = state();
  auto deadline = plat::clock::deadline(milliseconds);
  while (s.handled.load() < s.posted.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Windows refuses a thread message until the target thread has a message queue, which
// logger_thread gets at the latest with its first GetMessage; a post that comes too early fails
// and is tried again. The caller sleeps in between and returns only after a success.
void PostLoggerEvent(DWORD id) {
  while (PostLoggerEventOnce(id) != 0) plat::Sleep(kPostRetryMilliseconds);
}

void ReportHardwareEvent(DWORD id, int count, const char** strings) {
  LoggerState& s = state();
  // The message to the logger carries just the id, so strings can't go that way. Writing them here
  // also means they need to live only until this call returns.
  if (count > 0) {
    if (s.local) write_once(nullptr, id, count, strings);
    // An unreachable remote log is noted on the local log, once per event, as the logger does.
    if (s.remote && !write_once(s.remote_name, id, count, strings) && s.local)
      write_once(nullptr, VLT_NO_REMOTE_LOG, 0, nullptr);
  } else {
    PostLoggerEvent(id);
  }
  if (s.net_alert) RaiseEventAlert(id);
  if (s.snmp_trap) {
    SnmpTrapMessage trap;
    trap.value = id;
    SnmpTrapMessage answer;
    DWORD read = 0;
    plat::pipes::call_with_reply_limit(kTrapPipe, &trap, sizeof trap, &answer, sizeof answer, &read,
                                       plat::NMPWAIT_USE_DEFAULT_WAIT, kTrapReplyLimit);
  }
}

void RaiseEventAlert(DWORD id) {
  HMODULE module = state().module.load();
  if (module == nullptr) return;
  char* text = nullptr;
  // FormatMessage allocates the text itself and stores its address through the cast pointer, hence
  // the LocalFree afterwards. IGNORE_INSERTS is needed because no arguments are passed: a %1 in
  // the message stays as it is.
  DWORD flags = plat::FORMAT_MESSAGE_ALLOCATE_BUFFER | plat::FORMAT_MESSAGE_FROM_HMODULE |
                plat::FORMAT_MESSAGE_IGNORE_INSERTS | 60;
  if (plat::FormatMessage(flags, module, id, kMessageLanguage, reinterpret_cast<char*>(&text), 0, nullptr) != 0) {
    RaiseAdminAlert(text);
    plat::LocalFree(text);
    return;
  }
  plat::LocalFree(text);
  plat::Beep(440, 250);
  plat::Sleep(250);
  plat::Beep(440, 250);
}

void LoadMessageModule() {
  char program[plat::MAX_PATH] = "";
  plat::GetModuleFileName(nullptr, program, sizeof program);
  LoadMessageModuleFrom(std::filesystem::path(program).parent_path() / kMessageModule);
}

void LoadMessageModuleFrom(const std::filesystem::path& file) {
  HMODULE module = plat::msgtable::open_data_file(file);
  if (module == nullptr) plat::Beep(100, 100);
  // Stored even when null: RaiseEventAlert takes that as the sign to return without an alert.
  state().module = module;
}

LogTargets CurrentLogTargets() {
  LoggerState& s = state();
  return {s.local != 0, s.remote != 0, s.remote_name};
}

void SetAlertFlags(DWORD net_alert, DWORD snmp_trap) {
  state().net_alert = net_alert;
  state().snmp_trap = snmp_trap;
}

}  // namespace legacy
