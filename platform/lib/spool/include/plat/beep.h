// Sounds. A machine here has no speaker to drive: each sound becomes a record in the local
// machine's spool "beeps", "MessageBeep<TAB>TYPE" (the type as 0x%08X) or
// "Beep<TAB>FREQUENCY<TAB>DURATION" (Hz, ms). The type constants (MB_ICONASTERISK, ...) are
// those of plat/ui.h.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "plat/types.h"

namespace plat {

// Plays the sound of a message-box type (0xFFFFFFFF: the simple beep). Always TRUE; a spool that
// cannot be written is not the caller's concern, as a missing sound card is not.
BOOL MessageBeep(UINT type);

// Sounds a tone of `frequency` Hz (37..32767, else FALSE with 87) and returns when it has
// ended, `duration` ms later on the platform clock.
BOOL Beep(DWORD frequency, DWORD duration);

namespace beeps {

struct Sound {
  std::string time;
  long pid = 0;
  std::string program;
  bool message_beep = false;  // MessageBeep (type) or Beep (frequency, duration)
  UINT type = 0;
  DWORD frequency = 0;
  DWORD duration = 0;
};

inline constexpr const char* kSpool = "beeps";

// Every sound of the machine at `machine_root`, oldest first.
std::vector<Sound> read_sounds(const std::filesystem::path& machine_root);

}  // namespace beeps
}  // namespace plat
