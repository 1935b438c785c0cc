// A helper process for the cross-process tests: runs the steps of its command line on one
// current object and prints one line per step, e.g.
//   sync_peer await create-mutex M wait -1 hold
// Steps:
//   await                     read one line from stdin before going on
//   create-mutex NAME         "create <last error>"      open-mutex NAME    "open <error or 0>"
//   create-event NAME M I     (manual, initial: 0/1)      open-event NAME
//   create-mapping NAME SIZE                              open-mapping NAME
//   create-semaphore NAME INITIAL MAXIMUM                 release-semaphore COUNT
//   wait MS                   "wait <result>" (-1: infinite)
//   release / set             "release <error or 0>" / "set <error or 0>"
//   view BYTES                maps a view of BYTES (0: all): "view <error or 0>"
//   write TEXT / read         into / from the view: "write 0" / "read <text>"
//   hold                      "holding", then blocks until stdin ends
//   crash                     "crashing", then dies by SIGKILL
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/sync.h"

using namespace plat;

namespace {

HANDLE current = nullptr;
char* view = nullptr;

void say(const char* what, unsigned long value) {
  std::printf("%s %lu\n", what, value);
  std::fflush(stdout);
}

void say_result(const char* what, BOOL ok) { say(what, ok ? 0 : GetLastError()); }

void opened(const char* what, HANDLE h) {
  current = h;
  say(what, GetLastError());  // 0 created, 183 opened, or the failure
}

bool read_line() {
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (step == "await") {
      read_line();
    } else if (step == "create-mutex") {
      opened("create", CreateMutex(nullptr, FALSE, arg()));
    } else if (step == "open-mutex") {
      HANDLE h = OpenMutex(0x1F0001, FALSE, arg());
      current = h;
      say("open", h ? 0 : GetLastError());
    } else if (step == "create-event") {
      const char* name = arg();
      BOOL manual = std::atoi(arg());
      BOOL initial = std::atoi(arg());
      opened("create", CreateEvent(nullptr, manual, initial, name));
    } else if (step == "open-event") {
      HANDLE h = OpenEvent(0x1F0003, FALSE, arg());
      current = h;
      say("open", h ? 0 : GetLastError());
    } else if (step == "create-mapping") {
      const char* name = arg();
      DWORD size = static_cast<DWORD>(std::strtoul(arg(), nullptr, 0));
      opened("create", CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name));
    } else if (step == "open-mapping") {
      HANDLE h = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, arg());
      current = h;
      say("open", h ? 0 : GetLastError());
    } else if (step == "create-semaphore") {
      const char* name = arg();
      LONG initial = std::atoi(arg());
      LONG maximum = std::atoi(arg());
      opened("create", CreateSemaphore(nullptr, initial, maximum, name));
    } else if (step == "release-semaphore") {
      say_result("release", ReleaseSemaphore(current, std::atoi(arg()), nullptr));
    } else if (step == "wait") {
      long ms = std::strtol(arg(), nullptr, 0);
      say("wait", WaitForSingleObject(current, ms < 0 ? INFINITE : static_cast<DWORD>(ms)));
    } else if (step == "release") {
      say_result("release", ReleaseMutex(current));
    } else if (step == "set") {
      say_result("set", SetEvent(current));
    } else if (step == "view") {
      view = static_cast<char*>(MapViewOfFile(current, FILE_MAP_ALL_ACCESS, 0, 0, std::strtoul(arg(), nullptr, 0)));
      say("view", view ? 0 : GetLastError());
    } else if (step == "write") {
      const char* text = arg();
      std::memcpy(view, text, std::strlen(text) + 1);
      say("write", 0);
    } else if (step == "read") {
      std::printf("read %.64s\n", view);
      std::fflush(stdout);
    } else if (step == "hold") {
      std::printf("holding\n");
      std::fflush(stdout);
      while (read_line()) {
      }
    } else if (step == "crash") {
      std::printf("crashing\n");
      std::fflush(stdout);
      ::kill(::getpid(), SIGKILL);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
