#include "MSGMAN.h"

#include <memory>
#include <mutex>

#include "Exception.h"
#include "dbgprint.h"
#include "plat/clock.h"
#include "plat/sync.h"

namespace {

constexpr const char* kQueueNames[MSGMAN::kQueues] = {"KPX_RequestQ", "KPX_ReplyQ", "KPX_PendingQ", "KPX_EventQ",
                                                      "KPX_MiscQ"};
constexpr const char* kQueueMutex = "KPX_QUEUE_MUTEX";
constexpr int kQueueCapacity = 40;

// The process's queue objects, made by its first message manager and destroyed by its last.
// Managers come and go on many threads at once, so the count changes only under this lock.
std::mutex g_lock;
WORD g_managers = 0;
std::unique_ptr<MessageQueue> g_queues[MSGMAN::kQueues];

MessageQueue& Queue(int index) { return *g_queues[index]; }

bool Valid(int index) { return index >= 0 && index < MSGMAN::kQueues; }

// The shared mutex of the five queues, held across steps that move one request or reply from
// queue to queue, so that no other thread or process sees it in neither.
class AllQueues : public MessageQueue::Lock {
 public:
  AllQueues() : MessageQueue::Lock(Queue(MSGMAN::kRequestQueue)) {}
};

// The rule by which SearchFor (index, record) takes a candidate.
bool Matches(int index, const KpxMessage& record, const KpxMessage& candidate) {
  switch (index) {
    case MSGMAN::kPendingQueue:  // record is a reply, candidate a request
      return ExpectedReply(candidate.GetId()) == record.GetId();
    case MSGMAN::kEventQueue:
      return candidate.GetId() == record.GetId();
    default:  // record is a request, candidate its reply
      return candidate.GetId() == ExpectedReply(record.GetId());
  }
}

}  // namespace

MSGMAN::MSGMAN()
    : unsolicited_("KPX_UNSOLICITED_EVENT", FALSE, TRUE, sec_.GetAttributes()),
      reply_("KPX_REPLY_EVENT", FALSE, TRUE, sec_.GetAttributes()),
      misc_("KPX_MISC_EVENT", FALSE, TRUE, sec_.GetAttributes()),
      service_request_("KPX_SERVICE_REQUEST_EVENT", FALSE, TRUE, sec_.GetAttributes()) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_managers == 0) {
    try {
      for (int i = 0; i < kQueues; ++i) g_queues[i] = std::make_unique<MessageQueue>(kQueueNames[i], kQueueCapacity, kQueueMutex);
    } catch (...) {
      for (int i = kQueues - 1; i >= 0; --i) g_queues[i].reset();
      throw;
    }
  }
  ++g_managers;
}

MSGMAN::~MSGMAN() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (--g_managers == 0) {
    for (int i = kQueues - 1; i >= 0; --i) g_queues[i].reset();
  }
}

NT_EVENT* MSGMAN::EventOf(int index) {
  switch (index) {
    case kRequestQueue: return &service_request_;
    case kReplyQueue: return &reply_;
    case kEventQueue: return &unsolicited_;
    case kMiscQueue: return &misc_;
    default: return nullptr;
  }
}

BOOL MSGMAN::PUT(int index, KpxMessage& record) {
  if (!Valid(index)) return FALSE;
  WORD expected = index == kRequestQueue ? ExpectedReply(record.GetId()) : 0;
  DWORD tag = 0;
  int target = index;
  try {
    if (index == kReplyQueue) {
      // The pending copy goes and the reply comes in one step: a requester that gives up in
      // between would otherwise leave its reply behind for the next requester of that id.
      AllQueues hold;
      KpxMessage request;
      if (Queue(kPendingQueue).Extract(request, &tag, [&](const KpxMessage& candidate, DWORD) {
            return ExpectedReply(candidate.GetId()) == record.GetId();
          })) {
        Queue(kReplyQueue).PutOrThrow(record, tag);
      } else {
        target = kEventQueue;  // nobody waits for it: an unsolicited message
        Queue(kEventQueue).PutOrThrow(record, 0);
      }
    } else if (expected != 0) {
      KpxMessage found = record;
      if (SearchFor(kEventQueue, found)) {
        record = found;
        return TRUE;
      }
      tag = Queue(kRequestQueue).NewTag();
      Queue(kRequestQueue).PutOrThrow(record, tag);
    } else {
      Queue(index).PutOrThrow(record, 0);
    }
    if (NT_EVENT* event = EventOf(target)) event->Set();
  } catch (const Exception&) {
    DebugPrint("Put::File Exception\n");
    return FALSE;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("Put::File Exception\n");
    return FALSE;
  }
  if (index != kRequestQueue) return TRUE;
  if (expected == 0) {
    plat::Sleep(0);
    return TRUE;
  }
  return AwaitReply(record, tag);
}

