// Rings of board messages in named shared memory, shared by every process that loads the driver
// library. A ring is guarded by a named mutex; processes share only the mapping's contents,
// never pointers, and copy whole 1004-byte records in and out.
//
// Mapping layout (host order, little-endian):
//   0   u8  initialised (1 once the header is written)    4  i32 capacity
//   8   u32 put index (slot of the newest record)          12 u32 get index (slot last taken)
//   16  i32 last index (capacity - 1)
//   20  capacity x 1004-byte slots
//   then u32 next tag, and one u32 tag per slot (the message manager's request tags; 0 = none)
// Both indexes move downwards and wrap from 0 to the last index; get = put means empty, and a
// ring holds at most capacity - 1 records.
#pragma once
#include <string>

#include "KpxMessage.h"
#include "NT_EVENT.h"
#include "NT_MFILE.h"
#include "NT_MUTAN.h"
#include "NT_SEC.h"

class MessageQueue {
 public:
  // Opens or creates the mutex and the mapping and writes the header, under the mutex, when its
  // initialised byte is not set yet; a queue that exists already is used as it is. Win32
  // failures throw NT_WIN32Exception.
  MessageQueue(const char* name, int capacity, const char* mutex_name);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // FALSE when the ring is full (the put is refused, the queued records stay) or the mutex wait
  // failed.
  BOOL Put(const KpxMessage& record);
  // The oldest record; FALSE when the ring is empty or the mutex wait failed.
  BOOL Get(KpxMessage& out);
  // 0 also when the mutex wait fails.
  int Count();
  // As Put and Get, with QueueException in place of FALSE.
  void PutOrThrow(const KpxMessage& record);
  void GetOrThrow(KpxMessage& out);

  // Forms that carry a record's tag along with it.
  BOOL Put(const KpxMessage& record, DWORD tag);
  BOOL Get(KpxMessage& out, DWORD* tag);
  void PutOrThrow(const KpxMessage& record, DWORD tag);

  // Removes the oldest record for which match(record, tag) holds and copies it to out (and its
  // tag to *tag); the other records keep their order. One step under the mutex.
  template <class Match>
  BOOL Extract(KpxMessage& out, DWORD* tag, Match match);

  // A new tag, never 0, unique among the holders of this mapping.
  DWORD NewTag();

  // Holds the queue's mutex (recursive), so that several operations, also on other queues that
  // share the mutex, are one step for every other thread and process. The wait has no time-out:
  // every holder keeps it for a few record copies only. A mutex whose owner ended without
  // releasing it counts as acquired. A failed wait throws NT_WIN32Exception.
  class Lock {
   public:
    explicit Lock(MessageQueue& queue);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    MessageQueue& queue_;
  };

  int Capacity() const { return capacity_; }

 private:
  struct Header;
  // The header, written afresh (an empty ring) when it is not initialised or its indexes do not
  // fit the capacity, as after an owner that ended in the middle of an update. Mutex held.
  Header* Ring();
  void Initialise();
  BOOL PutLocked(const KpxMessage& record, DWORD tag);
  BOOL TakeLocked(KpxMessage& out, DWORD* tag);
  int CountLocked();
  BYTE* Slot(DWORD index) const;
  DWORD* Tags() const;

  int capacity_;
  NT_SEC sec_;
  NT_MUTAN mutex_;
  NT_MFILE mapping_;
  BYTE* view_ = nullptr;
};

template <class Match>
BOOL MessageQueue::Extract(KpxMessage& out, DWORD* tag, Match match) {
  Lock hold(*this);
  int n = CountLocked();
  BOOL found = FALSE;
  KpxMessage candidate;
  DWORD candidate_tag = 0;
  // A full turn of the ring: every record but the match goes back in its turn.
  for (int i = 0; i < n; ++i) {
    TakeLocked(candidate, &candidate_tag);
    if (!found && match(static_cast<const KpxMessage&>(candidate), candidate_tag)) {
      out = candidate;
      if (tag != nullptr) *tag = candidate_tag;
      found = TRUE;
    } else {
      PutLocked(candidate, candidate_tag);
    }
  }
  return found;
}

// The system's one waitable queue, the misc pipe: the board console's data and wake records.
inline constexpr const char* kMiscPipeName = "KPX_MISC_PIPE";
inline constexpr int kMiscPipeCapacity = 100;

// A queue with a named manual-reset event that lets a reader block until a record arrives.
// Name N gives the mutex "N_MUTEX" and the event "N_EVENT" (initially signalled).
class WaitableQueue {
 public:
  WaitableQueue(const char* name, int capacity);

  // Put; when it succeeded, sets the event.
  BOOL PutAndSignal(const KpxMessage& record);
  // Returns once a record was taken; never times out (a thread ended at this wait unwinds).
  void BlockingGet(KpxMessage& out);
  BOOL Get(KpxMessage& out);
  int Count();
  NT_EVENT& Event() { return event_; }

 private:
  NT_SEC sec_;
  std::string mutex_name_;
  NT_EVENT event_;
  MessageQueue queue_;
};
