// The console transport of type 0: the management board of this machine, reached through the
// board API of the library. Each link packet goes to the board whole as one board message 22;
// each packet of the board comes back whole as one board message 60 through the system-wide misc
// pipe. A read thread takes the misc pipe's records, a write thread hands queued packets to the
// board.
//
// The misc pipe is one queue for every process, so local sessions are kept apart:
// - one local session at a time per process (a second connect waits, bounded, for the first to
//   close);
// - records left in the misc pipe by an earlier session (board messages 60, wake records) are
//   purged when a session connects;
// - a wake record that reaches an open session's read thread is not its own and is passed over;
// - closing wakes the read thread again while it has not ended, on a bounded join each time, and
//   stops it in the end, so a close never hangs on a wake record another process took.
#pragma once
#include <mutex>

#include "kpxproto.h"

class LocalTransport : public ConsoleTransport {
 public:
  static constexpr BYTE KRELLE_ATTENTION = 0x8A;
  // A packet travels whole in one board message's payload.
  static constexpr DWORD kMaxPacket = 1000;
  static constexpr DWORD kSettleTime = 500;      // ms after the threads started
  static constexpr int kAttentions = 3;
  static constexpr DWORD kAttentionWait = 2000;  // ms for the board's answer to each
  // How long a connect waits for the process's other local session to close.
  static constexpr DWORD kSessionWait = 3 * ConsoleSession::kTimeout;
  // Closing: each wake of the read thread is given this long to end it, this many times.
  static constexpr DWORD kJoinWait = 2000;
  static constexpr int kWakes = 5;

  LocalTransport() : ConsoleTransport(0) {}
  ~LocalTransport() override;

  BOOL Connect(const char* dial_string, const char* connect_text) override;
  BOOL WaitForConnection(const char* connect_text, HANDLE connected_event) override;
  BOOL CloseConnection() override;
  BOOL WritePacket(PacketBuffer* packet) override;
  BOOL ReadPacket(PacketBuffer** packet) override;
  DWORD MaxPacketLength() const override { return kMaxPacket; }

 private:
  static DWORD ReadThread(void* transport);
  static DWORD WriteThread(void* transport);
  void ReadLoop();
  void WriteLoop();
  // The link ended on its own: open FALSE, and the protocol thread is woken to see it.
  void EndLink();
  bool Closing() const;
  void Attention();
  // Ends a thread: bounded waits, the read thread woken before each; stopped at last.
  void Join(HANDLE& thread, bool wake);
  void Release();  // handles, board, the process's local-session turn

  HANDLE write_thread_ = nullptr;
  DWORD write_thread_id_ = 0;
  HANDLE read_thread_ = nullptr;
  DWORD read_thread_id_ = 0;
  HANDLE board_ = nullptr;
  std::mutex lock_;  // both queues and the open flag
  HANDLE close_event_ = nullptr;  // manual-reset: CloseConnection has begun
  bool open_ = false;
  PacketQueue read_queue_;
  PacketQueue write_queue_;
  bool connected_ = false;  // Connect succeeded and CloseConnection has not run
  bool has_turn_ = false;   // holds the process's local-session turn
};
