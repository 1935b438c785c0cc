// VltZrvSr: start-up, the two ways it runs (under the service manager, or as a plain process
// with "process" on its command line), the service status and the control handler.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "msglib/servers.h"
#include "plat/modules.h"
#include "plat/scm.h"
#include "plat/security_descriptor.h"
#include "plat/sync.h"
#include "plat/ui.h"
#include "plugin_host.h"
#include "request_server.h"
#include "service_control.h"
#include "VltZrvSr.h"  // the ids of the service's message table
#include "service_globals.h"

using namespace plat;

extern "C" {
// The service's event source; plug-ins write through it too.
__attribute__((visibility("default"))) HANDLE ghZrvEventSource = nullptr;
}

namespace {

constexpr const char* kServiceName = "Zarvel";
constexpr DWORD kStartWaitHint = 3000;

SERVICE_STATUS g_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Made once and never closed: the control handler (on the dispatcher's thread) may still set it
// after ServiceMain has returned, and a closed handle's number could by then name another object.
std::atomic<HANDLE> g_stop_event{nullptr};
// The handler (dispatcher thread) and ServiceMain (its own thread) both report.
std::mutex g_status_mutex;

}  // namespace

void StopService(const char*) {
  if (HANDLE stop = g_stop_event.load()) SetEvent(stop);
}

BOOL ReportServiceStatus(DWORD state, DWORD exitCode, DWORD checkPoint, DWORD waitHint) {
  BOOL ok;
  {
    std::lock_guard lock(g_status_mutex);
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwCheckPoint = checkPoint;
    g_status.dwWaitHint = waitHint;
    ok = SetServiceStatus(g_status_handle, &g_status);
  }
  if (!ok) StopService("SetServiceStatus ERROR");
  return ok;
}

void ServiceCtrlHandler(DWORD control) {
  DWORD state;
  {
    std::lock_guard lock(g_status_mutex);
    state = g_status.dwCurrentState;
  }
  if (control == SERVICE_CONTROL_STOP) {
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 1, kStartWaitHint);
    LogEvent(ghZrvEventSource, EVENT_SERVICE_STOPPED);
    StopService(nullptr);
  } else if (control == SERVICE_CONTROL_PAUSE && state == SERVICE_RUNNING) {
    LogEvent(ghZrvEventSource, EVENT_SERVICE_PAUSED);
    ReportServiceStatus(SERVICE_PAUSED, 0, 0, 0);
  } else if (control == SERVICE_CONTROL_CONTINUE && state == SERVICE_PAUSED) {
    LogEvent(ghZrvEventSource, EVENT_SERVICE_CONTINUED);
    ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0);
  } else {
    ReportServiceStatus(state, 0, 0, 0);
  }
}

bool start_service_thread(LPTHREAD_START_ROUTINE routine, DWORD failure_event) {
  HANDLE thread = CreateThread(security::service_attributes(), 0, routine, nullptr, 0, nullptr);
  if (thread == nullptr) {
    LogEvent(ghZrvEventSource, failure_event);
    return false;
  }
  CloseHandle(thread);
  return true;
}

BOOL StartServiceThreads() {
  if (!start_service_thread(DllInitThread, EVENT_NO_LOADER_THREAD)) return FALSE;
  if (!StartRequestListeners()) return FALSE;
  StartLegacyPipeThread();
  return TRUE;
}

void ServiceMain(DWORD, char**) {
  g_status_handle = RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
  if (g_status_handle == nullptr) return;
  {
    std::lock_guard lock(g_status_mutex);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwServiceSpecificExitCode = 0;
  }
  if (ReportServiceStatus(SERVICE_START_PENDING, 0, 1, kStartWaitHint)) {
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    g_stop_event.store(stop);
    if (stop != nullptr && ReportServiceStatus(SERVICE_START_PENDING, 0, 2, kStartWaitHint) &&
        StartServiceThreads() && ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0)) {
      WaitForSingleObject(stop, INFINITE);
    }
  }
  ReportServiceStatus(SERVICE_STOPPED, 0, 0, 0);
}

BOOL InitService() {
  ghZrvEventSource = RegisterEventSource(nullptr, kServiceName);
  if (const char* directory = std::getenv("Orvnt")) SetCurrentDirectory(directory);
  LogEvent(ghZrvEventSource, EVENT_SERVICE_STARTED);
  return TRUE;
}

int ServiceEntry(const char* commandLine) {
  InitService();
  if (commandLine != nullptr && std::strstr(commandLine, "process") != nullptr) {
    StartServiceThreads();
    ui::message_box_wait(nullptr, "Press OK to terminate process", "Service starting as process",
                         MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  StartServiceCtrlDispatcher(table);
  return 0;
}
