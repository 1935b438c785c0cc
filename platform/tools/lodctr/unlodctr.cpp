// unlodctr NAME: removes the counter names and help texts registered for the service NAME.
// Exit code: 0, or the Win32 error (2 when NAME has none).
#include <cstdio>
#include <string>

#include "counter_texts.h"
#include "plat/errors.h"
#include "plat/perflib.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unlodctr NAME\n");
    return static_cast<int>(plat::ERROR_INVALID_PARAMETER);
  }
  const std::string service = argv[1];
  if (!plat::perflib::valid_service_name(service)) {
    std::fprintf(stderr, "unlodctr: \"%s\" is not a service name\n", service.c_str());
    return static_cast<int>(plat::ERROR_INVALID_PARAMETER);
  }
  lodctr::Range range;
  if (DWORD error = lodctr::unload(service, &range)) {
    std::fprintf(stderr, "unlodctr: %s has no counters registered (error %u)\n", service.c_str(), error);
    return static_cast<int>(error);
  }
  std::printf("unlodctr: %s: removed counters %u-%u, help %u-%u\n", service.c_str(), range.first_counter,
              range.last_counter, range.first_help, range.last_help);
  return 0;
}
