// The request and reply service between every process that loads the driver library and the one
// board owner, over five shared queues:
//   0 "KPX_RequestQ"  requests for the board writer       event "KPX_SERVICE_REQUEST_EVENT"
//   1 "KPX_ReplyQ"    replies for their requesters          event "KPX_REPLY_EVENT"
//   2 "KPX_PendingQ"  copies of requests that await a reply (no event)
//   3 "KPX_EventQ"    unsolicited board messages            event "KPX_UNSOLICITED_EVENT"
//   4 "KPX_MiscQ"     internal records for housekeeping     event "KPX_MISC_EVENT"
// All five share the mutex "KPX_QUEUE_MUTEX". Replies are matched to requests by id through
// ExpectedReply; a request that expects a reply carries a tag through the request, pending and
// reply queues, so that a requester takes only the reply that was matched to its own request.
#pragma once
#include "KpxMessage.h"
#include "MessageQueue.h"
#include "NT_EVENT.h"
#include "NT_SEC.h"

class MSGMAN {
 public:
  static constexpr int kQueues = 5;
  static constexpr int kRequestQueue = 0;
  static constexpr int kReplyQueue = 1;
  static constexpr int kPendingQueue = 2;
  static constexpr int kEventQueue = 3;
  static constexpr int kMiscQueue = 4;
  static constexpr int kTimeoutSlots = 3;
  static constexpr DWORD kReplyWait = 10000;  // ms, slot 0

  // Opens or creates the four events; the first message manager of the process creates (or
  // attaches to) the five queues, the last one destroys this process's queue objects. Win32
  // failures throw NT_WIN32Exception.
  MSGMAN();
  ~MSGMAN();
  MSGMAN(const MSGMAN&) = delete;
  MSGMAN& operator=(const MSGMAN&) = delete;

  // Queues a record. 0: a request; one that expects a reply waits for it (slot 0) and, on TRUE,
  // holds the reply; on a time-out it takes its request back out of the queues. 1: a board
  // message, matched against the pending requests or else queued as an unsolicited event.
  BOOL PUT(int index, KpxMessage& record);
  // Takes the oldest record of queue 0, 3 or 4, waiting until there is one; a request taken
  // from queue 0 that expects a reply leaves a copy in the pending queue. Queue 2: SearchFor.
  BOOL GET(int index, KpxMessage& out);
  // Finds and removes the first record that matches `record` by the rule of that queue.
  BOOL SearchFor(int index, KpxMessage& record);
  // Waits for the events of the queues named by the mask bits (bit 2 names none); FALSE on
  // time-out and when the wait fails.
  BOOL WaitForAny(DWORD mask, DWORD milliseconds);
  // Slot 0 is the reply wait of PUT (INFINITE, i.e. -1: no limit); slots 1 and 2 are kept only.
  BOOL SetTimeout(DWORD value, int slot);
  // The board writer could not write (or dropped) the request its last GET (0) took: the
  // pending copy goes, so no reply is waited for on its behalf.
  BOOL CancelPending(const KpxMessage& request);

  // The event queue shared by several event readers. A board message is queued with no address
  // (tag 0) and goes to whichever reader takes it first; a forwarded copy carries its reader's
  // address and goes to that reader alone, which is woken through its own event.
  // GetEventFor takes the oldest record that has no address or `reader`'s, waiting on the
  // queue's event and on `own` (the reader's event) until there is one; FALSE when the wait or
  // the queue fails.
  BOOL GetEventFor(DWORD reader, HANDLE own, KpxMessage& out);
  // Queues `record` for `reader` alone; FALSE when the queue fails or has no more than
  // kBoardRoom free slots left, which stay for the board's messages.
  static constexpr int kBoardRoom = 8;
  BOOL PutEventFor(const KpxMessage& record, DWORD reader);
  // Drops every record addressed to `reader` (a reader that is gone); how many went.
  int DropEventsFor(DWORD reader);

 private:
  BOOL AwaitReply(KpxMessage& record, DWORD tag);
  BOOL TakeReply(KpxMessage& record, DWORD tag);
  BOOL Withdraw(KpxMessage& record, DWORD tag);
  BOOL TakeRequest(KpxMessage& out);
  NT_EVENT* EventOf(int index);

  DWORD timeouts_[kTimeoutSlots] = {kReplyWait, plat::INFINITE, plat::INFINITE};
  DWORD last_request_tag_ = 0;  // of the request this object's GET (0) took last
  NT_SEC sec_;
  NT_EVENT unsolicited_;
  NT_EVENT reply_;
  NT_EVENT misc_;
  NT_EVENT service_request_;
};
