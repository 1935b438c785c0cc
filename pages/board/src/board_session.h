// What the board page holds of its server and its login. The login dialog fills it; the status,
// password, console and pager dialogs read it. The password lives in memory only: it is sent in
// the legacy requests that need it and is never logged, shown or stored.
#pragma once
#include <string>

#include "KpxConsole.h"

namespace cfgkpx {

// How the page reaches the board, fixed when the page is made.
enum BoardMode : int {
  MODE_NETWORK = 1,  // the earlier service's legacy request pipe and the server's registry
  MODE_MODEM = 2,    // the board's own console over a modem line
};

struct BoardSession {
  std::string machine;  // the server, as the console named it
  int mode = MODE_NETWORK;
  std::string user_name;  // empty before the first login
  std::string password;
  std::string phone;  // dialled in modem mode
  KpxConsoleHandle console = nullptr;  // the modem-mode connection; null when there is none
};

}  // namespace cfgkpx
