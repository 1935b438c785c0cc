/*
 * Drives the password dialog and the two port settings dialogs. Console and pager share
 * BoardSettingsDialog; a SettingsForm table supplies their control ids, registry names, limits and
 * request code. Load shows the copy kept in the server's registry, while OnOK sends the entries to
 * the board through the legacy pipe and calls Save only after a zero status. Because lists are
 * handled by index, the entry tables and their letter tables must keep the same order.
 */
#include "settings_dialogs.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "legacy_requests.h"
#include "plat/registry.h"
#include "plat/ui.h"
#include "zrv/common.h"

namespace cfgkpx {

// List positions follow this order, and Load finds a stored rate by its exact text. An entry
// longer than six characters would be cut by kBaudTaken.
const char* const kBaudRates[10] = {"300", "1200", "2400", "4800", "9600", "14400", "28800", "38400", "57600", "115200"};
// Port and Load take index 0 as 7 and index 1 as 8, so reordering these means changing both. The
// stop bits below are tied to 1 and 2 in the same way.
const char* const kDataBitsEntries[2] = {"7", "8"};
const char* const kStopBitsEntries[2] = {"1", "2"};
const char* const kParityEntries[3] = {"None", "Odd", "Even"};
const char* const kFlowControlEntries[3] = {"None", "Hardware", "xon/xoff"};

namespace {

constexpr int kBaudTaken = 6;

const SettingsEdit kConsoleEdits[] = {
    {console_id::kPhoneNumber, "ConsolePhoneNumber", "Console Phone Number", 25, 18, 19},
    {console_id::kAutoAnswer, "AutoAnswerString", "Auto Answer String", 25, 18, 18},
    {console_id::kConsoleString, "ConsoleString", "Console String", 25, 18, 18},
};

const SettingsEdit kPagerEdits[] = {
    {pager_id::kPhoneNumber, "PhoneNumber", "Phone Number", 19, 18, 18},
    {pager_id::kModemString, "PagerModemString", "Modem String", 19, 18, 18},
    {pager_id::kPagerNumber, "PagerNumber", "Pager Number", 19, 18, 18},
    {pager_id::kServiceId, "ServiceID", "Service ID", 19, 18, 18},
    {pager_id::kPassword, "Password", "Password", 17, 16, 16, true},
};

// The list entries by registry form: the entry's text, its number or its first letter.
const char* const kParityLetters[3] = {"N", "O", "E"};
// The case counts: Port takes the first letter of the chosen entry, so "xon/xoff" is stored as
// "x", and IndexOf matches exactly.
const char* const kFlowLetters[3] = {"N", "H", "x"};

template <std::size_t N>
void Fill(plat::Controls& c, int id, const char* const (&entries)[N]) {
  for (const char* entry : entries) c.addLine(id, entry);
}

template <std::size_t N>
int IndexOf(const char* const (&entries)[N], const std::string& value) {
  for (std::size_t i = 0; i < N; ++i)
    if (value == entries[i]) return static_cast<int>(i);
  // Load passes -1 on as "nothing selected" when the registry holds an unknown text.
  return -1;
}

// A string value that is missing, or does not fit `buffer` bytes with its NUL, reads as empty.
std::string ReadString(HKEY key, const char* name, DWORD buffer) {
  char text[32] = {};
  // The form's size limits what is accepted, and the local array caps it at 32 bytes whatever the
  // form says.
  DWORD size = std::min<DWORD>(buffer, sizeof text);
  if (RegQuery(key, name, text, &size) != 0) return {};
  return text;
}

// The server's key of the dialog (created when missing), or nullptr.
HKEY OpenServerKey(const std::string& machine, const char* path) {
  HKEY root = nullptr;
  if (plat::RegConnectRegistry(machine.c_str(), plat::HKEY_LOCAL_MACHINE, &root) != 0) return nullptr;
  HKEY key = nullptr;
  LONG error = plat::RegCreateKey(root, path, &key);
  // The root is only needed to reach the subkey and is closed on success and failure alike. The
  // returned key is the caller's to close.
  plat::RegCloseKey(root);
  return error == 0 ? key : nullptr;
}

// Words joined with single blanks; an empty word still has its blanks.
std::string Join(std::initializer_list<std::string> words) {
  // The server finds each entry by its place among the blanks, so an empty word must still hold
  // its place: an empty first word before "9600" gives " 9600".
  std::string out;
  bool first = true;
  for (const std::string& word : words) {
    if (!first) out += ' ';
    out += word;
    first = false;
  }
  return out;
}

}  // namespace

// The counts must match the arrays they describe. Every name in the save order must be an edit's
// value name or one of the five port settings, because Save looks the texts up with at(), which
// throws for an unknown name. The null pair means that this request has no field 5.
const SettingsForm kConsoleForm = {
    LEGACY_SET_CONSOLE,
    kConsoleKey,
    "Console Configuration Error",
    kConsoleEdits,
    3,
    console_id::kBaudRate,
    console_id::kDataBits,
    console_id::kStopBits,
    console_id::kParity,
    console_id::kFlowControl,
    10,
    5,
    false,
    {"ConsoleString", "AutoAnswerString"},
    "ConsolePhoneNumber",
    {nullptr, nullptr},
    {"AutoAnswerString", "ConsoleString", "DataBits", "StopBits", "Parity", "FlowControl", "BaudRate",
     "ConsolePhoneNumber"},
    8,
};

// Differs from the console form in more than names: limits are set before loading, so they apply
// even when the server's key cannot be opened, and field 5 carries the pager number and password.
const SettingsForm kPagerForm = {
    LEGACY_SET_PAGER,
    kPagerKey,
    "Pager Configuration Error",
    kPagerEdits,
    5,
    pager_id::kBaudRate,
    pager_id::kDataBits,
    pager_id::kStopBits,
    pager_id::kParity,
    pager_id::kFlowControl,
    7,
    2,
    true,
    {"PagerModemString", "ServiceID"},
    "PhoneNumber",
    {"PagerNumber", "Password"},
    {"ServiceID", "PagerModemString", "DataBits", "StopBits", "Parity", "FlowControl", "BaudRate", "PhoneNumber",
     "PagerNumber", "Password"},
    10,
};

// ---- PasswordKPX ----

bool IsValidPassword(const std::string& password) {
  if (password.empty()) return false;
  for (unsigned char ch : password) {
    // Plain ASCII ranges keep the rule the same under every locale; an accented letter is refused.
    bool letter_or_digit = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

void PasswordKPX::OnInitDialog() { c_.setTextLimit(password_id::kNewPassword, kMaxBoardPassword); }

bool PasswordKPX::OnOK() {
  // Cut again here, so the result respects the maximum even if the control holds more.
  std::string entered = c_.text(password_id::kNewPassword).substr(0, kMaxBoardPassword);
  if (!IsValidPassword(entered)) {
    plat::MessageBox(c_.window(), "Passwords may only have letters and numbers, and may not be blank.",
                     "Password Error", plat::MB_OK | plat::MB_ICONEXCLAMATION);
    return false;
  }
  // The second box is compared uncut, so extra characters there count as a mismatch.
  if (c_.text(password_id::kReEntry) != entered) {
    plat::MessageBox(c_.window(),
                     "Passwords did not match.  Please make sure the same password is typed in both boxes, or hit "
                     "Cancel.",
                     "Password Error", plat::MB_OK | plat::MB_ICONEXCLAMATION);
    return false;
  }
  // Set only after both checks, so a refused attempt does not change the stored result.
  new_password_ = entered;
  return true;
}

// ---- ConsoleKPX and PagerKPX ----

void BoardSettingsDialog::ApplyLimits() {
  for (int i = 0; i < form_.edit_count; ++i) c_.setTextLimit(form_.edits[i].id, form_.edits[i].limit);
}

void BoardSettingsDialog::OnInitDialog() {
  // The lists must be filled before Load, which selects entries by index.
  Fill(c_, form_.baud_rate, kBaudRates);
  Fill(c_, form_.data_bits, kDataBitsEntries);
  Fill(c_, form_.stop_bits, kStopBitsEntries);
  Fill(c_, form_.parity, kParityEntries);
  Fill(c_, form_.flow_control, kFlowControlEntries);
  if (form_.limits_first) {
    for (int i = 0; i < form_.edit_count; ++i) c_.setText(form_.edits[i].id, "");
    ApplyLimits();
  }
  Load();
}

void BoardSettingsDialog::Load() {
  HKEY key = OpenServerKey(session_.machine, form_.key);
  if (key == nullptr) return;  // the fields stay empty and the lists unselected
  // For a form without limits_first the limits are set only once the server's key is open.
  if (!form_.limits_first) ApplyLimits();
  // Five slots are enough for the pager form, the larger of the two; a form with more edits needs
  // a larger array.
  std::string texts[5];
  for (int i = 0; i < form_.edit_count; ++i)
    texts[i] = ReadString(key, form_.edits[i].value, form_.edits[i].read_buffer);
  std::string baud = ReadString(key, "BaudRate", form_.baud_buffer);
  std::string parity = ReadString(key, "Parity", form_.letter_buffer);
  std::string flow = ReadString(key, "FlowControl", form_.letter_buffer);
  DWORD data_bits = 0, stop_bits = 0;
  bool data_read = RegQuery(key, "DataBits", &data_bits) == 0;
  bool stop_read = RegQuery(key, "StopBits", &stop_bits) == 0;
  // Everything is read before any control is touched, so the remote key is closed early.
  plat::RegCloseKey(key);

  for (int i = 0; i < form_.edit_count; ++i) c_.setText(form_.edits[i].id, texts[i]);
  c_.setSelection(form_.baud_rate, IndexOf(kBaudRates, baud));
  // A stored 7 selects index 0 and 8 selects index 1; a missing value or any other number leaves
  // the list unselected.
  c_.setSelection(form_.data_bits, !data_read ? -1 : data_bits == 7 ? 0 : data_bits == 8 ? 1 : -1);
  c_.setSelection(form_.stop_bits, !stop_read ? -1 : stop_bits == 1 ? 0 : stop_bits == 2 ? 1 : -1);
  c_.setSelection(form_.parity, IndexOf(kParityLetters, parity));
  c_.setSelection(form_.flow_control, IndexOf(kFlowLetters, flow));
}

std::string BoardSettingsDialog::Taken(const SettingsEdit& edit) const {
  return c_.text(edit.id).substr(0, static_cast<std::size_t>(edit.taken));
}

PortSettings BoardSettingsDialog::Port() const {
  PortSettings port;
  auto selected = [this](int id) -> std::string {
    int index = c_.selection(id);
    std::vector<std::string> entries = c_.lines(id);
    return index >= 0 && index < static_cast<int>(entries.size()) ? entries[index] : std::string();
  };
  port.baud_rate = selected(form_.baud_rate).substr(0, kBaudTaken);
  // Anything but the first entry gives 8, including no selection; stop bits fall to 2 in the same
  // way. The text settings come out empty when nothing is selected.
  port.data_bits = c_.selection(form_.data_bits) == 0 ? 7 : 8;
  port.stop_bits = c_.selection(form_.stop_bits) == 0 ? 1 : 2;
  port.parity = selected(form_.parity).substr(0, 1);
  port.flow_control = selected(form_.flow_control).substr(0, 1);
  return port;
}

void BoardSettingsDialog::Tell(const std::string& text) const {
  plat::MessageBox(c_.window(), text.c_str(), form_.error_caption, plat::MB_OK | plat::MB_ICONEXCLAMATION);
}

// Returns false only when an entry contains a blank, with the focus put on that entry. The later
// failures are reported in a box and still return true.
bool BoardSettingsDialog::OnOK() {
  SettingsValues values;
  for (int i = 0; i < form_.edit_count; ++i) {
    const SettingsEdit& edit = form_.edits[i];
    std::string taken = Taken(edit);
    // The server splits the texts at blanks: a blank inside an entry would shift every word after it.
    if (taken.find(' ') != std::string::npos) {
      Tell(std::string("The ") + edit.label + " may not contain blanks.");
      c_.setFocus(edit.id);
      return false;
    }
    // Keyed by registry value name, so the form can name the words of each field and Save can find
    // them again.
    values[edit.value] = taken;
  }
  PortSettings port = Port();

  // The login travels as "user password" in one 39-character field: it must arrive whole.
  const std::string login = session_.user_name + " " + session_.password;
  // The limit is 39 characters including the joining blank: 20 and 18 make 39 and pass, 20 and 19
  // make 40 and are refused. That is why the message speaks of 38.
  if (login.size() >= kLegacyTextSize || session_.user_name.find(' ') != std::string::npos ||
      session_.password.find(' ') != std::string::npos) {
    Tell("The user name and password cannot be sent to the BVX on " + session_.machine +
         ": together they may have at most " + std::to_string(kLegacyTextSize - 2) +
         " characters, and no blanks. Nothing was sent.");
    return true;
  }

  LegacyRecord request;
  request.code = form_.request;
  // Field 1 is the login, 2 the form's two strings, 3 the phone with baud rate, parity and flow
  // control, 4 the data and stop bits. The order of words within a field is part of the request.
  SetTextField(request, 1, login);
  SetTextField(request, 2, Join({values[form_.field2[0]], values[form_.field2[1]]}));
  SetTextField(request, 3, Join({values[form_.phone], port.baud_rate, port.parity, port.flow_control}));
  char bits[kLegacyTextSize];
  // Eight data bits and one stop bit travel as "8 1".
  std::snprintf(bits, sizeof bits, "%lu %lu", static_cast<unsigned long>(port.data_bits),
                static_cast<unsigned long>(port.stop_bits));
  SetTextField(request, 4, bits);
  // Without a field 5 the record keeps the zeros it was created with.
  if (form_.field5[0] != nullptr) SetTextField(request, 5, Join({values[form_.field5[0]], values[form_.field5[1]]}));

  LegacyRecord reply;
  // Called directly, not through SendLegacyRequest, so that an unreachable server and a refusal
  // get different messages.
  if (!CallLegacyPipe(session_.machine, request, &reply, sizeof reply)) {
    Tell("Error writing to BVX on" + session_.machine);
    return true;
  }
  if (reply.status != 0) {
    Tell("The BVX on " + session_.machine + " did not accept the settings.");
    return true;
  }
  // Added only now, under the names Save looks up. Data and stop bits are left out because Save
  // takes them as numbers from `port`.
  values["BaudRate"] = port.baud_rate;
  values["Parity"] = port.parity;
  values["FlowControl"] = port.flow_control;
  Save(values, port);
  return true;
}

void BoardSettingsDialog::Save(const SettingsValues& values, const PortSettings& port) const {
  HKEY key = OpenServerKey(session_.machine, form_.key);
  if (key == nullptr) return;  // the registry copy is only for showing; its failures are silent
  for (int i = 0; i < form_.save_count; ++i) {
    const std::string name = form_.save_order[i];
    // These two are written as numbers because Load reads them back into DWORDs; every other name
    // is stored as text.
    if (name == "DataBits")
      RegSet(key, "DataBits", port.data_bits);
    else if (name == "StopBits")
      RegSet(key, "StopBits", port.stop_bits);
    else
      RegSet(key, name.c_str(), values.at(name).c_str());
  }
  plat::RegCloseKey(key);
}

}  // namespace cfgkpx
