// The board's text console, as the board's firmware runs it: the attention and the login
// prompt, the login, the console commands with their replies, the logout and the board's alerts,
// over the console link (acknowledgements, de-duplication by sequence, stop-and-wait sends with
// resends, fragmentation of long messages), with knobs that inject faults for tests.
//
// The firmware takes the payloads of the board messages that carry the console towards the board
// (an attention byte, an acknowledgement or a whole link packet) through FromHost, and hands every
// packet it sends to its Send function, one call per packet, always from its own worker thread and
// never under its lock.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plat/types.h"

namespace boardsim {

// Fault knobs. Counted knobs apply to that many of the next occasions and count down.
struct ConsoleFaults {
  int drop_packets = 0;           // data packets of the board lost on the way (sent again later)
  int corrupt_packets = 0;        // data packets sent with a broken packet CRC
  bool duplicate_packets = false; // every data packet sent twice
  DWORD ack_delay_ms = 0;         // acknowledgements of host packets held back this long
  bool withhold_acks = false;     // host packets are never acknowledged
  int wrong_acks = 0;             // acknowledgements that name another sequence
  int skip_sequences = 0;         // data packets whose sequence jumps one number ahead
  bool restart_sequence = false;  // the next data packet restarts the sequence at 0
  bool unacknowledged_data = false;  // data packets of kind 0 (no acknowledgement wanted)
  bool busy = false;              // the attention is answered "BVX Busy..."
  bool refuse_login = false;      // every login is refused
  bool silent = false;            // attentions are not answered
  DWORD reply_delay_ms = 0;       // replies leave this much later
  DWORD fragment_size = 986;      // message bytes per packet; longer messages are fragmented
  bool mute = false;              // a hung board: what the host sends is lost and nothing is sent
  // Commands whose words begin with one of these are answered with its status (and no data).
  std::vector<std::pair<std::string, WORD>> statuses = {};
};

struct TemperatureSensor {
  std::string name;
  double reading, peak, lower, upper, rate, rising_start, bias, shutdown;
};

struct VoltageRail {
  std::string name;
  double reading, lower, upper;
};

// What the console reports and changes. Readings are in degrees Celsius and volts.
struct ConsoleBoardState {
  // The console's account; an empty user name refuses every login. A user the board keeps a
  // record of logs in with that record's password instead (BoardConsole::SetUserRecords).
  std::string user;
  std::string password;
  bool server_powered = true;  // off: the 12 V rails read 0 (their readings are kept for power-up)
  std::array<TemperatureSensor, 2> temperatures{{
      {"On Board", 25.3, 30.0, 5.0, 40.0, 2.0, 35.0, 0.0, 40.0},
      {"Remote", 27.0, 31.5, 5.0, 45.0, 2.0, 38.0, 0.0, 45.0},
  }};
  std::array<VoltageRail, 5> voltages{{
      {"+5V", 5.02, 4.75, 5.25},
      {"-5V", -5.01, -5.25, -4.75},
      {"+12V", 12.05, 11.4, 12.6},
      {"-12V", -12.05, -12.6, -11.4},
      {"+3.3V", 3.31, 3.14, 3.46},
  }};
  // "get state bvx": label (with its leading tabs and colon) and value, in reply order.
  std::vector<std::pair<std::string, std::string>> board_state;
  // "get state server": one line each, "int\ttext\ttext\ttext".
  std::vector<std::string> server_state = {"1\tOS\tRunning\tNormal", "2\tAgent\tRunning\tNormal"};
  std::string autoanswer, console, pager;  // the argument texts of the last settings commands
  ConsoleBoardState();
};

// One link packet: header, data and both CRCs.
std::vector<BYTE> LinkPacket(BYTE kind, BYTE sequence, WORD total_length, WORD fragments, const BYTE* data, WORD n);
// One console message {type, body length, body}, and a "w s" body.
std::vector<BYTE> ConsoleMessageBytes(WORD type, const std::vector<BYTE>& body);
std::vector<BYTE> StatusTextBody(WORD status, const std::string& text);

class BoardConsole {
 public:
  using Send = std::function<void(const std::vector<BYTE>& packet)>;

  static constexpr BYTE kAttention = 0x8A;
  static constexpr DWORD kResendAfter = 2000;  // clock ms without an acknowledgement
  static constexpr int kMaxResends = 10;       // then the packet is given up

