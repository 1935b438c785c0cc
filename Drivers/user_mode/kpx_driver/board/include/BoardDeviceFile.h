// The only path by which bytes reach or leave the management board: a handle on the board
// driver's device, opened for reading or for writing, through which whole board messages are
// written and read, and the driver's reset control.
#pragma once
#include "KpxMessage.h"
#include "NT_FILE.h"

class BoardDeviceFile {
 public:
  static constexpr DWORD kResetControl = 0x8001E000u;
  static constexpr DWORD kResetInterval = 30000;  // ms: at most one reset per process in this span

  BoardDeviceFile() = default;
  BoardDeviceFile(const char* device_name, int reader, int timeout);
  BoardDeviceFile(const BoardDeviceFile&) = delete;
  BoardDeviceFile& operator=(const BoardDeviceFile&) = delete;

  // A reader is opened GENERIC_READ, a writer GENERIC_WRITE, both shared for reading and writing.
  // The reader's handle also allows bounded reads (ReadMessageWithin). A failure throws
  // NT_WIN32Exception with the error of the open.
  void Open(const char* device_name, int reader, int timeout);
  void Close();
  bool IsOpen() const { return file_.GetHandle() != nullptr; }

  void SetTimeout(int milliseconds) { timeout_ = milliseconds; }
  int GetTimeout() const { return timeout_; }

  // Writes id, length and payload (length + 4 bytes). A payload over 1000 bytes throws
  // FileException before anything is written; a failed write throws NT_WIN32Exception.
  void WriteMessage(const KpxMessage& record);
  // Waits for the board's next message. A failed read throws NT_WIN32Exception; a read that does
  // not hold one whole message (under 4 bytes, under 4 + its length, or a length over 1000)
  // throws FileException.
  void ReadMessage(KpxMessage& out);
  // As ReadMessage, but waits at most `milliseconds` (INFINITE: no limit); FALSE when nothing
  // came in time. A message that arrives as the wait is given up is kept for the next read.
  BOOL ReadMessageWithin(KpxMessage& out, DWORD milliseconds);
  // The reset control, at most once per 30 s per process (the first one always goes through).
  // A failed control throws NT_WIN32Exception and does not count as a reset.
  void Reset();

 private:
  void Check(KpxMessage& out, DWORD bytes);

  NT_FILE file_;
  int reader_ = 0;
  int timeout_ = -1;
};
