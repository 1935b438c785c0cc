// The console commands: server and board commands, the queries with their reply parsers, the
// threshold and modem setters, and the board's alerts.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "ConsoleApi.h"
#include "ReplyText.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/errors.h"

const char* const kKpxStateLabels[kKpxStateSlots] = {
    "\tBVX Restart Code:",
    "\tBattery Status:",
    "\tPower Source:",
    "\tPower Mode:",
    "\tSystem Date:",
    "\tSystem Time:",
    "\tKrelle Hardware:",
    "\tKrelle OS Version:",
    "\tKrelle BIOS Version:",
    "\tServer OS:",
    "\t\tReset:",
    "\t\tPowerControl:",
    "\t\tSystem Management Interrupt:",
    "\t\tI2C support:",
    "\t\tLine Power Status:",
    "\t\tKeyboard Lock:",
    "\t\tNon-maskable Interrupt:",
    "\t\t3.3 Volts:",
    "\t\tSecure Mode:",
    "\t\tCabinet Door Open:",
    "\tOS Version:",
    "\tBIOS Version:",
    "\tAgent Version:",
    "\tServer Name:",
};

namespace {

using namespace kpxconsole;

constexpr int kTenths = 1;
constexpr int kHundredths = 2;
constexpr std::size_t kFieldSize = kReplyTextSize;
// What a caller's text slot of the system state holds: a field of up to 996 characters and its NUL.
constexpr std::size_t kSystemStateTextSize = 997;

// The handle's record with its last error cleared, or NULL for a handle that is not live.
KpxConsoleRecord* Begin(KpxConsoleHandle handle) {
  KpxConsoleRecord* record = LiveHandle(handle);
  if (record) record->last_error = 0;
  return record;
}

BOOL Fail(KpxConsoleRecord* record, DWORD error) {
  record->last_error = error;
  return FALSE;
}

// As Begin, for a call whose caller must give a place for its result: a missing place fails
// the call with 0xB007 (NULL is returned then too).
KpxConsoleRecord* BeginWith(KpxConsoleHandle handle, const void* place) {
  KpxConsoleRecord* record = Begin(handle);
  if (record && !place) {
    Fail(record, KPX_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return record;
}

// One exchange; a failure's code is taken into the handle at once.
BOOL Exchange(KpxConsoleRecord* record, const char* line, char* text, WORD* status) {
  if (ConsoleCommand(*record->session, line, text, status)) return TRUE;
  return Fail(record, plat::GetLastError());
}

// A query: the reply text of its command line.
BOOL Ask(KpxConsoleRecord* record, const char* line, char* text) {
  WORD status = 1;
  return Exchange(record, line, text, &status);
}

// A command with no data in its reply; `extra` lists the further statuses that count as success.
BOOL Simple(KpxConsoleHandle handle, const char* line, std::initializer_list<WORD> extra = {}) {
  KpxConsoleRecord* record = Begin(handle);
  if (!record) return FALSE;
  char text[kReplyTextSize];
  WORD status = 1;
  if (Exchange(record, line, text, &status)) return TRUE;
  for (WORD code : extra) {
    if (status == code) {
      record->last_error = 0;
      return TRUE;
    }
  }
  return FALSE;
}

// Field n of a line as a scaled number; 0 when the field is missing.
LONG FieldValue(const char* line, int n, int digits) {
  char field[kFieldSize];
  return GetField(line, n, field, sizeof field) ? ScaledDecimal(field, digits) : 0;
}

// The values of fields 2, 3, ... of every data line, line after line, as long as each line has
// them, into the places listed; values past the last place are ignored.
void FillInOrder(const char* text, int digits, LONG* values, std::initializer_list<int> places) {
  auto place = places.begin();
  char field[kFieldSize];
  for (const char* line = NextLine(text); line && place != places.end(); line = NextLine(line))
    for (int n = 2; place != places.end() && GetField(line, n, field, sizeof field); ++n)
      values[*place++] = ScaledDecimal(field, digits);
}

// Field 2 of data lines 1 and 2 into two places.
void FillSecondFields(const char* text, int digits, LONG* values, int first, int second) {
  const char* line = NextLine(text);
  if (!line) return;
  values[first] = FieldValue(line, 2, digits);
  if ((line = NextLine(line))) values[second] = FieldValue(line, 2, digits);
}

std::string Scaled(LONG value, int digits, int width) {
  char text[32];
  FormatScaled(value, digits, width, text, sizeof text);
  return text;
}

// A line of the setters: the command words and the values, each printed as "%W.Df".
std::string SetterLine(const char* words, int digits, int width, std::initializer_list<LONG> values) {
  std::string line = words;
  for (LONG v : values) line += " " + Scaled(v, digits, width);
  return line;
}

// Runs the lines in order; the first that fails ends the call.
BOOL RunInOrder(KpxConsoleRecord* record, std::initializer_list<std::string> lines, const char* failure_line = nullptr) {
  char text[kReplyTextSize];
  WORD status = 1;
  int i = 0;
  for (const std::string& line : lines) {
    if (!Exchange(record, line.c_str(), text, &status)) {
      if (failure_line && i > 0) DebugPrint("%s", failure_line);
      return FALSE;
    }
    ++i;
  }
  return TRUE;
}

// A caller's text put into a command line: no control characters, which could end the line or
// start another command at the board.
bool PlainText(const char* text) {
  if (!text) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}
bool PlainChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

// The settings commands: the words with the caller's texts, the line settings in the middle.
BOOL Settings(KpxConsoleHandle handle, const char* words, const char* number, const char* init_string, int line_a,
              int line_b, char parity, int stop_bits, char flow, std::initializer_list<const char*> after = {}) {
  KpxConsoleRecord* record = Begin(handle);
  if (!record) return FALSE;
  if (!init_string || !*init_string) init_string = "AT";
  bool plain = PlainText(init_string) && std::strlen(init_string) <= kMaxInitString && PlainChar(parity) &&
               PlainChar(flow) && (!number || PlainText(number));
  for (const char* text : after) plain = plain && PlainText(text);
  if (!plain) {
    DebugPrint("%s: a text is missing, too long or holds control characters; nothing sent\n", words);
    return Fail(record, KPX_ERROR_INVALID_PARAMETER);
  }
  char line_settings[64];
  std::snprintf(line_settings, sizeof line_settings, "%d%c%d/%d%c", line_b, parity, line_a, stop_bits, flow);
  std::string line = words;
  if (number) line += std::string(" ") + number;
  line += std::string(" ") + init_string + " " + line_settings;
  for (const char* text : after) line += std::string(" ") + text;
  if (line.size() > kMaxCommandLine) {
    DebugPrint("%s: the command line is longer than %zu characters; nothing sent\n", words, kMaxCommandLine);
    return Fail(record, KPX_ERROR_INVALID_PARAMETER);
  }
  char text[kReplyTextSize];
  WORD status = 1;
  return Exchange(record, line.c_str(), text, &status);
}

}  // namespace

extern "C" {

BOOL KpxConsoleResetServer(KpxConsoleHandle handle) { return Simple(handle, "reset server"); }
BOOL KpxConsoleRebootServer(KpxConsoleHandle handle) { return Simple(handle, "reboot server"); }
BOOL KpxConsoleResetKpx(KpxConsoleHandle handle) { return Simple(handle, "reset bvx"); }
BOOL KpxConsoleRebootKpx(KpxConsoleHandle handle) { return Simple(handle, "reboot bvx"); }

BOOL KpxConsolePowerdownServer(KpxConsoleHandle handle) {
  return Simple(handle, "powerdown server",
                {KPX_STATUS_SERVER_NOT_RUNNING, KPX_STATUS_SERVER_POWER_OFF, KPX_STATUS_POWERED_ON_BY_BVX,
                 KPX_STATUS_DID_NOT_POWER_ON, KPX_STATUS_NO_LINE_POWER});
}

BOOL KpxConsolePowerupServer(KpxConsoleHandle handle) {
  return Simple(handle, "powerup server",
                {KPX_STATUS_SERVER_ALREADY_ON, KPX_STATUS_POWERED_ON_BY_BVX, KPX_STATUS_DID_NOT_POWER_OFF,
                 KPX_STATUS_BVX_OFF_WHILE_ON, KPX_STATUS_BVX_OFF_UNSUPPORTED});
}

BOOL KpxConsoleUpdateKpxSoftware(KpxConsoleHandle handle, int which) {
  if (which == 0) return Simple(handle, "update bios");
  if (which == 1) return Simple(handle, "update application");
  Begin(handle);
  return FALSE;
}

BOOL KpxConsoleGetTemperatures(KpxConsoleHandle handle, TemperatureRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  char text[kReplyTextSize];
  if (!h || !Ask(h, "get temperature", text)) return FALSE;
  *record = {};
  int index = 0;
  for (const char* line = NextLine(text); line; line = NextLine(line), ++index) {
    if (index >= 2) continue;  // further lines are read and ignored
    record->values[2 * index] = FieldValue(line, 2, kTenths);
    record->values[2 * index + 1] = FieldValue(line, 3, kTenths);
  }
  return TRUE;
}

BOOL KpxConsoleGetVoltages(KpxConsoleHandle handle, VoltageRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  char text[kReplyTextSize];
  if (!h || !Ask(h, "get voltage", text)) return FALSE;
  *record = {};
  int index = 0;
  for (const char* line = NextLine(text); line && index < 5; line = NextLine(line), ++index)
    record->values[index] = FieldValue(line, 2, kHundredths);
  return TRUE;
}

BOOL KpxConsoleGetVoltageAlerts(KpxConsoleHandle handle, VoltageAlertRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  char text[kReplyTextSize];
  if (!h || !Ask(h, "get voltage alerts", text)) return FALSE;
  *record = {};
  FillInOrder(text, kHundredths, record->values, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  return TRUE;
}

BOOL KpxConsoleGetTemperatureAlerts(KpxConsoleHandle handle, TemperatureAlertRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  char text[kReplyTextSize];
  if (!h || !Ask(h, "get temperature alerts", text)) return FALSE;
  *record = {};
  FillInOrder(text, kTenths, record->values, {0, 1, 2, 5, 6, 7});
  if (!Ask(h, "get temperature rising alert start", text)) return FALSE;
  FillSecondFields(text, kTenths, record->values, 3, 8);
  if (!Ask(h, "get temperature bias", text)) return FALSE;
  FillSecondFields(text, kTenths, record->values, 4, 9);
  return TRUE;
}

BOOL KpxConsoleSetTemperatureAlerts(KpxConsoleHandle handle, const TemperatureAlertRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  if (!h) return FALSE;
  const LONG* v = record->values;
  // The record holds no shutdown value of its own: the board shuts down at the upper alert.
  return RunInOrder(h, {SetterLine("set temperature shutdown", kTenths, 4, {v[1], v[6]}),
                        SetterLine("set temperature upper alert", kTenths, 4, {v[1], v[6]}),
                        SetterLine("set temperature lower alert", kTenths, 4, {v[0], v[5]}),
                        SetterLine("set temperature rising alert", kTenths, 4, {v[2], v[3], v[7], v[8]}),
                        SetterLine("set temperature bias", kTenths, 4, {v[4], v[9]})});
}

BOOL KpxConsoleSetVoltageAlerts(KpxConsoleHandle handle, const VoltageAlertRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  if (!h) return FALSE;
  const LONG* v = record->values;
  return RunInOrder(h,
                    {SetterLine("set voltage upper alert", kHundredths, 5, {v[1], v[3], v[5], v[7], v[9]}),
                     SetterLine("set voltage lower alert", kHundredths, 5, {v[0], v[2], v[4], v[6], v[8]})},
                    "set command failed.\n");
}

BOOL KpxConsoleGetKpxState(KpxConsoleHandle handle, KpxStateRecord* record) {
  KpxConsoleRecord* h = BeginWith(handle, record);
  if (!h) return FALSE;
  *record = {};
  char text[kReplyTextSize];
  if (!Ask(h, "get state bvx", text)) return FALSE;
  for (int slot = 0; slot < kKpxStateSlots; ++slot)
    GetLabelValue(text, kKpxStateLabels[slot], record->slots[slot], kKpxStateSlotSize);
  return TRUE;
}

BOOL KpxConsoleGetSystemState(KpxConsoleHandle handle, int* values, char** texts1, char** texts2, char** texts3,
                              int max, int* count) {
  KpxConsoleRecord* h = Begin(handle);
  if (!h) return FALSE;
  if (max > 0 && (!values || !texts1 || !texts2 || !texts3)) return Fail(h, KPX_ERROR_INVALID_PARAMETER);
  char text[kReplyTextSize];
  if (!Ask(h, "get state server", text)) return FALSE;
  int i = 0;
  char field[kFieldSize];
  for (const char* line = NextLine(text); line && i < max; line = NextLine(line), ++i) {
    if (GetField(line, 1, field, sizeof field)) values[i] = static_cast<int>(ScaledDecimal(field, 0));
    char** slots[3] = {texts1, texts2, texts3};
    for (int n = 0; n < 3; ++n)
      if (slots[n][i] && GetField(line, n + 2, field, kSystemStateTextSize))
        std::memcpy(slots[n][i], field, std::strlen(field) + 1);
  }
  if (count) *count = i;
  return TRUE;
}

BOOL KpxConsoleSetAutoAnswer(KpxConsoleHandle handle, const char* init_string, int line_a, int line_b, char parity,
                             int stop_bits, char flow) {
  return Settings(handle, "set autoanswer", nullptr, init_string, line_a, line_b, parity, stop_bits, flow);
}

BOOL KpxConsoleSetConsole(KpxConsoleHandle handle, const char* number, const char* init_string, int line_a,
                          int line_b, char parity, int stop_bits, char flow) {
  if (!number) number = "";
  return Settings(handle, "set console", number, init_string, line_a, line_b, parity, stop_bits, flow);
}

BOOL KpxConsoleSetPager(KpxConsoleHandle handle, const char* number, const char* init_string, int line_a, int line_b,
                        char parity, int stop_bits, char flow, const char* text1, const char* text2,
                        const char* text3) {
  if (!number) number = "";
  return Settings(handle, "set pager", number, init_string, line_a, line_b, parity, stop_bits, flow,
                  {text1 ? text1 : "", text2 ? text2 : "", text3 ? text3 : ""});
}

BOOL KpxConsoleGetAlert(KpxConsoleHandle handle, DWORD* code, char* text, DWORD wait) {
  KpxConsoleRecord* h = BeginWith(handle, code && text ? code : nullptr);
  if (!h) return FALSE;
  ConsoleMessage alert;
  if (!h->session->PopAlert(&alert)) {
    plat::Sleep(wait);
    if (!h->session->PopAlert(&alert)) return FALSE;
  }
  WORD alert_code = 0;
  text[0] = '\0';
  UnpackFields(alert.body, MessageBodyEnd(&alert), "w s", &alert_code, TextOut{text, kReplyTextSize});
  *code = alert_code;
  return TRUE;
}

}  // extern "C"
