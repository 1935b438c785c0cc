#include "dbgprint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "plat/errors.h"
#include "plat/winmsg.h"

namespace {

constexpr const char* kViewerTitle = "Veltro Debug";
// A longer line is cut at its end.
constexpr int kLineCapacity = 1024;

// Formats one line into the caller's own storage, so concurrent lines never overwrite each
// other, and hands it on. Diagnostics sit between failures and the reads of their codes, so both
// the last error and errno survive.
void emit(void (*deliver)(char* line), const char* format, va_list args) {
  plat::LastErrorGuard keep;
  int saved_errno = errno;
  char line[kLineCapacity];
  if (std::vsnprintf(line, sizeof line, format ? format : "", args) < 0) line[0] = '\0';
  deliver(line);
  errno = saved_errno;
}

void to_viewer(char* line) {
  if (HWND viewer = plat::FindWindowA(nullptr, kViewerTitle)) {
    plat::COPYDATASTRUCT record{0, static_cast<DWORD>(std::char_traits<char>::length(line) + 1), line};
    plat::SendMessageA(viewer, plat::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
  }
}

void to_debugger(char* line) { plat::OutputDebugStringA(line); }

}  // namespace

void DebugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(to_viewer, format, args);
  va_end(args);
}

void DebugOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(to_debugger, format, args);
  va_end(args);
}
