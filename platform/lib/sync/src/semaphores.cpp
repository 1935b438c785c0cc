// Semaphores: a count taken with a compare-and-swap, never above its maximum.
#include <mutex>
#include <new>

#include "named.h"
#include "objects.h"
#include "plat/sync.h"

namespace plat {
namespace sync {

// Keeps a semaphore's count in atomic state that waits and releases change without a lock. A take
// lowers a positive count by compare-and-swap, retrying with the reloaded value when another
// thread gets in first. A release raises the count, then advances seq, the word waiters sleep on,
// and wakes them. Waits are bracketed by enter_wait and leave_wait, whose waiter counts let a
// release skip the wake or choose its breadth. Creation places this state in a private holder, or
// goes through the named-object code when a name is given.
Take SemaphoreObject::try_take(std::uint32_t) {
  auto& count = state()->count;
  std::int32_t now = count.load(std::memory_order_acquire);
  while (now > 0) {
    if (count.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) return Take::acquired;
  }
  return Take::none;
}

std::uint32_t SemaphoreObject::enter_wait(bool wait_all) {
  // Counted before the wait reads the wake word (seq_cst, as in announce_release): a release
  // that sees no waiter comes before this wait's look, which then finds the count.
  state()->waiters.fetch_add(1, std::memory_order_seq_cst);
  // Wait-all waiters are counted separately because they change how a release wakes. The returned
  // mark tells leave_wait to undo this.
  if (wait_all) state()->all_waiters.fetch_add(1, std::memory_order_acq_rel);
  return wait_all ? 1 : 0;
}

void SemaphoreObject::leave_wait(std::uint32_t mark) {
  if (mark == 1) state()->all_waiters.fetch_sub(1, std::memory_order_acq_rel);
  state()->waiters.fetch_sub(1, std::memory_order_seq_cst);
  // This waiter may have been woken for a count it did not take: it goes to another one.
  if (state()->count.load(std::memory_order_seq_cst) > 0 && state()->waiters.load(std::memory_order_seq_cst) != 0)
    wake_some(&state()->seq, 1, holder_.scope());
}

// Call it after raising the count, so that a woken thread finds it. Advancing seq also stops a
// waiter that read the old value from going to sleep on it.
void SemaphoreObject::announce_release(std::int32_t released) {
  SemaphoreState* s = state();
  s->seq.fetch_add(1, std::memory_order_seq_cst);
  if (s->waiters.load(std::memory_order_seq_cst) == 0) return;  // nobody to wake
  // A wait-all thread may wake and take nothing because another of its objects is not ready.
  // Waking only as many as were released could spend the wake on it, so everybody looks again.
  if (s->all_waiters.load(std::memory_order_acquire) > 0) wake_all(&s->seq, holder_.scope());
  else wake_some(&s->seq, static_cast<std::uint32_t>(released), holder_.scope());
}

// Undoes a take when a wait-all loses a race on a later object. It announces like a release, since
// another waiter may have seen the lowered count and gone to sleep.
void SemaphoreObject::give_back() {
  state()->count.fetch_add(1, std::memory_order_acq_rel);
  announce_release(1);
}

namespace {

bool valid_counts(LONG initial, LONG maximum) { return maximum > 0 && initial >= 0 && initial <= maximum; }

}  // namespace
}  // namespace sync

namespace {
std::mutex g_failures_mutex;
int g_failures = 0;
DWORD g_failure_error = 0;

// Uses up one planned failure per call and sets its error. CreateSemaphore asks before checking
// its arguments.
bool injected_failure() {
  std::lock_guard lock(g_failures_mutex);
  if (g_failures <= 0) return false;
  --g_failures;
  SetLastError(g_failure_error);
  return true;
}
}  // namespace

// Replaces an earlier plan instead of adding to it; a count of 0 turns it off.
void semaphores::inject_creation_failures(int count, DWORD error) {
  std::lock_guard lock(g_failures_mutex);
  g_failures = count;
  g_failure_error = error;
}

HANDLE CreateSemaphore(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, const char* name) {
  if (injected_failure()) return nullptr;
  if (!sync::valid_counts(initial, maximum)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Constructs the state in memory supplied by the caller, for both unnamed and named semaphores.
  // It captures the arguments by reference, so it must not be kept beyond this call.
  auto init = [&](void* state) {
    auto* s = new (state) sync::SemaphoreState;
    s->count.store(initial);
    s->maximum = maximum;
  };
  if (name == nullptr || *name == '\0') {
    sync::StateHolder<sync::SemaphoreState> holder;
    init(holder.get());
    HANDLE h = handle_insert(std::make_shared<sync::SemaphoreObject>(std::move(holder)));
    // Clears an old error, so a caller that checks for an already existing object is not misled.
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  sync::NamedRequest request{name, sync::Kind::semaphore, true, 0, init,
                             sync::object_in_segment<sync::SemaphoreObject, sync::SemaphoreState>};
  return sync::open_named(request);
}

HANDLE OpenSemaphore(DWORD, BOOL, const char* name) {
  return sync::open_existing(name, sync::Kind::semaphore,
                             sync::object_in_segment<sync::SemaphoreObject, sync::SemaphoreState>);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  auto object = handle_get<sync::SemaphoreObject>(semaphore);
  if (!object) return FALSE;
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* s = object->state();
  std::int32_t now = s->count.load(std::memory_order_acquire);
  do {
    // Added in 64 bits, as 1 + 2147483647 would overflow 32. With a maximum of 5 and a count of 4,
    // releasing 2 is refused whole. A failed swap reloads now, so the limit is checked again.
    if (static_cast<std::int64_t>(now) + count > s->maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);  // nothing is added
      return FALSE;
    }
  } while (!s->count.compare_exchange_weak(now, now + count, std::memory_order_acq_rel));
  // The count just before this release; left untouched on failure.
  if (previous) *previous = now;
  object->announce_release(count);
  return TRUE;
}

}  // namespace plat
