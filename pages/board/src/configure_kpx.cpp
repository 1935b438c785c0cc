/*
 * Runs the board page: login and logout, the alert thresholds, the current readings, and the
 * actions on board and server. Nearly every step splits on network(): one side uses the server's
 * registry and legacy requests, the other the console API on the session's handle. Thresholds are
 * stored as whole numbers in Celsius tenths or volt hundredths, and are converted only between
 * store and edit. A login loads values, enables the page, then takes away what the board lacks, in
 * that order. Handlers hold busy_ through a HandlerScope, which keeps OnTimer from starting a
 * refresh in the middle of them.
 */
#include "configure_kpx.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <string.h>

#include "legacy_requests.h"
#include "numbers.h"
#include "pages/handler_scope.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/ui.h"

namespace cfgkpx {

using namespace id;

// EnableAll walks this list, so a control missing from it would keep its state through login and
// logout. Labels and group boxes are included, and SetLoggedOutState turns those it needs back on.
const int kPageControls[] = {
    kServerReset,   kServerReboot,  kPowerDown,     kLogin,         kUpdateApp,       kUpdateBios,     kKpxReset,
    kKpxReboot,     kPager,         kConsole,       kPassword,      kStatus,          kApplyNow,       kResetDefaults,
    kCelsius,       kAutoRefresh,   kTempCurrent,   kRemoteCurrent, kTempLow,         kRemoteLow,      kTempHigh,
    kRemoteHigh,    kTempRising,    kRemoteRising,  kTempStart,     kRemoteStart,     kPlus12Low,      kMinus12Low,
    kPlus5Low,      kMinus5Low,     kPlus12High,    kMinus12High,   kPlus5High,       kMinus5High,     kPlus12Current,
    kMinus12Current, kPlus5Current, kMinus5Current, kStartLabel,    kConnectionType,  kStatusLine,     kConnectionLabel,
    kTemperatureGroup, kVoltageGroup, kBoardGroup,  kServerGroup};
const int kPageControlCount = static_cast<int>(std::size(kPageControls));

// The order is also the order of validation: the first bad field is the one named to the user. The
// negative rails are held as positive numbers here, so -12 High defaults to 13.00, and
// ApplyToConsole adds the sign.
const ThresholdField kVoltageFields[8] = {
    {kPlus12High, "+12 High", "Voltage Plus 12 High", "13.00"},
    {kMinus12High, "-12 High", "Voltage Minus 12 High", "13.00"},
    {kPlus5High, "+5 High", "Voltage Plus 5 High", "6.00"},
    {kMinus5High, "-5 High", "Voltage Minus 5 High", "6.00"},
    {kPlus12Low, "+12 Low", "Voltage Plus 12 Low", "11.00"},
    {kMinus12Low, "-12 Low", "Voltage Minus 12 Low", "11.00"},
    {kPlus5Low, "+5 Low", "Voltage Plus 5 Low", "4.00"},
    {kMinus5Low, "-5 Low", "Voltage Minus 5 Low", "4.00"},
};
// The default temperatures are in Celsius, which is why OnResetDefaults ends by ticking the
// Celsius box.
const ThresholdField kTemperatureFields[8] = {
    {kTempHigh, "Temperature High", "Temperature High", "40.0"},
    {kTempLow, "Temperature Low", "Temperature Low", "10.0"},
    {kTempStart, "Temperature Start", "Temperature Start", "40.0"},
    {kTempRising, "Max Rise/Min", "Temperature Rising", "2.0"},
    {kRemoteHigh, "Remote Temperature High", "Remote Temperature High", "40.0"},
    {kRemoteLow, "Remote Temperature Low", "Remote Temperature Low", "10.0"},
    {kRemoteStart, "Remote Temperature Start", "Remote Temperature Start", "40.0"},
    {kRemoteRising, "Remote Max Rise/Min", "Remote Temperature Rising", "2.0"},
};

namespace {

constexpr DWORD kReadSensors = 0x813;
constexpr DWORD kChangePassword = 0x817;

// Temperature edits that follow the Celsius box; the rates are always degrees Celsius a minute.
constexpr int kConvertedThresholds[] = {kTempHigh, kTempLow, kTempStart, kRemoteHigh, kRemoteLow, kRemoteStart};
constexpr int kTemperatureReadings[] = {kTempCurrent, kRemoteCurrent};

// The registry values read at a network login, in their order.
struct RegistryRead {
  const char* value;
  int edit;
  // Stored units in one degree or volt: at scale 10 a stored 400 means 40.0 degrees, at scale 100
  // a stored 1300 means 13.00 volts.
  int scale;
};
// The two panic values are not read back, since an apply derives them from the High edits.
constexpr RegistryRead kRegistryReads[] = {
    {"Temperature High", kTempHigh, 10},          {"Temperature Low", kTempLow, 10},
    {"Temperature Rising", kTempRising, 10},      {"Temperature Start", kTempStart, 10},
    {"Remote Temperature High", kRemoteHigh, 10}, {"Remote Temperature Low", kRemoteLow, 10},
    {"Remote Temperature Rising", kRemoteRising, 10}, {"Remote Temperature Start", kRemoteStart, 10},
    {"Voltage Plus 12 High", kPlus12High, 100},   {"Voltage Minus 12 High", kMinus12High, 100},
    {"Voltage Plus 5 High", kPlus5High, 100},     {"Voltage Minus 5 High", kMinus5High, 100},
    {"Voltage Plus 12 Low", kPlus12Low, 100},     {"Voltage Minus 12 Low", kMinus12Low, 100},
    {"Voltage Plus 5 Low", kPlus5Low, 100},       {"Voltage Minus 5 Low", kMinus5Low, 100},
};

// The eighteen values an apply writes, in their order; each panic value is its sensor's High
// threshold plus one degree.
struct RegistryWrite {
  const char* value;
  // The name shown when the write fails; it differs from the value name for the two rates.
  const char* message_name;
  int edit;
  int scale;
  // Added after scaling, so it counts stored units: a High of 40.0 gives 400, and its panic value
  // 400 + 10 = 410, or 41.0 degrees.
  int addend;
  // False for the rates as well, because a rate is a difference and has no 32 degree offset: 2.0 a
  // minute taken for a Fahrenheit temperature would become about -16.7.
  bool temperature;  // converted from Fahrenheit while the Celsius box is clear
};
constexpr RegistryWrite kRegistryWrites[] = {
    {"Temperature High", "Temperature High", kTempHigh, 10, 0, true},
    {"Temperature Low", "Temperature Low", kTempLow, 10, 0, true},
    {"Temperature Panic", "Temperature Panic", kTempHigh, 10, 10, true},
    {"Temperature Start", "Temperature Start", kTempStart, 10, 0, true},
    {"Remote Temperature High", "Remote Temperature High", kRemoteHigh, 10, 0, true},
    {"Remote Temperature Low", "Remote Temperature Low", kRemoteLow, 10, 0, true},
    {"Remote Temperature Panic", "Remote Temperature Panic", kRemoteHigh, 10, 10, true},
    {"Remote Temperature Start", "Remote Temperature Start", kRemoteStart, 10, 0, true},
    {"Temperature Rising", "Temperature Rate", kTempRising, 10, 0, false},
    {"Remote Temperature Rising", "Remote Temperature Rate", kRemoteRising, 10, 0, false},
    {"Voltage Plus 12 High", "Voltage Plus 12 High", kPlus12High, 100, 0, false},
    {"Voltage Minus 12 High", "Voltage Minus 12 High", kMinus12High, 100, 0, false},
    {"Voltage Plus 5 High", "Voltage Plus 5 High", kPlus5High, 100, 0, false},
    {"Voltage Minus 5 High", "Voltage Minus 5 High", kMinus5High, 100, 0, false},
    {"Voltage Plus 12 Low", "Voltage Plus 12 Low", kPlus12Low, 100, 0, false},
    {"Voltage Minus 12 Low", "Voltage Minus 12 Low", kMinus12Low, 100, 0, false},
    {"Voltage Plus 5 Low", "Voltage Plus 5 Low", kPlus5Low, 100, 0, false},
    {"Voltage Minus 5 Low", "Voltage Minus 5 Low", kMinus5Low, 100, 0, false},
};

// A feature text that names no feature: "NONE", "NOTSUPPORTED" or "UNSUPPORTED" anywhere in it.
bool FeatureAbsent(const std::string& upper) {
  // The caller must pass upper case text. An empty text matches nothing and therefore counts as a
  // supported feature, which the login paths use when the board's state cannot be read.
  return upper.find("NONE") != std::string::npos || upper.find("NOTSUPPORTED") != std::string::npos ||
         upper.find("UNSUPPORTED") != std::string::npos;
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A text slot of the board state, read no further than its 128 bytes.
std::string SlotText(const KpxStateRecord& state, int slot) {
  const char* text = state.slots[slot];
  return std::string(text, strnlen(text, kKpxStateSlotSize));
}

std::string WithMachine(const char* format, const std::string& machine) {
  std::string text = format;
  // Only the first %s is replaced, and as plain text, so a percent sign in the machine name is not
  // read as a format.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, machine);
  return text;
}

std::uint32_t Magnitude(LONG value) {
  // Negating in unsigned arithmetic keeps the lowest LONG from overflowing: -1200 gives 1200 and
  // -2147483648 gives 2147483648.
  return value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

// Overwrites a secret before it is let go.
void Forget(std::string& secret) {
  // The fill comes first because clear only resets the length and can leave the characters in the
  // buffer.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  // Writes the same type and size that LoadThresholdsFromRegistry insists on when it reads the
  // value back.
  return plat::RegSetValueEx(key, name, 0, plat::REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void ShowFormatError(const char* name) {
  char text[100];
  // snprintf cuts the message to 99 characters and the closing zero, so a long name cannot overrun
  // the buffer.
  std::snprintf(text, sizeof text, "The %s value is empty or formated incorrectly.", name);
  plat::MessageBox(nullptr, text, "ERROR", plat::MB_OK | plat::MB_ICONERROR);
}

// One button's work as data for RunAction. Exactly one of network and modem is called, then
// exactly one of succeeded and failed. RunAction calls them without testing them, so all four must
// be set: an empty std::function throws when called.
struct ConfigureKPX::Action {
  std::string question;  // empty: none
  const char* status = nullptr;
  bool status_first = false;  // the status text comes before the wait cursor
  std::function<BOOL()> network;
  std::function<BOOL()> modem;
  std::function<void()> succeeded;
  std::function<void()> failed;
};

ConfigureKPX::ConfigureKPX(plat::Controls& controls, BoardSession& session, BoardConsole& console,
                           BoardDialogs dialogs)
    : c_(controls), session_(session), console_(console), dialogs_(std::move(dialogs)), write_value_(SetDword) {}

// With owned false the box has no parent window, as in ShowFormatError.
int ConfigureKPX::Box(const std::string& text, const std::string& caption, UINT type, bool owned) {
  return plat::MessageBox(owned ? c_.window() : nullptr, text.c_str(), caption.c_str(), type);
}

// For modem mode only, and directly after the failed command, so that the last error still belongs
// to it.
void ConfigureKPX::ConsoleErrorBox() {
  Box(KpxErrorText(console_.GetLastError(session_.console)), ErrorCaption(), plat::MB_OK | plat::MB_ICONINFORMATION);
}

void ConfigureKPX::SetStatus(const std::string& text) { c_.setText(kStatusLine, "Status: " + text); }

// ---- login states ----

BOOL ConfigureKPX::OnInitDialog() {
  SetLoggedOutState();
  return TRUE;
}

// EnableDisableDlgControls over every child of the page.
void ConfigureKPX::EnableAll(bool enable) {
  for (int control : kPageControls) c_.setEnabled(control, enable);
}

// Everything is switched off first and the few usable controls back on, so a control newly added
// to the list starts out disabled.
void ConfigureKPX::SetLoggedOutState() {
  EnableAll(false);
  logged_in_ = FALSE;
  c_.setText(kLogin, "BVX Log&in...");
  // The group boxes stay enabled because a disabled one would take its buttons with it, among them
  // the updates that are allowed before a login.
  for (int control : {kLogin, kConnectionType, kStatusLine, kConnectionLabel, kTemperatureGroup, kVoltageGroup,
                      kBoardGroup, kServerGroup})
    c_.setEnabled(control, true);
  // Auto Refresh, the two board updates and the board reset work without a login over the network.
  if (network())
    for (int control : {kAutoRefresh, kUpdateBios, kUpdateApp, kKpxReset}) c_.setEnabled(control, true);
}

// Enables everything before removing anything, so ApplyFeatureTexts and the powered check must run
// after this or their disabling would be undone.
void ConfigureKPX::SetLoggedInState() {
  logged_in_ = TRUE;
  c_.setText(kLogin, "BVX Log&out");
  EnableAll(true);
  // The password, console and pager dialogs work over the network only.
  if (!network())
    for (int control : {kPassword, kConsole, kPager}) c_.setEnabled(control, false);
}

// The connection ends first, while its handle is still in the session. Unticking Auto Refresh
// makes later timer ticks do nothing. The threshold edits are emptied, but the last readings stay
// on the page.
void ConfigureKPX::Logout() {
  c_.setWaitCursor(true);
  if (session_.console) Disconnect();
  c_.setChecked(kAutoRefresh, false);
  SetLoggedOutState();
  for (const auto& field : kVoltageFields) c_.setText(field.edit, "");
  for (const auto& field : kTemperatureFields) c_.setText(field.edit, "");
  // A logged-out page holds no credentials: nothing can act with the last user's login.
  Forget(session_.user_name);
  Forget(session_.password);
  c_.setWaitCursor(false);
}

void ConfigureKPX::Disconnect() {
  // Draining needs the live connection, so it comes before Terminate. The box appears only if at
  // least one alert was taken.
  if (console_.DrainAlerts(session_.console))
    Box("Alerts from the BVX were detectected\nPlease check the EventLog to review these alerts", "Information",
        plat::MB_OK | plat::MB_ICONINFORMATION);
  console_.Terminate(session_.console);
  // The null handle tells OnDestroy and the page's destructor that nothing is left to end.
  session_.console = nullptr;
}

void ConfigureKPX::OnLogin() {
  pages::HandlerScope busy(busy_);
  // One button serves both directions; when logged in, it logs out without showing the dialog.
  if (logged_in_) {
    Logout();
    return;
  }
  // A missing dialog counts as a cancelled one, and the page stays as it was.
  if (!dialogs_.login || dialogs_.login(session_) == 0) return;
  if (network())
    CompleteNetworkLogin();
  else
    CompleteModemLogin();
}

// This only disables, so it must follow SetLoggedInState. The power control text comes first here,
// while LegacyGetSupportedFeatures delivers the reset text first. reset_supported_ is kept because
// ShowServerPowered needs it at each later reading.
void ConfigureKPX::ApplyFeatureTexts(std::string power_control, std::string reset) {
  power_control_supported_ = !FeatureAbsent(Upper(std::move(power_control)));
  if (!power_control_supported_) c_.setEnabled(kPowerDown, false);
  reset_supported_ = !FeatureAbsent(Upper(std::move(reset)));
  if (!reset_supported_) c_.setEnabled(kServerReset, false);
}

void ConfigureKPX::CompleteNetworkLogin() {
  SetStatus("Loading Alerts");
  c_.setWaitCursor(true);
  // One missing or malformed value is enough to stop the login, and the page then stays in its
  // logged-out state. A failed feature query further down is only reported.
  if (!LoadThresholdsFromRegistry()) {
    Box("Not all values could be loaded", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    // The login does not complete, so the page keeps no credentials either.
    Forget(session_.user_name);
    Forget(session_.password);
    c_.setWaitCursor(false);
    return;
  }
  SetStatus("Getting BVX State...");
  char reset[kLegacyTextSize] = {};
  char power_control[kLegacyTextSize] = {};
  if (!LegacyGetSupportedFeatures(session_.user_name.c_str(), session_.password.c_str(), machine(), reset,
                                  power_control)) {
    Box("Unable to get state of BVX (Supported Features List)", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    // Empty texts name no absent feature, so Power Down and Reset stay available after the failed
    // query.
    reset[0] = power_control[0] = '\0';
  }
  SetLoggedInState();
  ApplyFeatureTexts(std::string(power_control, strnlen(power_control, sizeof power_control)),
                    std::string(reset, strnlen(reset, sizeof reset)));
  SetStatus("Ready");
  c_.setWaitCursor(false);
  // The readings come last: ShowServerPowered enables Reboot and Reset only with logged_in_ and
  // reset_supported_ already settled.
  LoadValuesFromNetwork();
}

void ConfigureKPX::CompleteModemLogin() {
  // Celsius is set before anything loads, because the console's thresholds are in Celsius and the
  // readings are formatted by the state of the box.
  TickCelsius();
  // Login is off while the console is being read, and SetLoggedInState turns it on again.
  c_.setEnabled(kLogin, false);
  c_.setEnabled(kStatusLine, true);
  LoadThresholdsFromConsole();
  // logged_in_ is still FALSE here, so ShowServerPowered leaves Reboot and Reset disabled.
  // SetLoggedInState then enables them with all the rest, which is why server_powered_ is looked
  // at once more further down.
  LoadValuesFromConsole();
  SetStatus("Getting BVX State...");
  if (!console_.GetKpxState(session_.console, &board_state_)) {
    Box("Unable to get state of BVX (Supported Features List)", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
    // Slot 10 holds the reset text and slot 11 the power control text; emptied, both count as
    // supported.
    board_state_.slots[10][0] = board_state_.slots[11][0] = '\0';
  }
  SetLoggedInState();
  ApplyFeatureTexts(SlotText(board_state_, 11), SlotText(board_state_, 10));
  // A server that the readings found off keeps its Reboot and Reset buttons disabled.
  if (!server_powered_) {
    c_.setEnabled(kServerReboot, false);
    c_.setEnabled(kServerReset, false);
  }
  c_.setEnabled(kAutoRefresh, true);
  SetStatus("Ready");
}

// ---- thresholds ----

BOOL ConfigureKPX::ValidateVoltages() {
  // Stops at the first bad field, so the user gets one box at a time. The scale is passed along
  // because the number has to fit its stored form, here hundredths.
  for (const auto& field : kVoltageFields)
    if (!IsStorableNumber(c_.text(field.edit), 100)) {
      ShowFormatError(field.name);
      return FALSE;
    }
  return TRUE;
}

BOOL ConfigureKPX::ValidateTemperatures() {
  // The text is checked in whichever unit is shown, before any conversion.
  for (const auto& field : kTemperatureFields)
    if (!IsStorableNumber(c_.text(field.edit), 10)) {
      ShowFormatError(field.name);
      return FALSE;
    }
  return TRUE;
}

BOOL ConfigureKPX::ValidateThresholds() { return ValidateVoltages() && ValidateTemperatures(); }

// Ticks the Celsius box without converting the thresholds (whoever ticks it has just put Celsius
// values there); readings shown in Fahrenheit are converted, so they never stand under the wrong
// unit.
void ConfigureKPX::TickCelsius() {
  // Tested before the box is ticked, since afterwards the old unit is no longer known. A reading
  // of 77 Fahrenheit becomes 25 Celsius.
  if (!c_.checked(kCelsius))
    for (int reading : kTemperatureReadings)
      if (IsNumericText(c_.text(reading))) c_.setText(reading, FahrenheitToCelsiusText(c_.text(reading)));
  // The flag makes OnCelsius return at once should setChecked reach it; otherwise thresholds
  // already in Celsius would be converted a second time.
  unit_conversion_enabled_ = FALSE;
  c_.setChecked(kCelsius, true);
  unit_conversion_enabled_ = TRUE;
}

void ConfigureKPX::OnCelsius() {
  if (!unit_conversion_enabled_) return;
  pages::HandlerScope busy(busy_);
  // The box has already changed when this runs, so its state is the unit to convert to: once it is
  // cleared, 40 Celsius becomes 104 Fahrenheit.
  bool celsius = c_.checked(kCelsius);
  // Conversion is all or nothing. With one bad edit the box goes back to its former state, so the
  // unit still matches the untouched texts.
  if (!ValidateTemperatures()) {
    unit_conversion_enabled_ = FALSE;
    c_.setChecked(kCelsius, !celsius);
    unit_conversion_enabled_ = TRUE;
    return;
  }
  auto convert = [&](int edit) {
    std::string text = c_.text(edit);
    c_.setText(edit, celsius ? FahrenheitToCelsiusText(text) : CelsiusToFahrenheitText(text));
  };
  for (int edit : kConvertedThresholds) convert(edit);
  // A reading that is no number ("N/A", or none yet) stays as it is.
  for (int reading : kTemperatureReadings)
    if (IsNumericText(c_.text(reading))) convert(reading);
}

void ConfigureKPX::OnResetDefaults() {
  pages::HandlerScope busy(busy_);
  // Only the edits change here; nothing is stored until OnApplyNow.
  for (const auto& field : kVoltageFields) c_.setText(field.edit, field.default_text);
  for (const auto& field : kTemperatureFields) c_.setText(field.edit, field.default_text);
  TickCelsius();
}

// The server's registry and the thresholds' key in it (made when missing); a failure is shown and
// leaves nothing open.
bool ConfigureKPX::OpenThresholdKey(HKEY* root, HKEY* key) {
  // On success the caller owns both keys and has to close both. On failure it must close neither,
  // because the root is closed here when the second step fails.
  if (LONG error = plat::RegConnectRegistry(machine(), plat::HKEY_LOCAL_MACHINE, root)) {
    Box("Unable to connect to " + session_.machine +
            ".\nPlease check to see if the machine name is valid.\nError Code = " + std::to_string(error),
        ErrorCaption(), plat::MB_OK | plat::MB_ICONINFORMATION);
    return false;
  }
  if (LONG error = plat::RegCreateKey(*root, kThresholdKey, key)) {
    Box(std::string("Unable to open key \"") + kThresholdKey + "\".\nError Code = " + std::to_string(error),
        ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    plat::RegCloseKey(*root);
    return false;
  }
  return true;
}

BOOL ConfigureKPX::LoadThresholdsFromRegistry() {
  SetStatus("Loading alerts...");
  HKEY root = nullptr, key = nullptr;
  if (!OpenThresholdKey(&root, &key)) {
    SetStatus("Ready");
    return FALSE;
  }
  BOOL all = TRUE;
  // A bad value leaves its edit as it was and the loop goes on, so the user sees whatever could be
  // read even though the result is FALSE.
  for (const auto& read : kRegistryReads) {
    // Only a 4-byte number counts, as the driver library reads these values.
    DWORD value = 0, type = 0, size = sizeof value;
    // size goes in as the room available and comes back as the value's length, so a shorter value
    // is caught by the comparison below.
    LONG error = plat::RegQueryValueEx(key, read.value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (error || type != plat::REG_DWORD || size != sizeof value) {
      all = FALSE;
      continue;
    }
    c_.setText(read.edit, FormatScaled(value, read.scale));
  }
  plat::RegCloseKey(key);
  plat::RegCloseKey(root);
  // The registry holds Celsius, so the box is ticked without converting what was just loaded, even
  // after a partial load.
  TickCelsius();
  SetStatus("Ready");
  return all;
}

void ConfigureKPX::LoadThresholdsFromConsole() {
  c_.setWaitCursor(true);
  SetStatus("Loading temperature alerts...");
  // A failed read leaves the records as they were: an apply sends the fifth rail as last read.
  TemperatureAlertRecord temperature_alerts{};
  if (console_.GetTemperatureAlerts(session_.console, &temperature_alerts)) {
    temperature_alerts_ = temperature_alerts;
    LONG* t = temperature_alerts_.values;
    // Negative thresholds are raised to 0 in the kept record as well as on the page. Words 4 and 9
    // have no edit and are skipped; an apply sends them as 0.
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8})
      if (t[i] < 0) t[i] = 0;
    const std::pair<int, int> shown[] = {{0, kTempLow},    {1, kTempHigh},     {2, kTempRising},    {3, kTempStart},
                                         {5, kRemoteLow}, {6, kRemoteHigh}, {7, kRemoteRising}, {8, kRemoteStart}};
    for (auto [word, edit] : shown) c_.setText(edit, FormatScaled(static_cast<std::uint32_t>(t[word]), 10));
  } else {
    Box("Unable to get temperature alerts", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
  }
  SetStatus("Loading voltage alerts...");
  VoltageAlertRecord voltage_alerts{};
  if (console_.GetVoltageAlerts(session_.console, &voltage_alerts)) {
    voltage_alerts_ = voltage_alerts;
    LONG* v = voltage_alerts_.values;
    const std::pair<int, int> shown[] = {{0, kPlus5Low},   {1, kPlus5High},   {2, kMinus5Low},  {3, kMinus5High},
                                         {4, kPlus12Low}, {5, kPlus12High}, {6, kMinus12Low}, {7, kMinus12High}};
    for (auto [word, edit] : shown) {
      // The negative rails arrive below zero and are shown without the sign: -1300 in word 7
      // appears as 13.00 volts. The kept record turns positive too, until ApplyToConsole refills
      // these words with their signs.
      std::uint32_t value = (word == 2 || word == 3 || word == 6 || word == 7) ? Magnitude(v[word])
                                                                                 : static_cast<std::uint32_t>(v[word]);
      v[word] = static_cast<LONG>(value);
      c_.setText(edit, FormatScaled(value, 100));
    }
  } else {
    Box("Unable to get voltage alerts", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
  }
  c_.setWaitCursor(false);
  SetStatus("Ready");
}

void ConfigureKPX::OnApplyNow() {
  pages::HandlerScope busy(busy_);
  // All sixteen edits are checked before the first write, so a bad text cannot leave the store
  // half updated.
  if (!ValidateThresholds()) return;
  if (network())
    ApplyToRegistry();
  else
    ApplyToConsole();
}

BOOL ConfigureKPX::WriteThresholdValue(HKEY key, const char* value_name, const char* message_name,
                                       const std::string& text, int scale, int addend) {
  // Validation made sure the text's value fits; the panic addend may carry it past 31 bits.
  std::int64_t value = std::int64_t{ParseScaled(text, scale).value_or(0)} + addend;
  // A failure is shown at once with its error code, and the caller then carries on with the other
  // values.
  if (LONG error = write_value_(key, value_name, static_cast<DWORD>(value))) {
    Box(std::string("Unable to set ") + message_name + " value. Error code " + std::to_string(error), "ERROR",
        plat::MB_OK | plat::MB_ICONEXCLAMATION, false);
    return FALSE;
  }
  return TRUE;
}

void ConfigureKPX::ApplyToRegistry() {
  HKEY root = nullptr, key = nullptr;
  if (!OpenThresholdKey(&root, &key)) return;
  bool fahrenheit = !c_.checked(kCelsius);
  bool all = true;
  for (const auto& write : kRegistryWrites) {
    std::string text = c_.text(write.edit);
    // Converted before scaling and before the addend: a High of 104 Fahrenheit becomes 40 Celsius,
    // is stored as 400, and gives a panic value of 410.
    if (write.temperature && fahrenheit) text = FahrenheitToCelsiusText(text);
    if (!WriteThresholdValue(key, write.value, write.message_name, text, write.scale, write.addend)) all = false;
  }
  plat::RegCloseKey(key);
  plat::RegCloseKey(root);
  // Both keys are closed by now, and the call is made even after a failed write, since other
  // values may have changed.
  LegacyReinitialize(machine());
  // The wait is in milliseconds and blocks the page for a second between the two calls.
  plat::Sleep(1000);
  LegacyReinitialize(machine());
  if (all)
    Box("Values Updated.", "Information", plat::MB_OK | plat::MB_ICONINFORMATION);
  else
    Box("Unable to update all values.", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
}

void ConfigureKPX::ApplyToConsole() {
  c_.setWaitCursor(true);
  bool fahrenheit = !c_.checked(kCelsius);
  // Turns an edit into the board's whole number, first to Celsius where needed, then by scale. The
  // rates pass false and are sent as typed.
  auto scaled = [&](int edit, int scale, bool temperature) {
    std::string text = c_.text(edit);
    if (temperature && fahrenheit) text = FahrenheitToCelsiusText(text);
    return static_cast<LONG>(ParseScaled(text, scale).value_or(0));
  };
  LONG* t = temperature_alerts_.values;
  // The indexes must match those in LoadThresholdsFromConsole, or a threshold would come back in
  // another edit.
  t[0] = scaled(kTempLow, 10, true);
  t[1] = scaled(kTempHigh, 10, true);
  t[2] = scaled(kTempRising, 10, false);
  t[3] = scaled(kTempStart, 10, true);
  t[4] = 0;
  t[5] = scaled(kRemoteLow, 10, true);
  t[6] = scaled(kRemoteHigh, 10, true);
  t[7] = scaled(kRemoteRising, 10, false);
  t[8] = scaled(kRemoteStart, 10, true);
  t[9] = 0;
  SetStatus("Updating temperature alerts");
  // Only the exact value 1 counts as success. After a failure the voltages are still sent, so each
  // half stands or falls by itself.
  if (console_.SetTemperatureAlerts(session_.console, &temperature_alerts_) != 1) {
    Box("Unable to update temperature alerts.", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
  }
  // The negative rails' thresholds are negative on the board; the fifth rail keeps what was read.
  LONG* v = voltage_alerts_.values;
  v[0] = scaled(kPlus5Low, 100, false);
  v[1] = scaled(kPlus5High, 100, false);
  // The user types positive values, so 4.00 for -5 Low is scaled to 400 and sent as -400.
  v[2] = -scaled(kMinus5Low, 100, false);
  v[3] = -scaled(kMinus5High, 100, false);
  v[4] = scaled(kPlus12Low, 100, false);
  v[5] = scaled(kPlus12High, 100, false);
  v[6] = -scaled(kMinus12Low, 100, false);
  v[7] = -scaled(kMinus12High, 100, false);
  SetStatus("Updating voltage alerts");
  if (console_.SetVoltageAlerts(session_.console, &voltage_alerts_) != 1) {
    Box("Unable to update voltage alerts.", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
  }
  c_.setWaitCursor(false);
  SetStatus("Ready");
}

// ---- readings ----

void ConfigureKPX::ShowServerPowered(bool powered) {
  // OnPowerDown chooses its direction by this flag, so the flag and the button's text have to
  // change together.
  server_powered_ = powered ? TRUE : FALSE;
  c_.setText(kPowerDown, powered ? "Power Down" : "Power Up");
  // The server's Reboot and Reset need a login, whatever a reading says.
  c_.setEnabled(kServerReboot, powered && logged_in_);
  // A board without reset support keeps this button off even when a reading finds the server
  // running.
  c_.setEnabled(kServerReset, powered && logged_in_ && reset_supported_);
}

void ConfigureKPX::LoadValuesFromNetwork() {
  SetStatus("Refreshing values");
  c_.setWaitCursor(true);
  LegacyRecord request;
  request.code = kReadSensors;
  LegacyRecord reply;
  if (!SendLegacyRequest(session_.machine, request, &reply, kReadingsTimeout)) {
    Box("Unable to get current temperature and voltage values", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    SetStatus("Ready");
    c_.setWaitCursor(false);
    // Auto Refresh is unticked so that the timer does not bring up the same box again every
    // period.
    c_.setChecked(kAutoRefresh, false);
    return;
  }
  // Reads 32 bits at a byte offset from the start of the reply. memcpy is used because the offset
  // promises nothing about alignment or type.
  auto word = [&](std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&reply) + offset, sizeof value);
    return value;
  };
  const std::pair<std::size_t, int> voltages[] = {
      {8, kPlus5Current}, {12, kMinus5Current}, {20, kPlus12Current}, {24, kMinus12Current}};
  // Voltages come in hundredths, so 1205 is shown as 12.05.
  for (auto [offset, edit] : voltages) c_.setText(edit, FormatFixed(word(offset) * 0.01, 2));
  bool celsius = c_.checked(kCelsius);
  const std::pair<std::size_t, int> temperatures[] = {{28, kTempCurrent}, {32, kRemoteCurrent}};
  for (auto [offset, edit] : temperatures) {
    // The word is unsigned, so a negative reading turns into a huge number and falls under the
    // same N/A limit as one above 150.0 degrees.
    std::uint32_t tenths = word(offset);
    std::string text = FormatFixed(tenths * 0.1, 1);
    if (!celsius) text = CelsiusToFahrenheitText(text);
    // The limit is tested on the raw Celsius tenths and not on the text, so it is the same in both
    // units: 250 shows 25 degrees or 77, while 1501 shows N/A.
    c_.setText(edit, tenths > 1500 ? "N/A" : text);
  }
  // The answer came from the server itself, so the server is taken to be running.
  ShowServerPowered(true);
  SetStatus("Ready");
  c_.setWaitCursor(false);
}

void ConfigureKPX::LoadValuesFromConsole() {
  c_.setWaitCursor(true);
  SetStatus("Loading temperature values...");
  if (console_.GetTemperatures(session_.console, &temperatures_)) {
    bool celsius = c_.checked(kCelsius);
    // Only words 0 and 2 of the record are shown, the onboard and the remote temperature.
    const std::pair<int, int> shown[] = {{0, kTempCurrent}, {2, kRemoteCurrent}};
    for (auto [index, edit] : shown) {
      LONG tenths = temperatures_.values[index];
      std::string text = FormatScaled(static_cast<std::uint32_t>(tenths), 10);
      if (!celsius) text = CelsiusToFahrenheitText(text);
      // These tenths are signed, so a reading below zero needs its own test to become N/A.
      c_.setText(edit, tenths > 1500 || tenths < 0 ? "N/A" : text);
    }
  } else {
    Box("Unable to get current temperatures", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
    c_.setChecked(kAutoRefresh, false);
  }
  SetStatus("Loading voltage values...");
  if (console_.GetVoltages(session_.console, &voltages_)) {
    LONG* v = voltages_.values;
    // The two negative rails are made positive for display, as the note on the page asks of the
    // thresholds.
    v[1] = static_cast<LONG>(Magnitude(v[1]));
    v[3] = static_cast<LONG>(Magnitude(v[3]));
    const std::pair<int, int> shown[] = {
        {0, kPlus5Current}, {1, kMinus5Current}, {2, kPlus12Current}, {3, kMinus12Current}};
    for (auto [index, edit] : shown) c_.setText(edit, FormatScaled(static_cast<std::uint32_t>(v[index]), 100));
    // The 12 V rails tell whether the server is powered.
    ShowServerPowered(v[2] != 0 || v[3] != 0);
  } else {
    Box("Unable to get current voltages", ErrorCaption(), plat::MB_OK | plat::MB_ICONEXCLAMATION);
    ConsoleErrorBox();
  }
  c_.setWaitCursor(false);
  SetStatus("Ready");
}

void ConfigureKPX::RefreshValuesFromConsole() {
  SetStatus("Refreshing values");
  c_.setWaitCursor(true);
  LoadValuesFromConsole();
  SetStatus("Ready");
  c_.setWaitCursor(false);
}

void ConfigureKPX::OnShowWindow() {
  if (first_show_done_) return;
  // Set before any work, because the load below can open a box and the page may be shown again
  // while it is up.
  first_show_done_ = TRUE;
  pages::HandlerScope busy(busy_);
  TickCelsius();
  if (network()) {
    c_.setText(kConnectionType, "NETWORK");
    for (int control : {kUpdateBios, kUpdateApp, kKpxReset}) c_.setEnabled(control, true);
    LoadValuesFromNetwork();
    // The timer runs whether or not Auto Refresh is ticked; OnTimer looks at the box on each tick.
    c_.startTimer(kRefreshTimer, kNetworkRefreshPeriod);
  } else {
    c_.setText(kConnectionType, "MODEM");
    // No values are read here in modem mode, since the console connection exists only after a
    // login.
    c_.startTimer(kRefreshTimer, kModemRefreshPeriod);
  }
}

void ConfigureKPX::OnTimer(UINT_PTR timer) {
  // A modal box keeps handling events, so a tick can arrive while a handler is still running. Such
  // a tick is dropped, and the next one tries again.
  if (timer != kRefreshTimer || busy_ || !c_.checked(kAutoRefresh)) return;
  pages::HandlerScope busy(busy_);
  if (network())
    LoadValuesFromNetwork();
  else
    RefreshValuesFromConsole();
}

void ConfigureKPX::OnAutoRefresh() {
  pages::HandlerScope busy(busy_);
  // Ticking the box refreshes at once instead of waiting for the next timer period; clearing it
  // needs no work.
  if (!c_.checked(kAutoRefresh)) return;
  if (network())
    LoadValuesFromNetwork();
  else
    RefreshValuesFromConsole();
}

// ---- actions ----

void ConfigureKPX::RunAction(const Action& action) {
  pages::HandlerScope busy(busy_);
  // An empty question skips the box. Any answer but Yes returns before the status line or cursor
  // has changed.
  if (!action.question.empty() &&
      Box(action.question, "Question", plat::MB_YESNO | plat::MB_ICONQUESTION) != plat::IDYES)
    return;
  if (action.status && action.status_first) SetStatus(action.status);
  c_.setWaitCursor(true);
  if (action.status && !action.status_first) SetStatus(action.status);
  // The result alone decides which callback follows, and the callback's boxes appear before the
  // wait cursor and the status line are put back.
  BOOL done = network() ? action.network() : action.modem();
  if (done)
    action.succeeded();
  else
    action.failed();
  c_.setWaitCursor(false);
  if (action.status) SetStatus("Ready");
}

namespace {

constexpr UINT kFailureIcon = plat::MB_OK | plat::MB_ICONEXCLAMATION;
constexpr UINT kSuccessIcon = plat::MB_OK | plat::MB_ICONINFORMATION;

}  // namespace

void ConfigureKPX::OnUpdateBios() {
  // The callbacks may capture by reference because RunAction calls them before it returns. The
  // last argument, 0 here and 1 in OnUpdateApp, selects what is updated.
  RunAction({"This operation will update the BIOS on the Orvanta Board.\nWould you like to continue?",
             "Updating BVX BIOS", false, [&] { return LegacyBeginUpdate(machine(), 0); },
             [&] { return console_.UpdateKpxSoftware(session_.console, 0); },
             [&] { Box("The BVX BIOS was updated successfully.", "Information", kSuccessIcon); },
             [&] {
               Box("Unable to update BVX BIOS", ErrorCaption(), kFailureIcon);
               // A last error can be asked for only on a console connection, so the network path
               // stops at the general message.
               if (!network()) ConsoleErrorBox();
             }});
}

void ConfigureKPX::OnUpdateApp() {
  RunAction({"This operation will update the Application software on the Brantel Module.\nWould you like to continue?",
             "Updating Application software on the BVX", true, [&] { return LegacyBeginUpdate(machine(), 1); },
             [&] { return console_.UpdateKpxSoftware(session_.console, 1); },
             [&] { Box("The BVX Application was updated successfully", "Information", kSuccessIcon); },
             [&] {
               Box("Unable to update BVX Application", ErrorCaption(), kFailureIcon);
               if (!network()) ConsoleErrorBox();
             }});
}

void ConfigureKPX::OnKpxReset() {
  RunAction({"Are you sure you would like to reset the Brantel Module?\nThis operation will take approximately one "
             "minute.",
             "Resetting Orvanta Board", false,
             [&] { return LegacyResetKpx(session_.user_name.c_str(), session_.password.c_str(), machine()); },
             [&] { return console_.ResetKpx(session_.console); },
             [&] { Box("Brantel Module Reset Successful.", "Information", kSuccessIcon); },
             [&] {
               Box("Unable to reset Brantel Module.", ErrorCaption(), kFailureIcon);
               if (!network()) ConsoleErrorBox();
             }});
}

void ConfigureKPX::OnKpxReboot() {
  RunAction({WithMachine("Are you sure you want to reboot the Brantel Module on %s?", session_.machine),
             "Rebooting Brantel Module", false,
             [&] { return LegacyRebootKpx(session_.user_name.c_str(), session_.password.c_str(), machine()); },
             [&] { return console_.RebootKpx(session_.console); },
             [&] { Box("Brantel Module Rebooting.", "Information", kSuccessIcon); },
             [&] {
               Box("Unable to reboot Brantel Module.", ErrorCaption(), kFailureIcon);
               if (!network()) ConsoleErrorBox();
             }});
}

void ConfigureKPX::OnServerReboot() {
  // Shared by two callbacks: the network request fills it and the failure message reads it. Zero
  // is reported as a network error, anything else as an error from the board.
  DWORD status = 0;
  RunAction({WithMachine("Are you sure you want to reboot %s?", session_.machine), "Rebooting Server", false,
             [&] {
               return LegacyRebootServer(session_.user_name.c_str(), session_.password.c_str(), machine(), &status);
             },
             [&] { return console_.RebootServer(session_.console); }, [&] { Logout(); },
             [&] {
               if (network()) {
                 Box(status != 0 ? "Unable to reboot server.(BVX Error)" : "Unable to reboot server.(Network Error)",
                     ErrorCaption(), kFailureIcon);
               } else {
                 Box("Unable to reboot server.", ErrorCaption(), kFailureIcon);
                 ConsoleErrorBox();
               }
             }});
}

void ConfigureKPX::OnServerReset() {
  RunAction({WithMachine("Resetting the power on a server will crash the Operating System!  Are you sure you want to "
                         "reset %s?",
                         session_.machine),
             "Resetting server", false,
             [&] { return LegacyResetServer(session_.user_name.c_str(), session_.password.c_str(), machine()); },
             [&] { return console_.ResetServer(session_.console); },
             [&] { Box(".", "Information", kSuccessIcon); },
             [&] { Box("Unable to reset " + session_.machine, "Error", kFailureIcon); }});
}

void ConfigureKPX::OnPowerDown() {
  pages::HandlerScope busy(busy_);
  // The same button powers down or up, so this handler does its own steps instead of using
  // RunAction. Only powering down asks first.
  if (server_powered_) {
    if (Box(WithMachine("Turning off the power on a server will crash the Operating System!  Are you sure you want to "
                        "Power Down %s?",
                        session_.machine),
            "Question", plat::MB_YESNO | plat::MB_ICONQUESTION) != plat::IDYES)
      return;
    c_.setWaitCursor(true);
    BOOL done = network() ? LegacyPowerdownServer(session_.user_name.c_str(), session_.password.c_str(), machine())
                          : console_.PowerdownServer(session_.console);
    if (done) {
      // The flag and button text change before Logout. EnableAll comes after it because Logout
      // switches Login and a few others back on.
      ShowServerPowered(false);
      if (network()) {
        // Nothing is left to do over the network until the console makes a new page.
        Logout();
        EnableAll(false);
      }
      Box("Server powered down.", session_.machine, kSuccessIcon);
    } else {
      Box("Unable to power down server " + session_.machine + ".", "Error", kFailureIcon);
      if (!network()) ConsoleErrorBox();
    }
  } else {
    c_.setWaitCursor(true);
    // Powering up uses the console connection; after a network power down every control on the
    // page is disabled.
    if (console_.PowerupServer(session_.console)) {
      ShowServerPowered(true);
      Box("Server powered up.", session_.machine, kSuccessIcon);
    } else {
      Box("Unable to power up " + session_.machine + ".", "Error", kFailureIcon);
    }
  }
  c_.setWaitCursor(false);
}

// ---- dialogs ----

void ConfigureKPX::OnStatus() {
  pages::HandlerScope busy(busy_);
  // The function is tested first because calling an empty std::function throws.
  if (dialogs_.status) dialogs_.status(session_);
}

void ConfigureKPX::OnPassword() {
  pages::HandlerScope busy(busy_);
  std::string new_password;
  // Anything but IDOK leaves before a request is built, so a cancelled dialog sends nothing.
  if (!dialogs_.password || dialogs_.password(session_, &new_password) != plat::IDOK) return;
  LegacyRecord request;
  request.code = kChangePassword;
  SetTextField(request, 1, session_.user_name);
  SetTextField(request, 2, "Modified");
  SetTextField(request, 3, new_password);
  // The server logs in as the user with the current password before it changes it.
  SetTextField(request, 4, session_.password);
  LegacyRecord reply;
  BOOL called = CallLegacyPipe(session_.machine, request, &reply, sizeof reply, kPasswordTimeout);
  // The request holds the old and the new password, so it is wiped before the outcome is looked
  // at, whichever branch follows. explicit_bzero is not optimised away as a plain memset on a
  // dying object can be.
  explicit_bzero(&request, sizeof request);
  if (!called) {
    Box("Could not connect to pipe.", "ERROR", kFailureIcon);
  } else if (reply.status == 0) {
    // Later requests log in with the session's password, so it changes only once the server has
    // reported status 0.
    session_.password = new_password;
    Box("The password was changed successfully.", "Password Changed", kSuccessIcon);
  } else {
    Box("Unable to change password.", "Password Not Changed", kFailureIcon);
  }
  Forget(new_password);
}

void ConfigureKPX::OnConsole() {
  pages::HandlerScope busy(busy_);
  if (dialogs_.console) dialogs_.console(session_);
}

void ConfigureKPX::OnPager() {
  pages::HandlerScope busy(busy_);
  if (dialogs_.pager) dialogs_.pager(session_);
}

void ConfigureKPX::OnDestroy() {
  pages::HandlerScope busy(busy_);
  // Ends the connection without a full Logout, so the edits and credentials are left as they are.
  if (session_.console) Disconnect();
}

}  // namespace cfgkpx
