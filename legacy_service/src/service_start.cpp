/*
 * Brings the program up as a Windows service and answers the service control manager. The entry
 * routine prepares the event source, snapshot, configuration and logger in that order, then gives
 * its thread to the dispatcher, which runs LegacyServiceMain on another thread. That routine
 * starts the hardware worker and waits on the stop event, while control requests steer the worker
 * through its pause gate. Both threads report through one status record under a mutex.
 */
#include "service_start.h"

#include <mutex>

#include "config.h"
#include "event_reporting.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/scm.h"
#include "plat/sync.h"
#include "plat/ui.h"
#include "snapshot.h"
#include "vltmsg.h"
#include "worker.h"
#include "worker_state.h"

// The start-up source (startup_source.cpp).
extern "C" HANDLE ghZrvEventSource;

namespace legacy {

namespace {

constexpr const char* kBoxCaption = "Veltro Zarvel";
// How long the program waits, before it ends, for the logger to write its last posts.
constexpr DWORD kLastPostsMilliseconds = 2000;

plat::SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
// The handler (dispatcher thread) and LegacyServiceMain (its own thread) both report.
std::mutex g_status_mutex;
plat::SERVICE_STATUS g_status{plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_START_PENDING};

DWORD current_state() {
  std::lock_guard lock(g_status_mutex);
  return g_status.dwCurrentState;
}

}  // namespace

void LegacyReportStatus(DWORD state, DWORD check_point, DWORD wait_hint) {
  BOOL ok;
  {
    // The lock covers SetServiceStatus as well as the fields, so reports from the two threads
    // reach the manager whole and in the order they were recorded.
    std::lock_guard lock(g_status_mutex);
    g_status.dwServiceType = plat::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    // No stop, pause or shutdown control is accepted while the start is pending, so these arrive
    // only once the worker thread has been created.
    g_status.dwControlsAccepted = state == plat::SERVICE_START_PENDING
                                      ? 0
                                      : plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_PAUSE_CONTINUE |
                                            plat::SERVICE_ACCEPT_SHUTDOWN;
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = check_point;
    g_status.dwWaitHint = wait_hint;
    ok = plat::SetServiceStatus(g_status_handle, &g_status);
  }
  // Posted after the lock is released, so a slow logger does not hold up the other reporting
  // thread.
  if (!ok) PostLoggerEvent(VLT_NO_SERVICE_STATUS);
}

void LegacyServiceCtrlHandler(DWORD control) {
  DWORD state = current_state();
  PauseGate& gate = WorkerGate();
  switch (control) {
    case plat::SERVICE_CONTROL_STOP:
      // The worker is stopped at its gate, never inside the board API; a worker that waits for
      // an event there ends with the process.
      gate.stop();
      LegacyReportStatus(plat::SERVICE_STOPPED, 0, kStatusWaitHint);
      // This releases LegacyServiceMain, which then closes the handle, so it has to be the last
      // use of the event here.
      plat::SetEvent(g_stop_event);
      return;
    case plat::SERVICE_CONTROL_PAUSE:
      if (state == plat::SERVICE_RUNNING) {
        gate.pause();
        state = plat::SERVICE_PAUSED;
      }
      break;
    case plat::SERVICE_CONTROL_CONTINUE:
      if (state == plat::SERVICE_PAUSED) {
        gate.resume();
        state = plat::SERVICE_RUNNING;
      }
      break;
    case plat::SERVICE_CONTROL_SHUTDOWN:
      // A system shutdown makes two reports: stop pending before the gate is closed, then stopped
      // through the common report at the end.
      LegacyReportStatus(plat::SERVICE_STOP_PENDING, 1, kStatusWaitHint);
      gate.stop();
      state = plat::SERVICE_STOPPED;
      break;
  }
  // Controls without a case, such as interrogate, also end here and repeat the current state, as
  // do a pause when not running and a continue when not paused.
  LegacyReportStatus(state, 0, 0);
}

void LegacyServiceMain(DWORD, char**) {
  // Registration comes first because each status report needs this handle; without it there is no
  // way to tell the manager anything.
  g_status_handle = plat::RegisterServiceCtrlHandler(kServiceName, LegacyServiceCtrlHandler);
  if (g_status_handle == nullptr) return;
  LegacyReportStatus(plat::SERVICE_START_PENDING, 1, kStatusWaitHint);
  g_stop_event = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr) {
    PostLoggerEvent(VLT_NO_STOP_EVENT);
    LegacyReportStatus(plat::SERVICE_STOPPED, 0, 0);  // a service that cannot start says so
    return;
  }
  LegacyReportStatus(plat::SERVICE_START_PENDING, 2, kStatusWaitHint);
  HANDLE worker = plat::CreateThread(nullptr, 0, HardwareWorker, nullptr, 0, nullptr);
  if (worker == nullptr) {
    PostLoggerEvent(VLT_NO_WORKER);
    LegacyReportStatus(plat::SERVICE_STOPPED, 0, 0);
    return;
  }
  plat::CloseHandle(worker);
  LegacyReportStatus(plat::SERVICE_RUNNING, 0, 0);
  // A stop that arrives between the running report and this wait is not lost, because the event
  // stays set.
  if (plat::WaitForSingleObject(g_stop_event, plat::INFINITE) == plat::WAIT_FAILED) {
    PostLoggerEvent(VLT_STOP_WAIT_FAILED);
    return;
  }
  plat::CloseHandle(g_stop_event);
}

int LegacyWinMain() {
  ghZrvEventSource = plat::RegisterEventSource(nullptr, kEventSource);
  if (!CreateSnapshot()) return 0;
  ResolvedConfig config = ResolveStartupConfig();
  if (!config.ok) return 0;
  const DeliverySettings& s = config.settings;
  // Stored before the dispatcher runs, because the worker thread fetches them with StartupSettings
  // when it comes up.
  SetStartupSettings(s);
  SetAlertFlags(s.net_alert, s.snmp_trap);
  if (StartEventLogger(static_cast<int>(s.local_log), static_cast<int>(s.remote_log), s.remote_log_name.text) != 0) {
    plat::MessageBox(nullptr, "Could not open event logger object.", kBoxCaption, plat::MB_OK | plat::MB_ICONERROR);
    return 0;
  }
  PostLoggerEvent(VLT_PROGRAM_STARTED);

  plat::SERVICE_TABLE_ENTRY table[] = {{kServiceName, LegacyServiceMain}, {nullptr, nullptr}};
  // TRUE comes back only after the service has stopped. The connect error means the program was
  // started by hand and leads to the message box below; any other error ends the program like a
  // finished service.
  if (plat::StartServiceCtrlDispatcher(table) || plat::GetLastError() != plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    PostLoggerEventOnce(VLT_DISPATCHER_ENDED);
    plat::Sleep(kLastPostsMilliseconds);
    return 0;
  }
  PostLoggerEventOnce(VLT_NOT_A_SERVICE);
  plat::MessageBox(nullptr, "Cannot run as EXE (may only be run as a service.)", kBoxCaption,
                   plat::MB_OK | plat::MB_ICONERROR);
  // Without a desktop the box does not wait for anyone: give the logger its moment to write.
  WaitForLogger(kLastPostsMilliseconds);
  return 0;
}

}  // namespace legacy
