// debugview: the debug viewer window "Veltro Debug" of the local machine. Prints each line that
// processes send with DebugPrint, as it arrives.
//   debugview [--title T] [--debugger] [--count N] [--seconds S]
//   --debugger  show the system debugger stream (OutputDebugString) instead
//   --count N   end after N lines; --seconds S  end after S seconds
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>

#include "plat/errors.h"
#include "plat/winmsg.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string title = "Veltro Debug";
  long count = -1;
  double seconds = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--title" && i + 1 < argc) title = argv[++i];
    else if (arg == "--debugger") title = plat::winmsg::kDebuggerTitle;
    else if (arg == "--count" && i + 1 < argc) count = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
    else {
      std::fprintf(stderr, "usage: debugview [--title T] [--debugger] [--count N] [--seconds S]\n");
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto end = std::chrono::steady_clock::now() +
             (seconds >= 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds))
                           : std::chrono::hours(24 * 365));
  long seen = 0;
  DWORD error = plat::winmsg::serve_window(
      title,
      [&](std::uintptr_t, const std::string& bytes) {
        std::string text(bytes.c_str());  // up to the NUL that travels with each line
        std::fputs(text.c_str(), stdout);
        if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
        ++seen;
      },
      [&] { return !g_stop && (count < 0 || seen < count) && std::chrono::steady_clock::now() < end; });
  if (error == plat::ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "debugview: another viewer already shows \"%s\"\n", title.c_str());
    return 1;
  }
  if (error != plat::ERROR_SUCCESS) {
    std::fprintf(stderr, "debugview: cannot open the viewer window (error %u)\n", error);
    return 1;
  }
  return 0;
}
