// The console API's tests over the modem route: each session dials the board's console firmware
// through the modem server simulator of this machine, over the modem-pipe transport.
#pragma once
#include "console_rig.h"
#include "modemsim/modem_server.h"

namespace consoletest {

class ModemRig : public Rig {
 public:
  static constexpr const char* kNumber = "5551234";

  ModemRig() {
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    server_.AddBoard(kNumber, state);
  }

  boardsim::BoardConsole& Firmware() override { return *server_.Board(kNumber); }
  DWORD Connect(KpxConsoleHandle* out, const char* user, const char* password) override {
    return KpxConsoleConnect(out, KPX_TRANSPORT_MODEM, kNumber, ".:MODEM1", user, password, 0);
  }

 private:
  modemsim::ModemServer server_;
};

}  // namespace consoletest
