/*
 * Implements thread message queues and registered message ids. Each thread owns its queue through
 * a thread-local owner and also publishes it in a process-wide map, where posters find it by
 * thread id. A post copies the shared pointer, appends under the queue's own lock and then sets an
 * event; the reader takes from the front and sleeps on that event only when the queue is empty.
 * The map lock and a queue lock are never held together. The process-wide tables are allocated
 * once and not freed, so they remain usable while threads are ending.
 */
#include "plat/thread_messages.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plat/clock.h"
#include "plat/sync.h"

namespace plat {

namespace {

// Held jointly by the owning thread, the map and any post in progress; the last one to let go
// closes the event.
struct Queue {
  std::mutex mutex;
  std::deque<MSG> messages;
  HANDLE arrived = nullptr;  // auto-reset: set by each post, so a waiter wakes for every message
  ~Queue() {
    if (arrived) CloseHandle(arrived);
  }
};

struct Queues {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> by_thread;
};

Queues& queues() {
  static Queues* q = new Queues;  // outlives every thread's exit hook
  return *q;
}

struct Injected {
  std::mutex mutex;
  int count = 0;
  DWORD error = 0;
  // Whether this call is one of the failures a test asked for (and its error).
  bool take(DWORD* error_out) {
    std::lock_guard lock(mutex);
    if (count <= 0) return false;
    --count;
    *error_out = error;
    return true;
  }
  // Replaces what is left of an earlier request; a count of 0 turns the failures off.
  void set(int n, DWORD e) {
    std::lock_guard lock(mutex);
    count = n;
    error = e;
  }
};

Injected& post_failures() {
  static Injected* i = new Injected;
  return *i;
}
Injected& register_failures() {
  static Injected* i = new Injected;
  return *i;
}

// Removes the thread's queue when the thread ends, so a later thread with the same id starts
// without one.
struct QueueOwner {
  DWORD thread_id = 0;
  std::shared_ptr<Queue> queue;
  ~QueueOwner() {
    if (!queue) return;
    auto& q = queues();
    std::lock_guard lock(q.mutex);
    auto it = q.by_thread.find(thread_id);
    // The id may already belong to a newer thread, so the entry is erased only if it still holds
    // this very queue.
    if (it != q.by_thread.end() && it->second == queue) q.by_thread.erase(it);
  }
};

thread_local QueueOwner t_owner;

// The calling thread's queue, made on first use; nullptr with 8 when its event cannot be made.
Queue* own_queue() {
  // Only the calling thread touches t_owner, so no lock is needed here.
  if (t_owner.queue) return t_owner.queue.get();
  auto queue = std::make_shared<Queue>();
  queue->arrived = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (queue->arrived == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  t_owner.thread_id = GetCurrentThreadId();
  t_owner.queue = queue;
  auto& q = queues();
  std::lock_guard lock(q.mutex);
  // Assignment, not insertion, so an entry still held by an ended thread with the same id is
  // replaced.
  q.by_thread[t_owner.thread_id] = queue;
  return queue.get();
}

bool filters_supported(HWND window, UINT filter_min, UINT filter_max) {
  if (window == nullptr && filter_min == 0 && filter_max == 0) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// Takes (or looks at) the front message; false when the queue is empty.
bool front(Queue& queue, MSG* message, bool remove) {
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) return false;
  // A null message is accepted here, which lets PeekMessage test for a message without copying it.
  if (message) *message = queue.messages.front();
  if (remove) queue.messages.pop_front();
  return true;
}

}  // namespace

UINT RegisterWindowMessage(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD error = 0;
  // Injected failures are used up before the name is looked up, so even a name already registered
  // fails.
  if (register_failures().take(&error)) {
    SetLastError(error);
    return 0;
  }
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  static std::mutex mutex;
  static auto* ids = new std::map<std::string, UINT>;
  std::lock_guard lock(mutex);
  auto it = ids->find(key);
  if (it != ids->end()) return it->second;
  // Ids are handed out in order and names are never removed, so the map's size gives the next one:
  // 0xC000, then 0xC001. After 16384 names the result would be 0x10000, which is refused.
  UINT id = 0xC000 + static_cast<UINT>(ids->size());
  if (id > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  ids->emplace(key, id);
  return id;
}

BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD error = 0;
  if (post_failures().take(&error)) {
    SetLastError(error);
    return FALSE;
  }
  // This copy keeps the queue and its event alive if the thread ends after the map lock is
  // released; the message is then simply dropped with the queue.
  std::shared_ptr<Queue> queue;
  {
    auto& q = queues();
    std::lock_guard lock(q.mutex);
    auto it = q.by_thread.find(thread_id);
    if (it != q.by_thread.end()) queue = it->second;
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (queue->messages.size() >= thread_messages::kQueueLimit) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    queue->messages.push_back(MSG{nullptr, message, wparam, lparam, GetTickCount()});
  }
  // Set after the message is in the queue; the other way round, a waiter could wake, find nothing
  // and go back to sleep. The queue lock is already free, so the woken thread need not wait for
  // it.
  SetEvent(queue->arrived);
  return TRUE;
}

// The error result -1 is non-zero, so a caller that tests only for zero takes it for a message.
BOOL GetMessage(MSG* message, HWND window, UINT filter_min, UINT filter_max) {
  if (message == nullptr || !filters_supported(window, filter_min, filter_max)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Queue* queue = own_queue();
  if (queue == nullptr) return -1;
  // The queue is checked before each wait because the event remembers one signal, not a count.
  // After three posts, three calls take their messages without waiting; a fourth may wake at once
  // on the leftover signal, finds the queue empty and waits again.
  while (!front(*queue, message, true)) {
    if (WaitForSingleObject(queue->arrived, INFINITE) == WAIT_FAILED) return -1;
  }
  return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* message, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  if (!filters_supported(window, filter_min, filter_max)) return FALSE;
  // Even a peek that finds nothing creates the queue, so a thread can call this first to make
  // itself reachable for posts.
  Queue* queue = own_queue();
  if (queue == nullptr) return FALSE;
  return front(*queue, message, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

namespace thread_messages {
void inject_post_failures(int count, DWORD error) { post_failures().set(count, error); }
void inject_register_failures(int count, DWORD error) { register_failures().set(count, error); }
}  // namespace thread_messages

}  // namespace plat