  explicit BoardConsole(Send send, ConsoleBoardState state = {});
  ~BoardConsole();
  BoardConsole(const BoardConsole&) = delete;
  BoardConsole& operator=(const BoardConsole&) = delete;

  // One payload from the host: the attention, an acknowledgement or a link packet.
  void FromHost(const BYTE* payload, std::size_t length);
  void FromHost(const std::vector<BYTE>& payload) { FromHost(payload.data(), payload.size()); }

  // Sends a board alert (message 45: code and text).
  void Alert(WORD code, const std::string& text);
  // Sends any console message (stray replies, type 56, ...).
  void SendMessage(WORD type, const std::vector<BYTE>& body);
  // Hands raw bytes to the host as one packet (malformed packets, hostile lengths).
  void SendRawPacket(const std::vector<BYTE>& bytes);

  // The board was reset: the session ends (no login, nothing queued, the host's sequence unknown).
  void Reset();
  // A control command, words after "console": the answer "ok ...\n" or "error ...\n".
  //   account USER PASSWORD | alert CODE TEXT... | power on|off | temperature 1|2 CELSIUS |
  //   voltage 1..5 VOLTS | fault NAME VALUE | faults clear
  // Fault names: drop, corrupt, duplicate, ack-delay, withhold-acks, wrong-acks, skip-sequence,
  // restart-sequence, kind0, busy, refuse-login, silent, reply-delay, fragment-size, mute; VALUE is a
  // number (milliseconds, bytes or a count) or on/off.
  std::string Control(const std::vector<std::string>& words);
  // State lines for a status display, each ending in "\n".
  std::string Show() const;

  // The board's user records: a login by a user the board has a record of must give that
  // record's password (so a password changed on the board takes effect and the old one is
  // refused); other users log in with the account of ConsoleBoardState. Called outside the
  // console's lock; `records` is called under it.
  using UserRecords = std::function<std::optional<std::string>(const std::string& user)>;
  void SetUserRecords(UserRecords records);

  void SetFaults(const ConsoleFaults& faults);
  ConsoleFaults Faults();
  void Update(const std::function<void(ConsoleBoardState&)>& change);
  ConsoleBoardState State();
  // Command lines executed, in order (a repeated packet is not executed again).
  std::vector<std::string> Executed();
  bool LoggedIn();
  // Waits (bounded, real time) until nothing is queued, pending or waiting for an acknowledgement.
  bool WaitIdle(DWORD real_ms = 10000);

 private:
  struct Timed {
    DWORD due;
    std::vector<BYTE> bytes;
    bool is_message;  // a console message to queue; else a raw packet to send
  };

  void Work();
  void Handle(const std::vector<BYTE>& payload, std::vector<std::vector<BYTE>>& out);
  void Attention(std::vector<std::vector<BYTE>>& out);
  void HostPacket(const std::vector<BYTE>& packet, std::vector<std::vector<BYTE>>& out);
  void HostMessage(const BYTE* message, std::size_t length);
  void Login(const BYTE* body, const BYTE* end);
  void Command(const std::string& line);
  void Reply(WORD status, const std::string& text);
  void ReplyMessage(WORD type, const std::vector<BYTE>& body);
  void QueueMessage(const std::vector<BYTE>& message);
  void Transmit(std::vector<std::vector<BYTE>>& out);
  void Acknowledge(BYTE sequence, std::vector<std::vector<BYTE>>& out);
  bool Idle() const;

  Send send_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stop_ = false;
  std::deque<std::vector<BYTE>> inbox_;
  std::vector<Timed> timed_;
  ConsoleFaults faults_;
  ConsoleBoardState state_;
  std::vector<std::string> executed_;
  UserRecords user_records_;
  bool logged_in_ = false;

  // Receiving from the host.
  bool expected_known_ = false;
  BYTE expected_ = 0;

  // Sending to the host: packets in order, the head one outstanding until acknowledged.
  struct Outgoing {
    std::vector<BYTE> bytes;
    bool wants_ack;
  };
  std::deque<Outgoing> packets_;
  bool head_sent_ = false;
  DWORD head_sent_at_ = 0;
  int head_resends_ = 0;
  BYTE next_sequence_ = 0;  // kept across sessions

  std::thread worker_;
};

}  // namespace boardsim
