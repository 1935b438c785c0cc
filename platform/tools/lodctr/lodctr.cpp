// lodctr INIFILE: registers the counter names and help texts of a counter text file.
// The file names its service ([info] drivername) and its symbol file ([info] symbolfile, found
// beside it), which defines each symbol's offset ("#define NAME N"); [text] holds
// "<symbol>_<language>_NAME" and "<symbol>_<language>_HELP", read for the first language of
// [languages] (default 009). Exit code: 0, or the Win32 error.
#include <cstdio>
#include <string>

#include "counter_texts.h"
#include "plat/errors.h"

using namespace plat;

namespace {

int fail(DWORD error, const std::string& text) {
  std::fprintf(stderr, "lodctr: %s (error %u)\n", text.c_str(), error);
  return static_cast<int>(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lodctr INIFILE\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  std::string service, message;
  lodctr::Texts texts;
  if (DWORD error = lodctr::read_text_file(argv[1], &service, &texts, &message)) return fail(error, message);

  lodctr::Range range;
  if (DWORD error = lodctr::load(service, texts, &range)) {
    return fail(error, error == ERROR_ALREADY_EXISTS ? "the counters of " + service + " are registered already"
                                                     : "cannot register the counters of " + service);
  }
  std::printf("lodctr: %s: counters %u-%u, help %u-%u\n", service.c_str(), range.first_counter, range.last_counter,
              range.first_help, range.last_help);
  return 0;
}
