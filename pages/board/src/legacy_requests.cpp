/*
 * Turns each board operation into one fixed-size record, sends it to a server's pipe and reduces
 * the reply to TRUE or FALSE. The operations reach the pipe through CallLegacyPipe, directly where
 * a failed call must be told from a refusal, else through SendLegacyRequest, which folds both into
 * FALSE. Apart from that, DrainKpxAlerts empties a console session's alert queue into the event
 * log. An alert with the forwarded-event code is parsed back into the event it carries; any other
 * is logged under the KPX source.
 */
#include "legacy_requests.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "forwarded_event.h"
#include "plat/errors.h"
#include "plat/eventlog.h"
#include "plat/pipes.h"
#include "plat/ui.h"

namespace cfgkpx {

namespace {

constexpr DWORD kErrorNetlogonNotStarted = 1792;
constexpr DWORD kAlertTextSize = 1000;
constexpr std::size_t kFirstLineMax = 255;
constexpr const char* kAlertSource = "KPX Agent Alert";

// Fields are numbered from 1, so field 1 is text[0]. There is no range check here; SetTextField
// makes it before calling.
char* FieldAt(LegacyRecord& record, int field) { return record.text[field - 1]; }

// A request that carries the board user and that user's password in fields 1 and 2.
LegacyRecord LoginRequest(DWORD code, const char* user, const char* password) {
  LegacyRecord request;
  request.code = code;
  SetTextField(request, 1, user);
  SetTextField(request, 2, password);
  return request;
}

BOOL SendLoginRequest(DWORD code, const char* user, const char* password, const char* machine) {
  // These must be tested before the call below, which builds std::string objects from the
  // pointers; constructing one from null is undefined.
  if (!user || !password || !machine) return FALSE;
  LegacyRecord reply;
  return SendLegacyRequest(machine, LoginRequest(code, user, password), &reply);
}

}  // namespace

void SetTextField(LegacyRecord& record, int field, const std::string& value) {
  if (field < 1 || field > kLegacyTextFields) return;
  char* text = FieldAt(record, field);
  // Clearing all 40 bytes first removes the rest of a longer earlier value and guarantees the
  // closing NUL, since the copy stops at 39. A 45-character value leaves 39 characters and one
  // NUL.
  std::memset(text, 0, kLegacyTextSize);
  std::strncpy(text, value.c_str(), kLegacyTextSize - 1);
}

std::string TextField(const LegacyRecord& record, int field) {
  if (field < 1 || field > kLegacyTextFields) return {};
  const char* text = record.text[field - 1];
  // A reply may fill all 40 bytes without a NUL, so the length is bounded by the field and not
  // left to the std::string constructor, which would read on into the next field.
  return std::string(text, strnlen(text, kLegacyTextSize));
}

BOOL CallLegacyPipe(const std::string& machine, const LegacyRecord& request, void* reply, DWORD reply_size,
                    DWORD timeout) {
  std::string name = "\\\\" + machine + "\\pipe\\QorZarv";
  DWORD read = 0;
  if (!plat::pipes::transact(name.c_str(), &request, sizeof request, reply, reply_size, &read, timeout)) return FALSE;
  if (read < reply_size) {  // a reply the server cut short is no reply
    // The transfer itself succeeded here, so the error has to be set by hand for callers that read
    // GetLastError after FALSE.
    plat::SetLastError(plat::ERROR_INVALID_DATA);
    return FALSE;
  }
  return TRUE;
}

BOOL SendLegacyRequest(const std::string& machine, const LegacyRecord& request, LegacyRecord* reply, DWORD timeout) {
  LegacyRecord own;
  // A caller that wants only the verdict passes null; the reply still needs somewhere to land so
  // that its status can be judged.
  if (!reply) reply = &own;
  // The order matters: status is looked at only once a whole reply has arrived.
  return CallLegacyPipe(machine, request, reply, sizeof *reply, timeout) && reply->status == 0;
}

BOOL LegacyCheckLogin(const char* user, const char* password, const char* machine) {
  if (!user || !password || !machine) return FALSE;
  LegacyRecord reply;
  // CallLegacyPipe is used directly so that only an unreachable server gets this box. A refused
  // login returns FALSE silently and leaves the message to the caller.
  if (!CallLegacyPipe(machine, LoginRequest(LEGACY_CHECK_LOGIN, user, password), &reply, sizeof reply)) {
    plat::MessageBox(nullptr, "Could not connect to pipe.", "ERROR", plat::MB_OK | plat::MB_ICONERROR);
    return FALSE;
  }
  return reply.status == 0;
}

BOOL LegacyResetKpx(const char* user, const char* password, const char* machine) {
  return SendLoginRequest(LEGACY_RESET_BOARD, user, password, machine);
}

BOOL LegacyPowerdownServer(const char* user, const char* password, const char* machine) {
  if (!user || !password || !machine) return FALSE;
  LegacyRecord reply;
  if (!CallLegacyPipe(machine, LoginRequest(LEGACY_POWERDOWN_SERVER, user, password), &reply, sizeof reply)) {
    // The server going down may take its network with it before the reply comes.
    DWORD error = plat::GetLastError();
    // These two errors count as a successful powerdown; any other pipe failure is a real one. The
    // error is read straight after the call, before anything else can change it.
    return error == kErrorNetlogonNotStarted || error == plat::ERROR_BAD_NETPATH;
  }
  return reply.status == 0;
}

BOOL LegacyRebootServer(const char* user, const char* password, const char* machine, DWORD* status) {
  if (!user || !password || !machine) return FALSE;
  LegacyRecord reply;
  if (!CallLegacyPipe(machine, LoginRequest(LEGACY_REBOOT_SERVER, user, password), &reply, sizeof reply)) {
    // Zero marks a failed call, which cannot be confused with a refusal because a refusal has a
    // non-zero status. On success *status is left untouched, so the caller should look at it only
    // after FALSE.
    if (status) *status = 0;
    return FALSE;
  }
  if (reply.status != 0) {
    if (status) *status = reply.status;
    return FALSE;
  }
  return TRUE;
}

BOOL LegacyResetServer(const char* user, const char* password, const char* machine) {
  return SendLoginRequest(LEGACY_RESET_SERVER, user, password, machine);
}

BOOL LegacyRebootKpx(const char* user, const char* password, const char* machine) {
  return SendLoginRequest(LEGACY_REBOOT_BOARD, user, password, machine);
}

BOOL LegacyGetSupportedFeatures(const char* user, const char* password, const char* machine,
                                char reset[kLegacyTextSize], char power_control[kLegacyTextSize]) {
  if (!user || !password || !machine || !reset || !power_control) return FALSE;
  LegacyRecord reply;
  if (!SendLegacyRequest(machine, LoginRequest(LEGACY_GET_RESET_AND_POWER, user, password), &reply)) return FALSE;
  auto copy = [&reply](int field, char* out) {
    // TextField can return 40 characters when the server sent no NUL. Cutting to 39 leaves room
    // for the NUL that the copy adds, so at most 40 bytes go into the caller's array.
    std::string text = TextField(reply, field).substr(0, kLegacyTextSize - 1);
    std::memcpy(out, text.c_str(), text.size() + 1);
  };
  copy(1, reset);
  copy(2, power_control);
  return TRUE;
}

BOOL LegacyBeginUpdate(const char* machine, int which) {
  if (!machine) return FALSE;
  LegacyRecord request;
  request.code = which == 0 ? LEGACY_UPDATE_BIOS : LEGACY_UPDATE_APPLICATION;
  return SendLegacyRequest(machine, request, nullptr);
}

void LegacyReinitialize(const char* machine) {
  LegacyRecord request;
  request.code = LEGACY_REINITIALIZE;
  // A null machine skips the request and falls through to the same box as a failed one.
  if (machine && SendLegacyRequest(machine, request, nullptr)) return;
  plat::MessageBox(nullptr, "Unable to re-initialize KPX.", "ERROR", plat::MB_OK | plat::MB_ICONERROR);
}

const char* KpxErrorText(DWORD code) {
  switch (code) {
    case 0: return "No Error Created";
    case 0xAFFF: return "Could not find a machine with a modem";
    case 0xB000: return "Error allocating memory";
    case 0xB001: return "Error connecting to the console";
    case 0xB002: return "Error logging in after connection";
    case 0xB003: return "Error, timedout waiting for a message";
    case 0xB004: return "Do command failed";
    case 0xB005: return "Error the commport is closed";
    case 0xB006: return "Timed out waiting for a message from KPX";
    case 0xB007: return "An invalid parameter was passed to a function";
    case 0xB008: return "Timedout waiting for a Command Result";
    case 0xB009: return "Error Creating Named pipe of Specifed Machine";
    case 0xB00A: return "Error Transmitting Data";
    case 0xB00B: return "Error in Protocol";
    case 0xB00C: return "KPX Login attempted in multiple threads.";
    default: break;
  }
  // The buffer is shared by all calls: the text for one unknown code is overwritten by the next
  // unknown code, so use or copy it first. Code 0xB00D gives "Error Not Found: ErrorCode =
  // 0xB00D".
  static char unknown[64];
  std::snprintf(unknown, sizeof unknown, "Error Not Found: ErrorCode = 0x%X", static_cast<unsigned>(code));
  return unknown;
}

// ---- forwarded events ----

namespace {

// A decimal number at the start of `line`: blanks, a sign, at least one digit; reading stops at
// the first character that is not a digit. Nothing when there is no digit or the value does not
// fit 32 bits (signed or unsigned).
std::optional<std::int64_t> ParseNumber(const char* line) {
  while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\v' || *line == '\f') ++line;
  bool negative = *line == '-';
  if (*line == '-' || *line == '+') ++line;
  if (*line < '0' || *line > '9') return std::nullopt;
  std::int64_t value = 0;
  for (; *line >= '0' && *line <= '9'; ++line) {
    value = value * 10 + (*line - '0');
    // Checking after every digit keeps the 64-bit value from overflowing however long the digits
    // run. 4294967295 passes and 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (negative) value = -value;
  // Only a negated value can get here below the signed range: -2147483648 passes and -2147483649
  // does not.
  if (value < INT32_MIN) return std::nullopt;
  return value;
}

}  // namespace

// Splits the text in place, writing NULs over the newlines, and leaves pointers into it in the
// record, so `text` must outlive `record`. Newlines are skipped wherever a line could start, so
// empty lines are not counted and the indexes below refer to non-empty lines. On FALSE the record
// is unchanged, but the text may already be cut up.
BOOL ParseForwardedEvent(char* text, ForwardedEventRecord* record) {
  if (!text || !record) return FALSE;
  const char* lines[kForwardedMaxLines];
  int count = 0;
  for (char* p = text; *p;) {
    if (*p == '\n') {
      *p++ = '\0';
      continue;
    }
    if (count == kForwardedMaxLines) return FALSE;
    lines[count++] = p;
    while (*p && *p != '\n') ++p;
  }
  // Indexes 0 to 8 are the fixed part; the last of them says how many string lines follow.
  if (count < 9) return FALSE;
  auto event_id = ParseNumber(lines[3]);
  auto category = ParseNumber(lines[4]);
  auto type = ParseNumber(lines[5]);
  auto strings = ParseNumber(lines[8]);
  if (!event_id || !category || !type || !strings) return FALSE;
  // With 2 strings at least 11 lines are needed, 9 fixed and 2 more. Extra lines beyond that are
  // ignored.
  if (*strings < 0 || *strings > kForwardedMaxStrings || count < 9 + *strings) return FALSE;
  ForwardedEventRecord parsed;
  parsed.source = lines[2];
  // A negative number wraps to its unsigned form, so -1 becomes 0xFFFFFFFF. The two words below
  // keep the low 16 bits, so 65537 becomes 1.
  parsed.event_id = static_cast<DWORD>(*event_id);
  parsed.category = static_cast<WORD>(*category & 0xFFFF);
  parsed.type = static_cast<WORD>(*type & 0xFFFF);
  parsed.count = static_cast<WORD>(*strings);
  for (int i = 0; i < parsed.count; ++i) parsed.strings[i] = lines[9 + i];
  *record = parsed;
  return TRUE;
}

// ---- the alert drain ----

namespace {

void ReportForwardedEvent(char* text) {
  ForwardedEventRecord record;
  if (!ParseForwardedEvent(text, &record)) {
    plat::MessageBox(nullptr, "Unable to parse alert.", "ERROR", plat::MB_OK | plat::MB_ICONERROR);
    return;
  }
  // Each forwarded event names its own source, so it is registered and released per event instead
  // of sharing the drain's handle.
  HANDLE source = plat::RegisterEventSource(nullptr, record.source);
  if (!source) return;
  // The raw data is always kAlertTextSize bytes, so `text` must point to a buffer of that full
  // size. By now it holds NULs where the newlines were.
  plat::ReportEvent(source, record.type, record.category, record.event_id, nullptr, record.count, kAlertTextSize,
                    record.strings, text);
  plat::DeregisterEventSource(source);
}

void ReportKpxAlert(HANDLE source, DWORD code, const char* first_line, const char* text) {
  if (!source) return;
  const char* strings[] = {first_line, text};
  plat::ReportEvent(source, plat::EVENTLOG_ERROR_TYPE, 0, code, nullptr, 2, kAlertTextSize, strings, text);
}

}  // namespace

BOOL DrainKpxAlerts(KpxConsoleHandle handle) {
  HANDLE source = plat::RegisterEventSource(nullptr, kAlertSource);
  BOOL taken = FALSE;
  for (;;) {
    // Cleared for every alert, because the whole buffer is logged as raw data and would otherwise
    // carry the tail of a longer earlier alert.
    char text[kAlertTextSize] = {};
    DWORD code = 0;
    if (!KpxConsoleGetAlert(handle, &code, text, 0)) break;
    // Forces an end to the text before strcspn and the parser scan it.
    text[kAlertTextSize - 1] = '\0';
    taken = TRUE;
    char first_line[kFirstLineMax + 1] = {};
    std::size_t length = std::strcspn(text, "\n");
    // Copies at most 255 characters into a zeroed 256-byte array, so a NUL always follows. "Fan
    // failed\nSlot 3" gives "Fan failed" as the first string, with the full text as the second.
    std::memcpy(first_line, text, length < kFirstLineMax ? length : kFirstLineMax);
    if (code == kForwardedEventCode)
      ReportForwardedEvent(text);
    else
      ReportKpxAlert(source, code, first_line, text);
  }
  if (source) plat::DeregisterEventSource(source);
  return taken;
}

}  // namespace cfgkpx
