// A small service program for the service manager tests. Its first argument picks a behaviour:
//   normal      reports START_PENDING, RUNNING; PAUSE/CONTINUE/STOP as usual
//   slow-start  stays START_PENDING (no controls) for 300 ms first
//   no-dispatch ends without calling the dispatcher
//   box         once RUNNING, waits in a message box for a person (standard input is a pipe
//               that stays open), then for STOP
// It writes what it was given (start arguments, "Orvnt", "EXTRA") to <cwd>/test_service.out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "plat/scm.h"
#include "plat/ui.h"

using namespace plat;

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::atomic<bool> g_stop{false};
bool g_slow = false;
bool g_box = false;

void report(DWORD state, DWORD checkpoint, DWORD hint) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  g_status.dwCheckPoint = checkpoint;
  g_status.dwWaitHint = hint;
  SetServiceStatus(g_handle, &g_status);
}

void handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: report(SERVICE_STOP_PENDING, 1, 3000); g_stop = true; break;
    case SERVICE_CONTROL_PAUSE: report(SERVICE_PAUSED, 0, 0); break;
    case SERVICE_CONTROL_CONTINUE: report(SERVICE_RUNNING, 0, 0); break;
    default: report(g_status.dwCurrentState, 0, 0);
  }
}

void service_main(DWORD argc, char** argv) {
  std::ofstream out("test_service.out");
  for (DWORD i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  for (const char* name : {"Orvnt", "EXTRA"})
    if (const char* v = std::getenv(name)) out << name << "=" << v << "\n";
  out << "pid=" << ::getpid() << "\n";
  out.close();
  g_handle = RegisterServiceCtrlHandler("Tester", handler);
  report(SERVICE_START_PENDING, 1, 3000);
  if (g_slow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  report(SERVICE_START_PENDING, 2, 3000);
  report(SERVICE_RUNNING, 0, 0);
  if (g_box) {
    int input[2];
    if (::pipe(input) == 0) ::dup2(input[0], STDIN_FILENO);
    ui::message_box_wait(nullptr, "Waiting", "Tester", MB_OK);
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "normal";
  if (mode == "no-dispatch") return 0;
  g_slow = mode == "slow-start";
  g_box = mode == "box";
  SERVICE_TABLE_ENTRY table[] = {{"Tester", service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) return static_cast<int>(GetLastError() & 0xFF);
  std::quick_exit(0);
}
