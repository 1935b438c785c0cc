// The console's link protocol: packets with two CRCs, acknowledgements, resends and reassembly,
// run by one protocol thread per session over a transport (the local board device or a modem
// line), and the session that API threads send messages through and take replies from.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>

#include "kpxerror.h"
#include "kpxutil.h"
#include "plat/types.h"

// ---------------------------------------------------------------------------------------------
// Link packets

// The 12-byte header of a link packet (little-endian, no padding); the data and a packet CRC
// over everything before it follow. An acknowledgement is only the two bytes {2, sequence}.
#pragma pack(push, 1)
struct ConsolePacket {
  BYTE kind;
  BYTE sequence;
  WORD total_length;  // of the whole message the packet belongs to
  WORD reserved;
  WORD fragments;     // packets that carry the message
  WORD data_length;   // message bytes in this packet
  WORD header_crc;    // ConsoleCrc16 of bytes 0 to 9
};
#pragma pack(pop)
static_assert(sizeof(ConsolePacket) == 12);

enum ConsolePacketKind : BYTE {
  CONSOLE_PACKET_DATA = 0,       // no acknowledgement wanted
  CONSOLE_PACKET_DATA_ACK = 1,   // acknowledgement wanted
  CONSOLE_PACKET_ACK = 2,
};

inline constexpr DWORD kConsolePacketHeader = sizeof(ConsolePacket);
inline constexpr DWORD kConsolePacketOverhead = kConsolePacketHeader + 2;  // header and packet CRC
inline constexpr DWORD kConsoleAckLength = 2;

// CRC over the 0x1021 polynomial, MSB first, register from 0, each byte entering at the low end
// of the register; no final XOR. Its value of d followed by two zero bytes is the XMODEM CRC of d.
WORD ConsoleCrc16(const void* bytes, std::size_t count);

// The validity test of a received packet: a 2-byte acknowledgement, or at least 14 bytes whose
// header CRC and packet CRC are right. The other fields are not looked at.
BOOL CheckPacket(const BYTE* bytes, std::size_t count);

// ---------------------------------------------------------------------------------------------
// Transports

// What carries whole packets between the session and the board. The transport's own threads
// meet the protocol thread only through its queues and its read event.
class ConsoleTransport {
 public:
  explicit ConsoleTransport(int type) : type_(type) {}
  ConsoleTransport(const ConsoleTransport&) = delete;
  ConsoleTransport& operator=(const ConsoleTransport&) = delete;
  // Releases the read and write events; the transport's threads have ended before.
  virtual ~ConsoleTransport();

  // Establishes the link actively; on failure the last error holds a console code or a system error.
  virtual BOOL Connect(const char* dial_string, const char* connect_text) = 0;
  // Waits for the board to call in (or, with an event, arranges to be told).
  virtual BOOL WaitForConnection(const char* connect_text, HANDLE connected_event) = 0;
  // Ends the link and the transport's threads; queued packets are freed.
  virtual BOOL CloseConnection() = 0;
  // TRUE: the packet is queued and belongs to the transport (freed after writing when it is
  // auto-free). FALSE: the transport is closed and the caller keeps the packet.
  virtual BOOL WritePacket(PacketBuffer* packet) = 0;
  // Never blocks. FALSE: closed. TRUE: *packet is the oldest received packet, or NULL.
  virtual BOOL ReadPacket(PacketBuffer** packet) = 0;

  // The longest packet the transport carries whole; the session refuses messages that would
  // make a longer one.
  virtual DWORD MaxPacketLength() const { return kConsolePacketOverhead + kConsoleMessageMax; }

  // Auto-reset, set each time a received packet has been queued (and when the link ends).
  HANDLE ReadEvent() const { return read_event_; }
  int Type() const { return type_; }

 protected:
  int type_;
  HANDLE read_event_ = nullptr;
  HANDLE write_event_ = nullptr;  // auto-reset, set by WritePacket
};

// Makes the transport of a type; NULL when there is none. The console API's sessions use
// CreateTransport; tests hand a session one of their own.
using TransportFactory = std::function<ConsoleTransport*(int type)>;

// Type 0: the local board device; 2: a modem line through the modem server; any other: none.
// Defined with the transports, in the console library.
ConsoleTransport* CreateTransport(int type);

