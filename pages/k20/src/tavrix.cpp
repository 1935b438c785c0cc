/*
 * Runs the K20 page over three interfaces: a control table, a link to the server's driver and a
 * BIOS log runner. OnInitDialog applies the registry options, opens the link, loads everything and
 * starts the refresh timer. Apply validates all inputs, writes them and then loads them back, so
 * the page ends up showing what the device holds. Sensor data travels as one record of eight
 * words, the first seven in the row order shared by the tables below. Handlers mark busy_ so that
 * a timer tick arriving during a message box is skipped.
 */
#include "tavrix.h"

#include <cstdlib>
#include <cstring>

#include "k20/k20_types.h"
#include "numbers.h"
#include "pages/handler_scope.h"
#include "plat/errors.h"
#include "plat/sync.h"
#include "plat/ui.h"

namespace tavrix {

using namespace k20;

// Each column pairs its read and write codes with seven edits, one per sensor row. The position in
// the list is also the word index in the record, which is why the last id, for Slot 2, is out of
// sequence but must stay last.
const ThresholdColumn kColumns[kKinds] = {
    {"Upper Fatal", K20_GET_UPPER_FATAL, K20_SET_UPPER_FATAL, {1000, 1001, 1002, 1003, 1004, 1005, 1032}},
    {"Upper Warning", K20_GET_UPPER_WARNING, K20_SET_UPPER_WARNING, {1006, 1007, 1008, 1009, 1010, 1011, 1033}},
    {"Lower Fatal", K20_GET_LOWER_FATAL, K20_SET_LOWER_FATAL, {1012, 1013, 1014, 1015, 1016, 1017, 1034}},
    {"Lower Warning", K20_GET_LOWER_WARNING, K20_SET_LOWER_WARNING, {1018, 1019, 1020, 1021, 1022, 1023, 1035}},
};
const int kCurrentValueIds[kSensors] = {1026, 1027, 1028, 1029, 1030, 1031, 1036};
const int kEnableIds[kSensors] = {1041, 1042, 1043, 1044, 1045, 1046, 1047};
// Bit n here belongs to check box n of kEnableIds; loading and saving both rely on the two lists
// having the same order.
const std::uint32_t kEnableBits[kSensors] = {K20_ENABLE_THERMAL1, K20_ENABLE_THERMAL2, K20_ENABLE_PLUS5,
                                             K20_ENABLE_PLUS12,   K20_ENABLE_MINUS12,  K20_ENABLE_SLOT1,
                                             K20_ENABLE_SLOT2};
const char* const kRowLabels[kSensors] = {"Thermal 1",   "Thermal 2",      "+5 Voltage",    "+12 Voltage",
                                          "-12 Voltage", "Slot 1 Voltage", "Slot 2 Voltage"};

namespace {

constexpr int kMinus12Row = 4;
constexpr const char* kOptionsKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\K20";

// Controls that an option of 0 switches off.
const int kBiosLogControls[] = {id::kBiosLog, id::kBiosLogLabel};
// These are the row 5 entries of the threshold, current value and enable tables plus the label;
// the next list does the same for row 6. A changed id in those tables has to be changed here as
// well.
const int kSlot1Controls[] = {1005, 1011, 1017, 1023, 1031, 1046, id::kSlot1Label};
const int kSlot2Controls[] = {1032, 1033, 1034, 1035, 1036, 1047, id::kSlot2Label};

void ErrorBox(HWND owner, const std::string& text, UINT icon) {
  plat::MessageBox(owner, text.c_str(), "ERROR", plat::MB_OK | icon);
}

// Copies a full record, so the bytes must be at least that long. Callers pass only replies whose
// length Read has checked.
K20SensorRecord RecordOf(const std::string& bytes) {
  K20SensorRecord record{};
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

}  // namespace

// ---- connection and registry ----

bool ZrvLink::Open(const std::string& pipe_name) {
  return connection_.ZrvOpen(pipe_name.c_str(), DRIVER_TYPE_K20_MASK) != FALSE;
}

DWORD ZrvLink::IoControl(DWORD code, const void* input, DWORD length, std::string* reply) {
  void* payload = nullptr;
  DWORD size = 0;
  DWORD result = connection_.ZrvIoControl(code, input, length, &payload, &size);
  // The reply is binary and is copied by length. With no payload it becomes empty, so a caller
  // never sees bytes from an earlier request.
  if (reply) reply->assign(static_cast<const char*>(payload ? payload : ""), payload ? size : 0);
  // The payload buffer is ours to free, also when the caller wants no reply.
  std::free(payload);
  return result;
}

// Drops any key held before. The two per-user roots are opened locally and `machine` is ignored
// for them; other roots go through the remote registry.
LONG RemoteKey::Open(const char* sub_key, const char* machine, HKEY root) {
  Close();
  if (root == plat::HKEY_CURRENT_USER || root == plat::HKEY_CLASSES_ROOT) return plat::RegCreateKey(root, sub_key, &key_);
  HKEY connected = nullptr;
  if (LONG error = plat::RegConnectRegistry(machine, root, &connected)) return error;
  LONG error = plat::RegCreateKey(connected, sub_key, &key_);
  // The connection to the remote root is needed only to reach the sub key, so it is closed whether
  // or not that worked.
  plat::RegCloseKey(connected);
  if (error) key_ = nullptr;
  return error;
}

// `out` is written only on full success. ReadOptions depends on this to keep its defaults when a
// value is missing or has another type.
LONG RemoteKey::QueryDword(const char* name, DWORD* out) {
  if (!name || !*name || !out) return plat::ERROR_INVALID_PARAMETER;
  DWORD type = 0;
  DWORD value = 0;  // a shorter value leaves no stale bytes
  DWORD size = sizeof value;
  if (LONG error = plat::RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size))
    return error;
  if (type != plat::REG_DWORD) return plat::ERROR_INVALID_DATA;
  *out = value;
  return 0;
}

void RemoteKey::Close() {
  if (key_) plat::RegCloseKey(key_);
  key_ = nullptr;
}

// ---- the page ----

CTavrix::CTavrix(plat::Controls& controls, K20Link& link, std::string machine, BiosLogRunner run_bios_log)
    : c_(controls), link_(link), machine_(std::move(machine)), run_bios_log_(std::move(run_bios_log)) {}

// Succeeds only if the reply has exactly the expected length, which is what lets callers copy it
// into a fixed-size value.
bool CTavrix::Read(DWORD code, std::size_t length, std::string* reply) {
  return link_.IoControl(code, nullptr, 0, reply) == 0 && reply->size() == length;
}

void CTavrix::Fail(const char* text) { ErrorBox(c_.window(), text, plat::MB_ICONSTOP); }

void CTavrix::OnInitDialog() {
  pages::HandlerScope busy(busy_);
  // Done before connecting, so the switched-off controls are right even when the server cannot be
  // reached.
  ReadOptions();
  std::string pipe = "\\\\" + machine_ + "\\Pipe\\VLT_ZRV";
  connected_ = link_.Open(pipe);
  if (!connected_) {
    ErrorBox(c_.window(), "Unable to connect to " + pipe, 0);
    // Without a link there is nothing to apply to; the early return also means the refresh timer
    // is never started.
    c_.setEnabled(id::kApplyNow, false);
    return;
  }
  c_.setWaitCursor(true);
  LoadAll();
  c_.setWaitCursor(false);
  // Started even if loading failed. The ticks do nothing until the auto-refresh box is checked.
  c_.startTimer(kRefreshTimer, kRefreshPeriod);
}

void CTavrix::ReadOptions() {
  // Controls count as present unless the registry says 0, so a missing key or value leaves them
  // enabled.
  DWORD bios_log = 1, slot1 = 1, slot2 = 1;
  RemoteKey key;
  if (key.Open(kOptionsKey, machine_.c_str(), plat::HKEY_LOCAL_MACHINE) == 0) {
    key.QueryDword("BiosErrorLog", &bios_log);
    key.QueryDword("Slot1Voltage", &slot1);
    key.QueryDword("Slot2Voltage", &slot2);
  }
  auto disable_if_off = [&](DWORD option, const auto& ids) {
    if (option == 0)
      for (int control : ids) c_.setEnabled(control, false);
  };
  disable_if_off(bios_log, kBiosLogControls);
  disable_if_off(slot1, kSlot1Controls);
  disable_if_off(slot2, kSlot2Controls);
  key.Close();
}

// Stops at the first part that fails, so the user gets one message and the later parts keep what
// they showed.
bool CTavrix::LoadAll() { return LoadThresholds() && LoadCurrentValues() && LoadEnables(); }

bool CTavrix::LoadThresholds() {
  // All four columns are read before any edit is changed, so a failure on the last one does not
  // leave new and old thresholds mixed.
  std::string replies[kKinds];
  for (int k = 0; k < kKinds; ++k)
    if (!Read(kColumns[k].read_code, sizeof(K20SensorRecord), &replies[k])) {
      Fail("Unable to load Alerts");
      return false;
    }
  for (int k = 0; k < kKinds; ++k) {
    K20SensorRecord record = RecordOf(replies[k]);
    // The sign is dropped here: a -12 V threshold stored as -1250 shows as "12.50". SaveThresholds
    // puts the sign back.
    for (int row = 0; row < kSensors; ++row) c_.setText(kColumns[k].edits[row], FormatHundredths(record.words[row]));
  }
  std::string watchdog;
  if (!Read(K20_GET_WATCHDOG, 4, &watchdog)) {
    Fail("Unable to load Watchdog Timer Value");
    return false;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, watchdog.data(), 4);
  c_.setText(id::kWatchdog, std::to_string(value));
  return true;
}

bool CTavrix::LoadCurrentValues() {
  std::string reply;
  if (!Read(K20_GET_CURRENT_VALUES, sizeof(K20SensorRecord), &reply)) {
    Fail("Unable to load current temperature and voltage values");
    return false;
  }
  K20SensorRecord record = RecordOf(reply);
  for (int row = 0; row < kSensors; ++row) c_.setText(kCurrentValueIds[row], FormatHundredths(record.words[row]));
  // The eighth word holds flags, not a reading. A value of 2 shows "Yes" for the fan and "Open"
  // for the door; a value of 1 shows "No" and "Closed".
  std::uint32_t flags = static_cast<std::uint32_t>(record.words[7]);
  c_.setText(id::kFan, (flags & 1) ? "No" : "Yes");
  c_.setText(id::kDoor, (flags & 2) ? "Open" : "Closed");
  return true;
}

bool CTavrix::LoadEnables() {
  std::string reply;
  if (!Read(K20_GET_ENABLE_MASK, 4, &reply)) {
    Fail("Unable to get values for Enable/Disable checkboxes");
    return false;
  }
  std::uint32_t mask = 0;
  std::memcpy(&mask, reply.data(), 4);
  for (int row = 0; row < kSensors; ++row) c_.setChecked(kEnableIds[row], (mask & kEnableBits[row]) != 0);
  return true;
}

// Stops at the first bad threshold and puts the selection and focus on that edit. Edits switched
// off by an option are checked too, since their texts are saved with the rest.
bool CTavrix::ValidateInputs() {
  for (const auto& column : kColumns)
    for (int edit : column.edits) {
      std::string text = c_.text(edit);
      if (IsValidThreshold(text)) continue;
      std::string message = "\"" + text.substr(0, 39) + "\" is not a valid threshold value";
      ErrorBox(c_.window(), message, 0);
      c_.selectText(edit, 0, 10);
      c_.setFocus(edit);
      return false;
    }
  if (!ParseWatchdog(c_.text(id::kWatchdog))) {
    ErrorBox(c_.window(), "The value entered for the watchdog timer is invalid", 0);
    return false;
  }
  return true;
}

bool CTavrix::SaveAll() {
  c_.setWaitCursor(true);
  // Nothing is rolled back: if a later write fails, the earlier ones stay on the device and the
  // page is not reloaded, so the user's entries remain for another try.
  bool done = SaveThresholds() && SaveEnables() && LoadAll();
  c_.setWaitCursor(false);
  return done;
}

bool CTavrix::SaveThresholds() {
  // The fallback of 0 is not meant to be reached. OnApplyNow validates first, and a caller that
  // skipped this would write 0 for an unreadable text.
  std::uint32_t watchdog = ParseWatchdog(c_.text(id::kWatchdog)).value_or(0);
  if (link_.IoControl(K20_SET_WATCHDOG, &watchdog, sizeof watchdog, nullptr) != 0) {
    Fail("Unable to set Watchdog Timer Value");
    return false;
  }
  for (const auto& column : kColumns) {
    K20SensorRecord record{};
    // "12.50" becomes 1250 in each row; the -12 V row is then turned into -1250.
    for (int row = 0; row < kSensors; ++row) record.words[row] = ParseHundredths(c_.text(column.edits[row])).value_or(0);
    // The K20 keeps the -12 V thresholds negative; the page shows their magnitude.
    record.words[kMinus12Row] = -record.words[kMinus12Row];
    record.words[7] = 0;
    if (link_.IoControl(column.write_code, &record, sizeof record, nullptr) != 0) {
      Fail("Unable to save Alerts");
      return false;
    }
  }
  return true;
}

bool CTavrix::SaveEnables() {
  // The mask is built from zero, so bits outside the seven known sensors are sent as 0.
  std::uint32_t mask = 0;
  for (int row = 0; row < kSensors; ++row)
    if (c_.checked(kEnableIds[row])) mask |= kEnableBits[row];
  if (link_.IoControl(K20_SET_ENABLE_MASK, &mask, sizeof mask, nullptr) != 0) {
    Fail("Unable to set values for Enable/Disable checkboxes");
    return false;
  }
  return true;
}

void CTavrix::OnApplyNow() {
  pages::HandlerScope busy(busy_);
  c_.setWaitCursor(true);
  if (ValidateInputs()) SaveAll();
  c_.setWaitCursor(false);
}

void CTavrix::OnAutoRefresh() {
  // Checking the box reads the values at once instead of waiting for the next tick; clearing it
  // needs no work, because OnTimer looks at the box itself.
  if (!c_.checked(id::kAutoRefresh)) return;
  pages::HandlerScope busy(busy_);
  c_.setWaitCursor(true);
  LoadCurrentValues();
  c_.setWaitCursor(false);
}

void CTavrix::OnTimer(UINT_PTR timer) {
  // busy_ has to be tested before the scope below, which sets it.
  if (timer != kRefreshTimer || !c_.checked(id::kAutoRefresh) || busy_) return;
  pages::HandlerScope busy(busy_);
  c_.setWaitCursor(true);
  // Clearing the box after a failure means one message instead of a new one at each tick.
  if (!LoadCurrentValues()) c_.setChecked(id::kAutoRefresh, false);
  c_.setWaitCursor(false);
}

void CTavrix::OnBiosErrorLog() {
  pages::HandlerScope busy(busy_);
  // The log shares the page's link. The busy mark stays set while the runner works, so no refresh
  // comes in between its requests.
  if (run_bios_log_) run_bios_log_(link_);
}

void CTavrix::OnCancel() {
  pages::HandlerScope busy(busy_);
  c_.setWaitCursor(true);
  // Throws away what was typed by loading the device's values over it.
  LoadAll();
  c_.setWaitCursor(false);
}

// ---- the BIOS log dialog ----

bool CBiosLogDialog::OnInitDialog() {
  try {
    if (ReadLog()) return true;
    ErrorBox(controls_.window(), "Unable to read BIOS Event Log", plat::MB_ICONSTOP);
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    ErrorBox(controls_.window(), "An error has occured while loading the BIOS Event Log", plat::MB_ICONSTOP);
  }
  return false;
}

// Whether the log gave at least one line.
bool CBiosLogDialog::ReadLog() {
  // Entries are fetched one after another with no index in the request, so the log has to be
  // rewound first.
  if (link_.IoControl(K20_REWIND_LOG, nullptr, 0, nullptr) != 0) return false;
  int lines = 0;
  std::string reply;
  // The first request that fails marks the end. The entry limit also ends the loop if the requests
  // keep succeeding, and it counts entries that give no line.
  for (int entry = 0; entry < kMaxBiosLogEntries && link_.IoControl(K20_NEXT_LOG_ENTRY, nullptr, 0, &reply) == 0;
       ++entry) {
    // Only a header and no text: passed over, and reading goes on with the next entry.
    if (reply.size() <= sizeof(K20LogEntry)) continue;
    std::string text = reply.substr(sizeof(K20LogEntry));
    // The text ends at its first NUL; if there is none, find gives npos and the whole text is
    // kept.
    text = text.substr(0, text.find('\0'));
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      // Empty pieces are dropped, so "A\r\nB" gives the two lines "A" and "B" and not a blank one
      // between them.
      if (end > start) {
        controls_.addLine(id::kBiosLogList, text.substr(start, end - start));
        ++lines;
      }
      start = end + 1;
    }
  }
  return lines > 0;
}

}  // namespace tavrix
