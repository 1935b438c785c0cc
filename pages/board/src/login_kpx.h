// LoginKPX (dialog 431): asks for the board user id and password (and, in modem mode, the board
// modem's phone number), remembers the user id and phone per server on the console's own
// machine, and proves the login: in network mode with the server's login check, in modem mode
// by opening the page's console session. The password is kept in the session only.
#pragma once
#include <string>

#include "board_session.h"
#include "plat/controls.h"
#include "plat/types.h"

namespace cfgkpx {

namespace login_id {
inline constexpr int kUserId = 1000;
inline constexpr int kPassword = 1002;
inline constexpr int kPhone = 1004;
inline constexpr int kPhoneLabel = 1041;
}  // namespace login_id

// Under HKEY_LOCAL_MACHINE of the console's machine, one subkey per server.
inline constexpr const char* kPreviousLoginsKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\KPX\\Previous Logins";
// What a legacy text field carries whole.
inline constexpr std::size_t kMaxCredentialLength = 39;

class LoginKPX {
 public:
  LoginKPX(plat::Controls& controls, BoardSession& session) : controls_(controls), session_(session) {}

  BOOL OnInitDialog();
  // TRUE when the login succeeded and the dialog ends with IDOK; otherwise it stays open.
  BOOL OnOK();
  // The dialog's result on Cancel and on its close box.
  static constexpr INT_PTR kCancelResult = 0;

  void LoadPreviousLogin();

 private:
  void DoDataExchange(bool save);
  bool Validate();
  void RememberLogin();
  bool CheckNetworkLogin();
  bool ConnectModem();
  void Box(const char* text, const std::string& caption, UINT icon);

  plat::Controls& controls_;
  BoardSession& session_;
  std::string phone_, user_id_, password_;
};

}  // namespace cfgkpx
