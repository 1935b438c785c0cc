// The board page's client of the earlier service's legacy request pipe "\\<server>\pipe\QorZarv":
// one fixed-size record out, one reply back, on one CallNamedPipe call; the board operations
// built on it; the page's own texts for console error codes; and the drain of a modem
// session's waiting board alerts into the console machine's event log.
#pragma once
#include <string>

#include "KpxConsole.h"
#include "plat/types.h"

namespace cfgkpx {

inline constexpr DWORD kLegacyRequestSize = 208;
inline constexpr int kLegacyTextFields = 5;
inline constexpr DWORD kLegacyTextSize = 40;  // 39 characters and a NUL
inline constexpr DWORD kLegacyStateReplySize = 3076;
inline constexpr DWORD kLegacyDefaultTimeout = 15000;

// The requests the page sends.
enum LegacyRequestCode : DWORD {
  LEGACY_READ_SENSORS = 0x813,
  LEGACY_UPDATE_BIOS = 0x814,
  LEGACY_UPDATE_APPLICATION = 0x815,
  LEGACY_REINITIALIZE = 0x816,
  LEGACY_MODIFY_USER = 0x817,
  LEGACY_REBOOT_SERVER = 0x818,
  LEGACY_RESET_SERVER = 0x819,
  LEGACY_POWERDOWN_SERVER = 0x81A,
  LEGACY_RESET_BOARD = 0x81B,
  LEGACY_REBOOT_BOARD = 0x81C,
  LEGACY_CHECK_LOGIN = 0x81D,
  LEGACY_GET_RESET_AND_POWER = 0x81E,
  LEGACY_GET_BOARD_STATE = 0x81F,
  LEGACY_SET_CONSOLE = 0x820,
  LEGACY_SET_PAGER = 0x821,
};

// The request record in host byte order; a reply has the same layout.
struct LegacyRecord {
  DWORD code = 0;
  DWORD status = 0;  // reply: 0 success, anything else failure
  char text[kLegacyTextFields][kLegacyTextSize] = {};
};
static_assert(sizeof(LegacyRecord) == kLegacyRequestSize);

// The reply of 0x81F: the status word, then the board's whole state.
struct LegacyStateReply {
  DWORD status = 0;
  KpxStateRecord state = {};
};
static_assert(sizeof(LegacyStateReply) == kLegacyStateReplySize);

// Stores `value` in text field `field` (1 to 5), cut to 39 characters.
void SetTextField(LegacyRecord& record, int field, const std::string& value);
// A reply's text field, read only up to the end of its 40 bytes.
std::string TextField(const LegacyRecord& record, int field);

// One exchange with the server's legacy pipe: the 208-byte record out, `reply_size` bytes into
// `reply`, the whole exchange bounded by `timeout` ms (no free instance in time -> 121, no reply
// in time -> 1460), so a silent server never holds the console's thread. TRUE when the call
// completed with a whole reply; FALSE with the thread's last error telling why (a reply shorter
// than `reply_size` -> 13). The reply's status is the caller's to judge.
BOOL CallLegacyPipe(const std::string& machine, const LegacyRecord& request, void* reply, DWORD reply_size,
                    DWORD timeout = kLegacyDefaultTimeout);
// CallLegacyPipe with a 208-byte reply; TRUE only when the call completed and the status is 0.
BOOL SendLegacyRequest(const std::string& machine, const LegacyRecord& request, LegacyRecord* reply,
                       DWORD timeout = kLegacyDefaultTimeout);

BOOL LegacyCheckLogin(const char* user, const char* password, const char* machine);
BOOL LegacyResetKpx(const char* user, const char* password, const char* machine);
BOOL LegacyPowerdownServer(const char* user, const char* password, const char* machine);
// On FALSE, *status is the reply's non-zero status, or 0 when the pipe call itself failed.
BOOL LegacyRebootServer(const char* user, const char* password, const char* machine, DWORD* status);
BOOL LegacyResetServer(const char* user, const char* password, const char* machine);
BOOL LegacyRebootKpx(const char* user, const char* password, const char* machine);
BOOL LegacyGetSupportedFeatures(const char* user, const char* password, const char* machine,
                                char reset[kLegacyTextSize], char power_control[kLegacyTextSize]);
// which 0: the BIOS (0x814); anything else: the application (0x815).
BOOL LegacyBeginUpdate(const char* machine, int which);
// Reports its own failure in a message box.
void LegacyReinitialize(const char* machine);

// The page's text for a console error code (KpxGetLastError).
const char* KpxErrorText(DWORD code);

// Takes every board alert still waiting in the session into the console machine's event log;
// TRUE when at least one was taken.
BOOL DrainKpxAlerts(KpxConsoleHandle handle);

}  // namespace cfgkpx
