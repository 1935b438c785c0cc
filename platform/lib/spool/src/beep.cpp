/*
 * Records each sound in the local spool and parses the records back into sounds. A failed append
 * is ignored, so it changes neither the result nor the wait.
 */
#include "plat/beep.h"

#include <cstdio>
#include <cstdlib>

#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/spool.h"

namespace plat {

BOOL MessageBeep(UINT type) {
  char text[16];
  // Eight padded digits make ten characters, so 0x40 becomes 0x00000040 and fits the buffer with
  // its NUL.
  std::snprintf(text, sizeof text, "0x%08X", type);
  spool::append(machine::local_root(), beeps::kSpool, {"MessageBeep", text});
  return TRUE;
}

BOOL Beep(DWORD frequency, DWORD duration) {
  // The bounds are 37 and 32767, both allowed.
  if (frequency < 0x25 || frequency > 0x7FFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The record is written before the wait, so a reader can see a tone that is still sounding.
  spool::append(machine::local_root(), beeps::kSpool, {"Beep", std::to_string(frequency), std::to_string(duration)});
  Sleep(duration);
  return TRUE;
}

namespace beeps {

std::vector<Sound> read_sounds(const std::filesystem::path& machine_root) {
  std::vector<Sound> out;
  for (auto& r : spool::read(machine_root, kSpool)) {
    Sound s;
    s.time = std::move(r.time);
    s.pid = r.pid;
    s.program = std::move(r.program);
    // Name and field count must both match; other records are skipped.
    if (r.fields.size() == 2 && r.fields[0] == "MessageBeep") {
      s.message_beep = true;
      s.type = static_cast<UINT>(std::strtoul(r.fields[1].c_str(), nullptr, 16));
    } else if (r.fields.size() == 3 && r.fields[0] == "Beep") {
      s.frequency = static_cast<DWORD>(std::strtoul(r.fields[1].c_str(), nullptr, 10));
      s.duration = static_cast<DWORD>(std::strtoul(r.fields[2].c_str(), nullptr, 10));
    } else {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace beeps
}  // namespace plat
