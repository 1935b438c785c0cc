// The board page's settings dialogs: the new board password (PasswordKPX), and the board's
// console and pager settings (ConsoleKPX, PagerKPX), which go to the earlier service on the
// server as one legacy request each and keep a copy in the server's registry so that the next
// opening shows them. Headless logic over plat::Controls; the Qt views bind the same ids.
#pragma once
#include <map>
#include <string>

#include "board_session.h"
#include "plat/controls.h"
#include "plat/types.h"

namespace cfgkpx {

// ---- PasswordKPX (dialog 434) ----

namespace password_id {
inline constexpr int kNewPassword = 1000;
inline constexpr int kReEntry = 1001;
}  // namespace password_id

inline constexpr int kMaxBoardPassword = 8;

// Non-empty, and only A-Z, a-z and 0-9 (bytes of 128 and above are refused).
bool IsValidPassword(const std::string& password);

class PasswordKPX {
 public:
  explicit PasswordKPX(plat::Controls& controls) : c_(controls) {}
  // Limits the new password's edit to 8 characters.
  void OnInitDialog();
  // Validates both entries; true when the dialog ends with IDOK (new_password() then holds the
  // password), false when it stays open after its message.
  bool OnOK();
  const std::string& new_password() const { return new_password_; }

 private:
  plat::Controls& c_;
  std::string new_password_;
};

// ---- ConsoleKPX (dialog 435) and PagerKPX (dialog 436) ----

namespace console_id {
inline constexpr int kPhoneNumber = 1001;
inline constexpr int kAutoAnswer = 1002;
inline constexpr int kConsoleString = 1004;
inline constexpr int kBaudRate = 1081;
inline constexpr int kDataBits = 1082;
inline constexpr int kStopBits = 1078;
inline constexpr int kParity = 1079;
inline constexpr int kFlowControl = 1080;
}  // namespace console_id

namespace pager_id {
inline constexpr int kPhoneNumber = 1000;
inline constexpr int kModemString = 1003;
inline constexpr int kPagerNumber = 1008;
inline constexpr int kServiceId = 1007;
inline constexpr int kPassword = 1006;
inline constexpr int kBaudRate = 1071;
inline constexpr int kDataBits = 1072;
inline constexpr int kStopBits = 1062;
inline constexpr int kParity = 1063;
inline constexpr int kFlowControl = 1064;
}  // namespace pager_id

inline constexpr const char* kConsoleKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL\\Console";
inline constexpr const char* kPagerKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL\\Pager";

// The entries of the five port lists, in their order.
extern const char* const kBaudRates[10];
extern const char* const kDataBitsEntries[2];
extern const char* const kStopBitsEntries[2];
extern const char* const kParityEntries[3];
extern const char* const kFlowControlEntries[3];

// One edit of a settings dialog and the registry value it shows.
struct SettingsEdit {
  int id;
  const char* value;  // the registry value's name
  const char* label;  // as the dialog shows it (without its colon), also in messages
  DWORD read_buffer;  // bytes, the NUL included: a longer stored value shows as empty
  int limit;          // characters the edit takes
  int taken;          // characters taken on OK
  bool secret = false;  // a password edit: never shown
};

// What tells the console and pager dialogs apart.
struct SettingsForm {
  DWORD request;
  const char* key;
  const char* error_caption;
  const SettingsEdit* edits;
  int edit_count;
  int baud_rate, data_bits, stop_bits, parity, flow_control;  // list ids
  DWORD baud_buffer, letter_buffer;  // read buffers of BaudRate and of Parity / FlowControl
  bool limits_first;  // edits emptied and limited before the registry is touched
  // The request's words by registry value: text field 2, the phone of text field 3, and text
  // field 5 (nullptr: not sent).
  const char* field2[2];
  const char* phone;
  const char* field5[2];
  // Registry values in the order OK writes them.
  const char* save_order[10];
  int save_count;
};

extern const SettingsForm kConsoleForm;
extern const SettingsForm kPagerForm;

// What OK takes from the port lists.
struct PortSettings {
  std::string baud_rate;  // the entry's text, "" when none is selected
  DWORD data_bits = 8, stop_bits = 2;
  std::string parity, flow_control;  // the entry's first letter, or ""
};

class BoardSettingsDialog {
 public:
  BoardSettingsDialog(const SettingsForm& form, plat::Controls& controls, const BoardSession& session)
      : form_(form), c_(controls), session_(session) {}
  // Fills the lists and shows the settings stored on the server.
  void OnInitDialog();
  // Sends the settings and, once the board took them, keeps the registry copy. True when the
  // dialog ends (with IDOK, whatever the server answered); false when it stays open after a
  // message about an entry that cannot be sent.
  bool OnOK();

 private:
  std::string Taken(const SettingsEdit& edit) const;
  PortSettings Port() const;
  void Load();
  void ApplyLimits();
  using SettingsValues = std::map<std::string, std::string>;  // registry value -> text
  void Save(const SettingsValues& values, const PortSettings& port) const;
  void Tell(const std::string& text) const;

  const SettingsForm& form_;
  plat::Controls& c_;
  const BoardSession& session_;
};

class ConsoleKPX : public BoardSettingsDialog {
 public:
  ConsoleKPX(plat::Controls& controls, const BoardSession& session)
      : BoardSettingsDialog(kConsoleForm, controls, session) {}
};

class PagerKPX : public BoardSettingsDialog {
 public:
  PagerKPX(plat::Controls& controls, const BoardSession& session) : BoardSettingsDialog(kPagerForm, controls, session) {}
};

}  // namespace cfgkpx
