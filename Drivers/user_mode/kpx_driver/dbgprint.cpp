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

// Formats into the caller's own storage, so concurrent lines never overwrite each other.
void format_line(char (&line)[kLineCapacity], const char* format, va_list args) {
  int n = std::vsnprintf(line, sizeof line, format ? format : "", args);
  if (n < 0) line[0] = '\0';
}

}  // namespace

void DebugPrint(const char* format, ...) {
  // Diagnostics sit between failures and the reads of their codes: keep both error values.
  plat::LastErrorGuard keep;
  int saved_errno = errno;
  char line[kLineCapacity];
  va_list args;
  va_start(args, format);
  format_line(line, format, args);
  va_end(args);
  if (HWND viewer = plat::FindWindowA(nullptr, kViewerTitle)) {
    plat::COPYDATASTRUCT record{0, static_cast<DWORD>(std::char_traits<char>::length(line) + 1), line};
    plat::SendMessageA(viewer, plat::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
  }
  errno = saved_errno;
}

void DebugOutput(const char* format, ...) {
  plat::LastErrorGuard keep;
  int saved_errno = errno;
  char line[kLineCapacity];
  va_list args;
  va_start(args, format);
  format_line(line, format, args);
  va_end(args);
  plat::OutputDebugStringA(line);
  errno = saved_errno;
}
