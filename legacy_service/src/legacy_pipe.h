// The legacy request pipe server on "\\.\pipe\QorZarv": each connection carries one fixed-size
// request record and gets one reply. The requests read sensor channels, pass device controls to
// the Tessel kernel driver, set its watchdog, and on management-board systems drive the board
// and its console. See docs/legacy-service.md ("Legacy request pipe") for what this build
// settles.
#pragma once
#include <cstring>
#include <functional>

#include "KpxConsole.h"
#include "legacy/legacy_wire.h"
#include "plat/types.h"

namespace legacy {

inline constexpr const char* kLegacyPipeName = "\\\\.\\pipe\\QorZarv";

// A client has this long (clock time) to send its request and to take the reply; a silent one
// loses its instance and its thread after it, so it cannot use up the pipe.
inline constexpr DWORD kLegacyIoLimit = 10000;
// A failed instance creation (all 255 in use, say) is tried again after this pause.
inline constexpr DWORD kLegacyCreateRetryPause = 1000;
// How long a 0x813 request waits for its reading thread.
inline constexpr DWORD kSensorReadLimit = 10000;

// The request record, and the reply in the same places. The data area holds five text fields
// of 40 bytes (field 1 at offset 8) or u32 words from offset 8.
struct LegacyRequest {
  DWORD code;
  DWORD status;  // reply: 0 success, 1 failure, or a passed-through control's Win32 error
  BYTE data[kLegacyDataSize];

  char* text(int field) { return reinterpret_cast<char*>(data + (field - 1) * kLegacyTextSize); }
  // The u32 word at byte `offset` of the record (8 and on).
  DWORD word(DWORD offset) const {
    DWORD v;
    std::memcpy(&v, data + offset - 8, sizeof v);
    return v;
  }
  void set_word(DWORD offset, DWORD v) { std::memcpy(data + offset - 8, &v, sizeof v); }
};
static_assert(sizeof(LegacyRequest) == kLegacyRequestSize);

// The reply of 0x81F.
struct LegacyStateReply {
  DWORD status;
  KpxStateRecord state;
};
static_assert(sizeof(LegacyStateReply) == 3076);

// The server's thread routine: opens its own board API handle, then serves the pipe for as
// long as the process runs.
DWORD LegacyRequestServer(void*);

// Opens the server's board API handle and takes the driver type; FALSE when the board API
// cannot be opened. LegacyRequestServer does this first; tests that drive connections directly
// call it themselves.
BOOL OpenLegacyServer();

// One connection's thread: `pipe` is a connected instance (opened for overlapped I/O), which it
// closes.
DWORD ProcessLegacyRequest(void* pipe);

// Serves one request in place (what ProcessLegacyRequest does between its read and its write).
// `state` receives the board state for 0x81F. Every text field is terminated first.
void ServeLegacyRequest(LegacyRequest* request, LegacyStateReply* state);

// The reading thread of 0x813: its parameter is a heap-held std::shared_ptr<SensorBlock>,
// which it releases; TRUE when all seven channels were read.
inline constexpr int kSensorChannels = 7;
inline constexpr DWORD kSensorChannelOrder[kSensorChannels] = {0, 16, 1, 2, 3, 4, 17};
struct SensorBlock {
  DWORD values[kSensorChannels] = {};
};
DWORD ReadSensorReadings(void* block);

// The pattern of every console request: log into the board's console as `user`, run `action`,
// end the connection; the action's result, FALSE when the login fails. The caller holds the
// console lock.
using ConsoleActionRoutine = std::function<BOOL(KpxConsoleHandle)>;
BOOL ConsoleAction(const char* user, const char* password, const ConsoleActionRoutine& action);
// 0x820 and 0x821: the words of the text fields (every one present, else FALSE without a
// login), one console session, the settings commands.
BOOL SetConsoleSettings(LegacyRequest* request);
BOOL SetPagerSettings(LegacyRequest* request);

// The kernel driver's watchdog period in the registry.
inline constexpr const char* kWatchdogKeyPath = "SYSTEM\\CurrentControlSet\\Services\\Zarv\\Parameters";
inline constexpr const char* kWatchdogValueName = "WatchDogTimerPeriod";
inline constexpr DWORD kWatchdogOnPeriod = 120;
BOOL GetWatchdogEnabled();
void SetWatchdogPeriod(DWORD period);

}  // namespace legacy