// ---------------------------------------------------------------------------------------------
// Session

class ConsoleSession {
 public:
  // Bound of every wait for a message and of the wait for a send's acknowledgement.
  static constexpr DWORD kTimeout = 30000;
  // No KpxWaitForMessage call lasts longer than this, however many unexpected messages restart
  // its time-out.
  static constexpr DWORD kWaitLimit = 4 * kTimeout;
  // A packet is resent after more than this quiet, at most kMaxResends times.
  static constexpr DWORD kResendAfter = 14900;
  static constexpr DWORD kAwaitingWait = 15000;
  static constexpr int kMaxResends = 5;

  // The type-taking openings make their transport with `make_transport` (none without one).
  explicit ConsoleSession(TransportFactory make_transport = {}) : make_transport_(std::move(make_transport)) {}
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
  // Closes the session if it is still open and destroys its transport.
  ~ConsoleSession();

  BOOL Open(int type, const char* dial_string, const char* connect_text);
  BOOL OpenWaiting(int type, const char* connect_text, HANDLE connected_event);
  // The same over a transport the caller made; the session owns it from here on, also on failure.
  BOOL Open(ConsoleTransport* transport, const char* dial_string, const char* connect_text);
  BOOL OpenWaiting(ConsoleTransport* transport, const char* connect_text, HANDLE connected_event);
  // Link closed, protocol thread ended, queues and handles released, transport destroyed.
  void Close();

  // Queues the message as one packet. The completion event (or NULL) is set when the packet's
  // acknowledgement arrives, and only then; the session keeps a handle of its own to it, so the
  // caller may close its handle at any time. FALSE with 0xB005 when the link has closed, with 87
  // when the message would not fit one packet of the transport.
  BOOL ConsoleSend(const ConsoleMessage* message, HANDLE completion_event);
  // TRUE with the oldest message of the wanted type (or any type for 0x1000) in *message (1004
  // bytes); FALSE with 0xB00D (login rejected), 0xB005 (link closed) or 0xB006 (time-out).
  BOOL KpxWaitForMessage(WORD wanted_type, ConsoleMessage* message);
  // TRUE with the oldest alert; FALSE when none is queued.
  BOOL PopAlert(ConsoleMessage* message);

 private:
  using Queue = PacketQueue;

  BOOL Start(const char* wait_kind);
  static DWORD KpxProcessThread(void* session);
  void Run();
  void ReceiveStep(int& idle);
  void SendStep(int& idle);
  void TakeIn(PacketBuffer* packet);
  void Deliver(PacketBuffer* message);
  void EndLink();
  PacketBuffer* Take(Queue& queue, HANDLE empty_event);
  static void CopyOut(PacketBuffer* message, ConsoleMessage* out);
  void FreeQueue(Queue& queue);

  TransportFactory make_transport_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  std::mutex lock_;  // the three queues, the open flag and the send sequence
  HANDLE input_event_ = nullptr;   // manual-reset; set exactly while the input queue holds a message
  Queue input_;
  HANDLE output_event_ = nullptr;  // manual-reset; set exactly while the output queue holds a packet
  Queue output_;
  Queue alerts_;
  BYTE send_sequence_ = 0;
  DWORD last_send_time_ = 0;
  int resend_count_ = 0;
  bool expected_known_ = false;
  BYTE expected_sequence_ = 0;
  PacketBuffer* reassembly_ = nullptr;
  bool reassembly_discarding_ = false;  // the message outgrew a buffer; its fragments are dropped
  WORD remaining_length_ = 0;
  WORD remaining_fragments_ = 0;
  HANDLE connected_event_ = nullptr;
  bool open_ = true;
  ConsoleTransport* transport_ = nullptr;

  // The protocol thread's own state.
  enum class SendState { kIdle, kAwaiting } send_state_ = SendState::kIdle;
  BYTE outstanding_sequence_ = 0;
  bool ack_received_ = false;
  BYTE saved_[PacketBuffer::kCapacity];
  DWORD saved_length_ = 0;
  HANDLE saved_event_ = nullptr;  // the session's own handle to the outstanding packet's event
  bool running_ = false;
};
