// regini SCRIPT: applies a registry script (format in regini_script.h) to the local machine's
// registry. The whole script is read before anything is written, so a script with a mistake
// changes nothing; a write that fails stops the run (what was written before it stays).
// Errors go to standard error as "regini: SCRIPT(LINE): text". Exit code: 0, or the Win32
// error (13 for a mistake in the script, 2 when it cannot be found, 87 for a wrong command line).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/errors.h"
#include "plat/profile.h"
#include "regini_script.h"

using namespace plat;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: regini SCRIPT\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  const std::string name = argv[1];
  auto path = profile::resolve(name);
  std::ifstream in;
  if (path) in.open(*path, std::ios::binary);
  if (!path || !in) {
    std::fprintf(stderr, "regini: cannot open %s\n", name.c_str());
    return static_cast<int>(ERROR_FILE_NOT_FOUND);
  }
  std::ostringstream text;
  text << in.rdbuf();
  regini::Script script = regini::parse(text.str());
  if (script.error) {
    std::fprintf(stderr, "regini: %s(%d): %s\n", name.c_str(), script.error->line, script.error->message.c_str());
    return static_cast<int>(ERROR_INVALID_DATA);
  }
  const regini::Action* failed = nullptr;
  if (DWORD error = regini::apply(script.actions, &failed)) {
    if (failed->is_value)
      std::fprintf(stderr, "regini: %s(%d): cannot %s value \"%s\" of HKEY_LOCAL_MACHINE\\%s (error %u)\n", name.c_str(),
                   failed->line, failed->remove ? "delete" : "write", failed->name.c_str(), failed->key.c_str(), error);
    else
      std::fprintf(stderr, "regini: %s(%d): cannot create HKEY_LOCAL_MACHINE\\%s (error %u)\n", name.c_str(), failed->line,
                   failed->key.c_str(), error);
    return static_cast<int>(error);
  }
  return 0;
}