BOOL MSGMAN::AwaitReply(KpxMessage& record, DWORD tag) {
  const DWORD limit = timeouts_[0];
  try {
    plat::Sleep(0);
    DWORD remaining = limit;
    for (;;) {
      DWORD started = plat::GetTickCount();
      if (reply_.Wait(remaining) == 0) {
        if (Withdraw(record, tag)) return TRUE;
        DebugPrint("MSGMAN::PUT:Timedout waiting on a request- timeout = %d\n", static_cast<int>(limit));
        return FALSE;
      }
      if (TakeReply(record, tag)) return TRUE;
      plat::Sleep(0);
      if (limit == plat::INFINITE) continue;
      // Tick differences are wrap-safe; what is left never wraps below 0.
      DWORD elapsed = plat::GetTickCount() - started;
      if (elapsed >= remaining) return Withdraw(record, tag);
      remaining -= elapsed;
    }
  } catch (const Exception&) {
    return FALSE;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("MSGMAN::PUT:Error Putting a Request into the Queue \n");
    return FALSE;
  }
}

BOOL MSGMAN::TakeReply(KpxMessage& record, DWORD tag) {
  WORD reply = ExpectedReply(record.GetId());
  return Queue(kReplyQueue).Extract(record, nullptr, [&](const KpxMessage& candidate, DWORD candidate_tag) {
    return candidate_tag == tag && candidate.GetId() == reply;
  });
}

// A requester that gives up takes its request out of wherever it is: its reply if that came
// after all (TRUE), else the unsent request or its pending copy, so that a late reply finds no
// copy to be matched with and never reaches another requester.
BOOL MSGMAN::Withdraw(KpxMessage& record, DWORD tag) {
  AllQueues hold;
  if (TakeReply(record, tag)) return TRUE;
  KpxMessage mine;
  auto own = [&](const KpxMessage&, DWORD candidate_tag) { return candidate_tag == tag; };
  if (!Queue(kRequestQueue).Extract(mine, nullptr, own)) Queue(kPendingQueue).Extract(mine, nullptr, own);
  return FALSE;
}

BOOL MSGMAN::CancelPending(const KpxMessage& request) {
  if (last_request_tag_ == 0) return FALSE;
  DWORD tag = last_request_tag_;
  last_request_tag_ = 0;
  WORD id = request.GetId();
  KpxMessage copy;
  try {
    return Queue(kPendingQueue).Extract(copy, nullptr, [&](const KpxMessage& candidate, DWORD candidate_tag) {
      return candidate_tag == tag && candidate.GetId() == id;
    });
  } catch (const Exception&) {
    return FALSE;
  }
}

// Takes the oldest record of a queue; a request that expects a reply is parked in the pending
// queue in the same step. FALSE when the queue is empty (also when another taker was quicker).
BOOL MSGMAN::TakeRequest(KpxMessage& out) {
  AllQueues hold;
  DWORD tag = 0;
  if (!Queue(kRequestQueue).Get(out, &tag)) return FALSE;
  last_request_tag_ = 0;
  if (ExpectedReply(out.GetId()) != 0 && Queue(kPendingQueue).Put(out, tag)) last_request_tag_ = tag;
  return TRUE;
}

