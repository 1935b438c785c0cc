// Stand-in for the counter DLL's DebugPrint: the counter build of the library binds here until
// the DLL brings its own definition, which then takes this one's place at link time.
#include "msglib/debug_print.h"

#include <cstdarg>
#include <cstdio>

void DebugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
