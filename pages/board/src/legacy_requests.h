// The board page's client of the earlier service's legacy request pipe "\\<server>\pipe\QorZarv":
// one fixed-size record out, one reply back, on one CallNamedPipe call; the board operations
// built on it; the page's own texts for console error codes; and the drain of a modem
// session's waiting board alerts into the console machine's event log.
#pragma once
#include <string>

#include "KpxConsole.h"
#include "legacy/legacy_wire.h"
#include "plat/types.h"

namespace cfgkpx {

using legacy::kLegacyRequestSize;
using legacy::kLegacyStateReplySize;
using legacy::kLegacyTextFields;
using legacy::kLegacyTextSize;
inline constexpr DWORD kLegacyDefaultTimeout = 15000;

// The requests' codes, as the earlier service defines them.
using legacy::LegacyRequestCode;
using enum legacy::LegacyRequestCode;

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
