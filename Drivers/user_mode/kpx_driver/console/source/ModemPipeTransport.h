// The console transport of type 2: a management board reached over a telephone line. A modem
// server (a program of the network, not of this library) drives the modem; the transport talks
// to it over its message-mode pipe "\\MACHINE\pipe\ModemServer" with control records (dial, wait
// for a call, hang up, and the server's answers) and data records carrying the line's bytes. On
// the line, link packets are SLIP frames (dlserial.h). A read thread decodes frames into the read
// queue; a write thread encodes queued packets onto the line.
//
// Every pipe wait also ends when the close event is set. An operation abandoned that way, or by
// its time-out, is cancelled and drained before its overlapped record is used again, so the
// hang-up exchange never meets a read the read thread left behind.
#pragma once
#include <cstddef>
#include <mutex>

#include "NT_SEC.h"
#include "dlserial.h"
#include "kpxproto.h"
#include "plat/io.h"

// Splits "MACHINE:MODEM": the machine is the text up to the first colon (all of it when there is
// none), the colons after it are skipped, the modem is the rest (empty when nothing follows).
// FALSE when either part does not fit its buffer (size with the NUL); nothing is cut.
BOOL SplitConnectString(const char* text, char* machine, std::size_t machine_size, char* modem,
                        std::size_t modem_size);

class ModemPipeTransport : public ConsoleTransport {
 public:
  static constexpr DWORD kNoTimeout = 0xFFFFFFFFu;
  static constexpr DWORD kRequestWait = 60000;   // for "krelle request\r", per read
  static constexpr DWORD kHangUpWait = 60000;    // for the whole hang-up exchange
  static constexpr DWORD kDialPause = 1000;      // between "connected" and the attention
  // The modem server's answer to a dial, and every write while opening: a dial takes the modem
  // well under a minute, so a server silent for longer is taken as gone.
  static constexpr DWORD kServerWait = 120000;
  static constexpr std::size_t kNameField = sizeof(ModemControlRecord::number);  // 64, NUL included
  static constexpr std::size_t kPipeNameSize = 64;

  ModemPipeTransport() : ConsoleTransport(2) {}
  ~ModemPipeTransport() override;

  BOOL Connect(const char* dial_string, const char* connect_text) override;
  BOOL WaitForConnection(const char* connect_text, HANDLE connected_event) override;
  BOOL CloseConnection() override;
  BOOL WritePacket(PacketBuffer* packet) override;
  BOOL ReadPacket(PacketBuffer** packet) override;

  // Pipe operations (public for the tests of their chunking and matching). Time-outs are in ms,
  // kNoTimeout for none; a wait that the close event ends fails with 995, a timed-out one with
  // 1460.
  BOOL DlWriteCommPacket(const void* bytes, DWORD count, DWORD timeout);
  BOOL DlReadCommPacket(void* buffer, DWORD maximum, DWORD* count, DWORD timeout);
  BOOL DlWriteCommData(const BYTE* bytes, DWORD count, DWORD* written, DWORD timeout);
  BOOL DlReadCommData(BYTE* buffer, DWORD maximum, DWORD* count, DWORD timeout);
  BOOL WaitForText(const char* text, DWORD timeout);
  // Opens the pipe of the connect text's machine (tests drive the pipe operations on it).
  BOOL OpenPipe(const char* connect_text, bool dialling);

 private:
  static DWORD ReadThread(void* transport);
  static DWORD WriteThread(void* transport);
  void ReadLoop();
  void WriteLoop();
  BOOL Answer();  // a called-in board: "connected", "krelle request\r", the attention
  BOOL SendAttention();
  BOOL WriteControl(DWORD command, const char* number, DWORD flag, DWORD timeout);
  BOOL StartThreads();
  // Waits for a started operation; abandons it (cancel and drain) on time-out or close.
  BOOL Complete(BOOL started, plat::OVERLAPPED& block, DWORD* transferred, DWORD timeout);
  void EndLink(PacketQueue& queue);  // open FALSE and the queue freed, under the lock
  void JoinThreads();
  void ReleaseHandles();  // pipe, events and thread handles

  char pipe_name_[kPipeNameSize] = {};
  char modem_[kNameField] = {};
  HANDLE pipe_ = nullptr;
  plat::OVERLAPPED read_block_{};
  plat::OVERLAPPED write_block_{};
  HANDLE write_thread_ = nullptr;
  DWORD write_thread_id_ = 0;
  HANDLE read_thread_ = nullptr;
  DWORD read_thread_id_ = 0;
  std::mutex lock_;        // both queues and the open flag
  std::mutex write_lock_;  // one pipe write at a time (the opener or read thread, the write thread)
  HANDLE close_event_ = nullptr;  // manual-reset: ends the threads and abandons pipe waits
  bool open_ = false;
  PacketQueue read_queue_;
  PacketQueue write_queue_;
  HANDLE connected_event_ = nullptr;  // the caller's, in answer mode
  NT_SEC security_;
  // The data record being consumed by DlReadCommData.
  BYTE record_[kModemRecordMax];
  DWORD record_left_ = 0;
  DWORD record_position_ = 0;
  SlipDecoder decoder_;    // the read thread's
  BYTE frame_[kSlipFrameMax];  // the write thread's
};
