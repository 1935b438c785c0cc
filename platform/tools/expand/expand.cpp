// expand SOURCE TARGET: writes the original of the compressed file SOURCE (format in
// compressed_file.h) to TARGET. SOURCE is found ignoring the case of its name. TARGET is
// replaced only by a complete, checked original. Exit code: 0, or the Win32 error (13 for a
// file that is not compressed or is damaged, 2 when SOURCE is missing, 87 for a wrong command
// line); the reason goes to standard error.
#include <cstdio>
#include <string>

#include "compressed_file.h"
#include "plat/errors.h"
#include "plat/profile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: expand SOURCE TARGET\n");
    return static_cast<int>(plat::ERROR_INVALID_PARAMETER);
  }
  auto source = plat::profile::resolve(argv[1]);
  if (!source) {
    std::fprintf(stderr, "expand: cannot find %s\n", argv[1]);
    return static_cast<int>(plat::ERROR_FILE_NOT_FOUND);
  }
  std::string message;
  if (DWORD error = expand::expand_file(*source, argv[2], &message)) {
    std::fprintf(stderr, "expand: %s (error %u)\n", message.c_str(), error);
    return static_cast<int>(error);
  }
  return 0;
}
