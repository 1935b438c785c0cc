// The board handle of a process and the owner of the two threads that move board messages
// between the shared queues and the board device. Every process that creates a thread manager
// starts one board writer and one board reader; each waits, without time-out, on a system-wide
// mutex ("KPX_WRITETHREAD", "KPX_READTHREAD"), so that one writer and one reader in the whole
// system use the device, and when the owner's process ends a waiting thread of another process
// takes the role over and opens the device itself.
//
// The reader sorts what the board sends (IsUpdateMsg): replies and events go to the message
// manager, console data to the misc pipe "KPX_MISC_PIPE", internal notifications to the misc
// queue, and an update request runs the firmware update session on the reader thread.
#pragma once
#include <string>

#include "KpxMessage.h"
#include "MSGMAN.h"
#include "NT_SEC.h"

class ThreadManager : public MSGMAN {
 public:
  enum TimeoutKind { kReplyWait = 0, kReaderFile = 1, kWriterFile = 2 };
  static constexpr const char* kWriterMutex = "KPX_WRITETHREAD";
  static constexpr const char* kReaderMutex = "KPX_READTHREAD";
  static constexpr DWORD kReadErrorPause = 200;  // ms the reader waits after a failed read

  // The first thread manager of the process starts the reader and the writer (board API callers
  // construct with (10000, kWriterFile)). When they cannot start, the object still serves queue
  // operations.
  ThreadManager(int timeout, int kind);
  // The last thread manager of the process ends the two threads (SHUTDOWNCOM).
  ~ThreadManager();

  void SetTimeout(int value, int kind);
  // A request for the board; one that expects a reply holds it on return. Failure throws Exception.
  void SendRequest(KpxMessage& record);
  // The next unsolicited board message (waits for it). Failure throws Exception.
  void ReceiveEvent(KpxMessage& out);
  // Puts `record` into the event queue `n` times. Failure throws Exception.
  void PostEvents(const KpxMessage& record, WORD n);
  // The reader's routing of one board message, through `queues` (the reader's own message
  // manager); TRUE when it consumed the record.
  static BOOL IsUpdateMsg(MSGMAN& queues, KpxMessage& record);
  // Ends this process's reader and writer and closes their device files.
  static void SHUTDOWNCOM();

  static DWORD WriteThread(void* unused);
  static DWORD ReadThread(void* unused);

  // The board device of this process (the driver information's "Device Driver"; "\\.\KPX" until
  // the library sets it) and how many processes are attached (for the diagnostics).
  static void SetDeviceName(const std::string& name);
  static void SetAttachedCount(int (*count)());

 private:
  NT_SEC sec_;
};