BOOL MSGMAN::GET(int index, KpxMessage& out) {
  if (!Valid(index)) return FALSE;
  if (index == kPendingQueue) return SearchFor(kPendingQueue, out);
  if (index == kReplyQueue) return FALSE;  // replies are searched for by their requesters
  for (;;) {
    try {
      if (index == kRequestQueue ? TakeRequest(out) : Queue(index).Get(out)) return TRUE;
    } catch (const Exception&) {
      return FALSE;
    }
    // Empty, or another reader took the record first: wait for the next put. The event is
    // auto-reset and not reset here, so a put since the look is not missed.
    try {
      EventOf(index)->Wait(plat::INFINITE);
    } catch (const Exception&) {
      DebugPrint("MSGMAN::GET:Error waiting on a Message to arrive ");
      return FALSE;
    } catch (...) {
      PLAT_RETHROW_FORCED_UNWIND();
      DebugPrint("MSGMAN::GET:Error waiting on a Message to arrive ");
      return FALSE;
    }
  }
}

BOOL MSGMAN::SearchFor(int index, KpxMessage& record) {
  if (!Valid(index)) return FALSE;
  try {
    const KpxMessage wanted = record;
    return Queue(index).Extract(record, nullptr, [&](const KpxMessage& candidate, DWORD) {
      return Matches(index, wanted, candidate);
    });
  } catch (const Exception&) {
    return FALSE;
  } catch (...) {
    PLAT_RETHROW_FORCED_UNWIND();
    DebugPrint("SearchFor::User Exception\n");
    return FALSE;
  }
}

BOOL MSGMAN::WaitForAny(DWORD mask, DWORD milliseconds) {
  HANDLE events[kQueues];
  DWORD count = 0;
  for (int i = 0; i < kQueues; ++i) {
    NT_EVENT* event = EventOf(i);
    if ((mask & (1u << i)) != 0 && event != nullptr) events[count++] = event->GetHandle();
  }
  if (count == 0) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD result = plat::WaitForMultipleObjects(count, events, FALSE, milliseconds);
  return result < plat::WAIT_OBJECT_0 + count ? TRUE : FALSE;
}

BOOL MSGMAN::SetTimeout(DWORD value, int slot) {
  if (slot < 0 || slot >= kTimeoutSlots) return FALSE;
  timeouts_[slot] = value;
  return TRUE;
}

BOOL MSGMAN::GetEventFor(DWORD reader, HANDLE own, KpxMessage& out) {
  auto mine = [reader](const KpxMessage&, DWORD tag) { return tag == 0 || tag == reader; };
  HANDLE events[2] = {unsolicited_.GetHandle(), own};
  for (;;) {
    try {
      if (Queue(kEventQueue).Extract(out, nullptr, mine)) return TRUE;
    } catch (const Exception&) {
      return FALSE;
    }
    // Both events are auto-reset and only a taker consumes them, so a put since the look is not
    // missed. The queue's event may wake this reader for a record another reader takes first;
    // it then looks again and waits again.
    DWORD result = plat::WaitForMultipleObjects(own != nullptr ? 2 : 1, events, FALSE, plat::INFINITE);
    if (result >= plat::WAIT_OBJECT_0 + 2) {
      DebugPrint("MSGMAN::GET:Error waiting on a Message to arrive ");
      return FALSE;
    }
  }
}

BOOL MSGMAN::PutEventFor(const KpxMessage& record, DWORD reader) {
  try {
    MessageQueue& events = Queue(kEventQueue);
    MessageQueue::Lock hold(events);
    // Copies never take the last slots: a reader that stops taking its copies cannot keep the
    // board's own messages out of the queue.
    if (events.Count() >= events.Capacity() - 1 - kBoardRoom) return FALSE;
    return events.Put(record, reader);
  } catch (const Exception&) {
    return FALSE;
  }
}

int MSGMAN::DropEventsFor(DWORD reader) {
  int dropped = 0;
  KpxMessage gone;
  try {
    while (Queue(kEventQueue).Extract(gone, nullptr, [reader](const KpxMessage&, DWORD tag) { return tag == reader; }))
      ++dropped;
  } catch (const Exception&) {
  }
  return dropped;
}
