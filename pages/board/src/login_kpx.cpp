/*
 * Runs the login from the typed fields to a proven session. OnInitDialog fills the fields with
 * what was last remembered for this server; OnOK reads them back, validates them, stores them in
 * the shared BoardSession and then proves them by pipe or by modem. In modem mode success also
 * leaves an open console handle in the session. The member strings are only as fresh as the last
 * DoDataExchange, so it has to run before Validate or either login.
 */
#include "login_kpx.h"

#include <cstring>

#include "legacy_requests.h"
#include "plat/registry.h"
#include "plat/ui.h"

namespace cfgkpx {

namespace {

constexpr DWORD kRememberedBuffer = 200;

std::string PreviousLoginKey(const std::string& machine) { return std::string(kPreviousLoginsKey) + "\\" + machine; }

// A remembered text that fits the 200-byte buffer with its NUL; anything else reads as empty.
std::string ReadRemembered(HKEY key, const char* name) {
  char buffer[kRememberedBuffer] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (plat::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != 0) return {};
  // Registry data need not end in a NUL, so the search stops at the size the query returned. Data
  // filling all 200 bytes without one gives length 200 and is dropped below.
  std::size_t length = strnlen(buffer, size);
  return length < kRememberedBuffer ? std::string(buffer, length) : std::string();
}

void WriteRemembered(HKEY key, const char* name, const std::string& value) {
  // The size counts the closing NUL, as REG_SZ data should.
  plat::RegSetValueEx(key, name, 0, plat::REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
}

// The server takes the user id and password as words of its console's login line, each in a
// 40-byte field: a blank would split one into two words and a longer text would be cut.
bool CarriedWhole(const std::string& text) {
  return text.size() <= kMaxCredentialLength && text.find_first_of(" \t") == std::string::npos;
}

constexpr const char* kLoginFailed = "Login Attempt Failed.  Possible Causes:\n1.UserId or password failed\n2.KPX not responding\n";
constexpr const char* kModemLoginFailed =
    "Login Attempt Failed.  Possible Causes:\n1.UserId or password failed\n2.KPX not responding\n3.Tollan not available";

}  // namespace

BOOL LoginKPX::OnInitDialog() {
  if (session_.mode == MODE_NETWORK) {
    controls_.setEnabled(login_id::kPhone, false);
    controls_.setEnabled(login_id::kPhoneLabel, false);
  }
  LoadPreviousLogin();
  return TRUE;
}

// With `save` true the controls are copied into the members, with false the members into the
// controls.
void LoginKPX::DoDataExchange(bool save) {
  if (save) {
    phone_ = controls_.text(login_id::kPhone);
    user_id_ = controls_.text(login_id::kUserId);
    password_ = controls_.text(login_id::kPassword);
  } else {
    controls_.setText(login_id::kPhone, phone_);
    controls_.setText(login_id::kUserId, user_id_);
    controls_.setText(login_id::kPassword, password_);
  }
}

void LoginKPX::LoadPreviousLogin() {
  HKEY key = nullptr;
  // Creates the key when it is missing, so the first login to a server simply finds no values and
  // shows empty fields.
  if (plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, PreviousLoginKey(session_.machine).c_str(), &key) != 0) return;
  user_id_ = ReadRemembered(key, "UserName");
  phone_ = ReadRemembered(key, "Phone");
  DoDataExchange(false);
  plat::RegCloseKey(key);
}

void LoginKPX::Box(const char* text, const std::string& caption, UINT icon) {
  plat::MessageBox(controls_.window(), text, caption.c_str(), plat::MB_OK | icon);
}

// Stops at the first problem, so the user sees one box at a time. Emptiness is tested before form,
// which lets CarriedWhole ignore the empty case.
bool LoginKPX::Validate() {
  if (user_id_.empty()) {
    Box("No username specified.", "ERROR", plat::MB_ICONEXCLAMATION);
    return false;
  }
  if (password_.empty()) {
    Box("No password specified.", "ERROR", plat::MB_ICONEXCLAMATION);
    return false;
  }
  // The phone matters only in modem mode; its control is disabled in network mode.
  if (session_.mode == MODE_MODEM && phone_.empty()) {
    Box("No phone number specified.", "ERROR", plat::MB_ICONINFORMATION);
    return false;
  }
  if (!CarriedWhole(user_id_)) {
    Box("The User Id must not hold a blank and may have at most 39 characters.", "ERROR", plat::MB_ICONEXCLAMATION);
    return false;
  }
  if (!CarriedWhole(password_)) {
    Box("The password must not hold a blank and may have at most 39 characters.", "ERROR", plat::MB_ICONEXCLAMATION);
    return false;
  }
  return true;
}

// Only the user id and the phone are remembered, never the password.
void LoginKPX::RememberLogin() {
  HKEY key = nullptr;
  if (plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, PreviousLoginKey(session_.machine).c_str(), &key) != 0) return;
  WriteRemembered(key, "UserName", user_id_);
  WriteRemembered(key, "Phone", phone_);
  plat::RegCloseKey(key);
}

bool LoginKPX::CheckNetworkLogin() {
  if (LegacyCheckLogin(user_id_.c_str(), password_.c_str(), session_.machine.c_str())) return true;
  // When the pipe itself failed, LegacyCheckLogin has already shown its own box and this one
  // follows it.
  Box(kLoginFailed, session_.machine + " ERROR", plat::MB_ICONINFORMATION);
  return false;
}

bool LoginKPX::ConnectModem() {
  // A failed connect leaves the session's handle as it was (no session).
  KpxConsoleHandle handle = nullptr;
  DWORD code = KpxConsoleConnect(&handle, KPX_TRANSPORT_MODEM, phone_.c_str(), nullptr, user_id_.c_str(),
                                 password_.c_str(), 1);
  // Both conditions are needed: a zero code without a handle gives no session to work with and is
  // treated as a failure.
  if (code == 0 && handle) {
    session_.console = handle;
    return true;
  }
  // The first box gives the specific error for the code, the second the general list of causes.
  Box(KpxErrorText(code), session_.machine + " (ERROR)", plat::MB_ICONINFORMATION);
  Box(kModemLoginFailed, session_.machine + " ERROR", plat::MB_ICONINFORMATION);
  return false;
}

BOOL LoginKPX::OnOK() {
  DoDataExchange(true);
  if (!Validate()) return FALSE;
  // Session and registry are written before the login is tried, so after a failed attempt they
  // hold the entries just typed.
  session_.user_name = user_id_;
  session_.password = password_;
  session_.phone = phone_;
  RememberLogin();
  controls_.setWaitCursor(true);
  bool ok = session_.mode == MODE_MODEM ? ConnectModem() : CheckNetworkLogin();
  controls_.setWaitCursor(false);
  return ok ? TRUE : FALSE;
}

}  // namespace cfgkpx
