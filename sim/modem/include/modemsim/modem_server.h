// The modem server simulator: serves "\\<machine>\pipe\ModemServer" for the machine it runs on,
// with the modems it is given, and plays the telephone network behind them. Each telephone
// number leads to a board whose modem port runs the board's console firmware
// (boardsim::BoardConsole of sim/board_console) behind SLIP framing, so a console session over
// the modem route reaches a real console.
//
// The pipe carries control records (136 bytes: dial, wait for a call, hang up; the answers
// connected and hung up) and data records {8, n, n line bytes}; see dlserial.h. A dial of a known
// number on a free modem is answered "connected" (3) and the line is up; any other dial is
// answered "hung up" (5). A wait for a call holds the modem until a board calls (Call) and is
// then answered "connected", after which the board sends "krelle request\r" and waits for the
// attention byte. A hang-up ends the line and is answered "hung up"; so is a lost line (DropLine),
// unasked. A client that goes away hangs up its line.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_console.h"
#include "plat/types.h"

namespace modemsim {

// Knobs for the transport's failure paths.
struct ModemFaults {
  bool refuse_dials = false;        // every dial is answered "hung up"
  bool vanish_on_dial = false;      // the server drops the client instead of answering a dial
  DWORD noise_before_hang_up = 0;   // line bytes passed to the client before the hang-up answer
  bool silent_hang_up = false;      // a hang-up is never answered
  bool silent_caller = false;       // a board that calls in never sends "krelle request\r"
};

class FarEnd;
class Connection;

class ModemServer {
 public:
  static constexpr const char* kPipeName = "\\\\.\\pipe\\ModemServer";
  static constexpr int kInstances = 8;

  // Serves the pipe on the local machine; throws std::runtime_error when it cannot.
  explicit ModemServer(std::vector<std::string> modems = {"MODEM1"});
  ~ModemServer();
  ModemServer(const ModemServer&) = delete;
  ModemServer& operator=(const ModemServer&) = delete;

  // A board reachable at `number`, with its console's account and readings.
  void AddBoard(const std::string& number, boardsim::ConsoleBoardState state);
  // `number` leads to the board simulator of `machine` (its modem port, device `name`); false when
  // the machine is unknown or the number is on a line now.
  bool AddRemoteBoard(const std::string& number, const std::string& machine, const std::string& name = "KPX");
  // The console firmware of a board this server holds at `number`, or NULL.
  boardsim::BoardConsole* Board(const std::string& number);
  // The board at `number` calls `modem`, which must be waiting for a call. False when it is not.
  bool Call(const std::string& modem, const std::string& number);
  // The line of `modem` is lost: the board is cut off and the client is told "hung up".
  bool DropLine(const std::string& modem);
  // Waits (bounded, real time) until `modem` is waiting for a call.
  bool WaitForWaiting(const std::string& modem, DWORD real_ms = 10000);

  void SetFaults(const ModemFaults& faults);
  // Commands of the control interface ("ok ...\n" or "error ...\n"):
  //   board NUMBER [USER PASSWORD] | line NUMBER MACHINE [DEVICE] | console NUMBER WORDS... | call MODEM NUMBER | drop MODEM |
  //   fault refuse-dials|vanish-on-dial|silent-hang-up|silent-caller on|off | fault noise-before-hang-up BYTES |
  //   faults clear | show
  std::string Control(const std::vector<std::string>& words);
  std::string Show();

 private:
  friend class Connection;
  struct Modem {
    Connection* client = nullptr;  // the connection that holds it
    bool waiting = false;          // for a call
    FarEnd* line = nullptr;        // the board at the other end while the line is up
    DWORD calls = 0;
  };

  void Serve();
  void Stop();
  // Under mutex_: the modem a client names (empty: the first free one), or NULL.
  Modem* FreeModem(const std::string& name, std::string* chosen);
  void Release(Connection* client);  // the client's modem and line, ended
  void EndLine(Modem& modem);

  std::vector<std::string> modem_names_;
  std::mutex mutex_;
  std::map<std::string, Modem> modems_;
  std::map<std::string, std::unique_ptr<FarEnd>> boards_;
  ModemFaults faults_;
  HANDLE stop_ = nullptr;  // manual-reset event: ends every instance thread
  std::atomic<bool> stopping_{false};
  std::atomic<int> listening_{0};  // instance threads not yet past ConnectNamedPipe
  std::atomic<int> ready_{0};      // instance threads whose first instance exists
  std::vector<std::thread> instances_;
};

}  // namespace modemsim
