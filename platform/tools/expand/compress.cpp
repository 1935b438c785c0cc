// compress SOURCE TARGET: the build's tool that writes the compressed files of an installation
// source (format in compressed_file.h). Exit code: 0, or the Win32 error.
#include <cstdio>
#include <string>

#include "compressed_file.h"
#include "plat/errors.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: compress SOURCE TARGET\n");
    return static_cast<int>(plat::ERROR_INVALID_PARAMETER);
  }
  std::string message;
  if (DWORD error = expand::compress_file(argv[1], argv[2], &message)) {
    std::fprintf(stderr, "compress: %s (error %u)\n", message.c_str(), error);
    return static_cast<int>(error);
  }
  return 0;
}
