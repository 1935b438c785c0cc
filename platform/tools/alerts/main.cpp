// alerts: lists what a machine's alerter and speaker were given.
//   alerts [-m MACHINE] [alerts|beeps]
// One line per record: time, program and pid, then the alert (class, service, error code and
// its text with line breaks shown as \n) or the sound.
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/alerter.h"
#include "plat/beep.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/spool.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: alerts [-m MACHINE] [alerts|beeps]\n");
  return 2;
}

void list_alerts(const std::filesystem::path& root) {
  for (const auto& a : plat::alerter::read_alerts(root)) {
    std::string text;
    for (const auto& s : a.strings) text += (text.empty() ? "" : " | ") + plat::spool::escape(s);
    std::printf("%s  %s[%ld]  %s  %s  %u  %s\n", a.time.c_str(), a.program.c_str(), a.pid, a.alert_class.c_str(),
                a.service.c_str(), a.error_code, text.c_str());
  }
}

void list_beeps(const std::filesystem::path& root) {
  for (const auto& s : plat::beeps::read_sounds(root)) {
    if (s.message_beep)
      std::printf("%s  %s[%ld]  MessageBeep 0x%08X\n", s.time.c_str(), s.program.c_str(), s.pid, s.type);
    else
      std::printf("%s  %s[%ld]  Beep %u Hz %u ms\n", s.time.c_str(), s.program.c_str(), s.pid, s.frequency,
                  s.duration);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* machine = nullptr;
  std::string what = "alerts";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      machine = argv[++i];
    } else if (std::strcmp(argv[i], "alerts") == 0 || std::strcmp(argv[i], "beeps") == 0) {
      what = argv[i];
    } else {
      return usage();
    }
  }
  auto root = plat::machine::root_of(machine);
  if (!root) {
    std::fprintf(stderr, "alerts: no machine %s (error %u)\n", machine ? machine : ".", plat::GetLastError());
    return 1;
  }
  if (what == "beeps")
    list_beeps(*root);
  else
    list_alerts(*root);
  return 0;
}
