#include "MessageQueue.h"

#include <cstring>

#include "Exception.h"
#include "plat/sync.h"

struct MessageQueue::Header {
  BYTE initialised;
  BYTE padding[3];
  LONG capacity;
  DWORD put_index;
  DWORD get_index;
  LONG last_index;
};
static_assert(sizeof(KpxMessage) == 1004, "a slot holds one whole record");

namespace {

constexpr DWORD kHeaderBytes = 20;
constexpr DWORD kSlotBytes = sizeof(KpxMessage);
constexpr int kMaximumCapacity = 1 << 16;

// The header and the slots, the spare tail every queue mapping has, and one tag per slot.
DWORD MappingBytes(int capacity) {
  return static_cast<DWORD>(capacity) * kSlotBytes + 144 + static_cast<DWORD>(capacity) * sizeof(DWORD);
}

int CheckedCapacity(int capacity) {
  if (capacity < 2 || capacity > kMaximumCapacity) ThrowWin32("MessageQueue", plat::ERROR_INVALID_PARAMETER);
  return capacity;
}

}  // namespace

MessageQueue::MessageQueue(const char* name, int capacity, const char* mutex_name)
    : capacity_(CheckedCapacity(capacity)),
      mutex_(mutex_name, sec_.GetAttributes(), FALSE),
      mapping_(name, 0, MappingBytes(capacity), nullptr, sec_.GetAttributes(), plat::PAGE_READWRITE) {
  view_ = static_cast<BYTE*>(mapping_.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  try {
    // Whoever takes the mutex first writes the header; later holders find it initialised and
    // use the queued records as they are.
    Lock hold(*this);
    Ring();
  } catch (...) {
    mapping_.Unmap(view_);
    throw;
  }
}

MessageQueue::~MessageQueue() { mapping_.Unmap(view_); }

MessageQueue::Lock::Lock(MessageQueue& queue) : queue_(queue) {
  // Without a time-out, 0 means the previous owner ended while holding the mutex: it is ours
  // all the same, and Ring() checks what that owner may have left half-done.
  queue_.mutex_.Wait(plat::INFINITE);
}

MessageQueue::Lock::~Lock() { queue_.mutex_.Release(); }

BYTE* MessageQueue::Slot(DWORD index) const { return view_ + kHeaderBytes + index * kSlotBytes; }

DWORD* MessageQueue::Tags() const {
  // The word before the tags holds the next tag.
  return reinterpret_cast<DWORD*>(view_ + kHeaderBytes + static_cast<DWORD>(capacity_) * kSlotBytes) + 1;
}

void MessageQueue::Initialise() {
  Header* header = reinterpret_cast<Header*>(view_);
  header->initialised = 0;
  std::memset(Slot(0), 0, static_cast<std::size_t>(capacity_) * kSlotBytes);
  std::memset(Tags(), 0, static_cast<std::size_t>(capacity_) * sizeof(DWORD));
  header->capacity = capacity_;
  header->put_index = 0;
  header->get_index = 0;
  header->last_index = capacity_ - 1;
  header->initialised = 1;
}

MessageQueue::Header* MessageQueue::Ring() {
  Header* header = reinterpret_cast<Header*>(view_);
  DWORD slots = static_cast<DWORD>(capacity_);
  bool sound = header->initialised == 1 && header->capacity == capacity_ && header->last_index == capacity_ - 1 &&
               header->put_index < slots && header->get_index < slots;
  if (!sound) Initialise();
  return header;
}

// The record goes into its slot first and the index moves last, so an owner that ends half-way
// leaves the ring as it was.
BOOL MessageQueue::PutLocked(const KpxMessage& record, DWORD tag) {
  Header* ring = Ring();
  DWORD next = ring->put_index == 0 ? static_cast<DWORD>(ring->last_index) : ring->put_index - 1;
  if (next == ring->get_index) return FALSE;  // full: a put would make the ring read as empty
  std::memcpy(Slot(next), record.Data(), kSlotBytes);
  Tags()[next] = tag;
  ring->put_index = next;
  return TRUE;
}

// The taken slot is cleared: records carry passwords and must not linger in shared memory.
BOOL MessageQueue::TakeLocked(KpxMessage& out, DWORD* tag) {
  Header* ring = Ring();
  if (ring->get_index == ring->put_index) return FALSE;
  DWORD next = ring->get_index == 0 ? static_cast<DWORD>(ring->last_index) : ring->get_index - 1;
  std::memcpy(out.Data(), Slot(next), kSlotBytes);
  if (tag != nullptr) *tag = Tags()[next];
  ring->get_index = next;
  std::memset(Slot(next), 0, kSlotBytes);
  Tags()[next] = 0;
  return TRUE;
}

int MessageQueue::CountLocked() {
  Header* ring = Ring();
  if (ring->get_index == ring->put_index) return 0;
  if (ring->put_index < ring->get_index) return static_cast<int>(ring->get_index - ring->put_index);
  return capacity_ + static_cast<int>(ring->get_index) - static_cast<int>(ring->put_index);
}

BOOL MessageQueue::Put(const KpxMessage& record, DWORD tag) {
  try {
    Lock hold(*this);
    return PutLocked(record, tag);
  } catch (const Exception&) {
    return FALSE;
  }
}

BOOL MessageQueue::Get(KpxMessage& out, DWORD* tag) {
  try {
    Lock hold(*this);
    return TakeLocked(out, tag);
  } catch (const Exception&) {
    return FALSE;
  }
}

BOOL MessageQueue::Put(const KpxMessage& record) { return Put(record, 0); }

BOOL MessageQueue::Get(KpxMessage& out) { return Get(out, nullptr); }

int MessageQueue::Count() {
  try {
    Lock hold(*this);
    return CountLocked();
  } catch (const Exception&) {
    return 0;
  }
}

void MessageQueue::PutOrThrow(const KpxMessage& record, DWORD tag) {
  if (!Put(record, tag)) throw QueueException();
}

void MessageQueue::PutOrThrow(const KpxMessage& record) { PutOrThrow(record, 0); }

void MessageQueue::GetOrThrow(KpxMessage& out) {
  if (!Get(out)) throw QueueException();
}

DWORD MessageQueue::NewTag() {
  Lock hold(*this);
  Ring();
  DWORD& next = Tags()[-1];
  if (++next == 0) next = 1;
  return next;
}

WaitableQueue::WaitableQueue(const char* name, int capacity)
    : mutex_name_(std::string(name) + "_MUTEX"),
      event_((std::string(name) + "_EVENT").c_str(), TRUE, TRUE, sec_.GetAttributes()),
      queue_(name, capacity, mutex_name_.c_str()) {}

BOOL WaitableQueue::PutAndSignal(const KpxMessage& record) {
  if (!queue_.Put(record)) return FALSE;
  event_.Set();
  return TRUE;
}

void WaitableQueue::BlockingGet(KpxMessage& out) {
  for (;;) {
    if (queue_.Get(out)) return;
    // Reset, then look once more: a record put in between has set the event again or is seen now.
    event_.Reset();
    if (queue_.Get(out)) return;
    event_.Wait(plat::INFINITE);
  }
}

BOOL WaitableQueue::Get(KpxMessage& out) { return queue_.Get(out); }

int WaitableQueue::Count() { return queue_.Count(); }
