// Events: a signalled word consumed with a compare-and-swap (auto reset) or left set (manual
// reset). There is no lock inside, so a process that dies in the middle of a wait cannot wedge
// the event for others.
#include <new>

#include "named.h"
#include "objects.h"
#include "plat/sync.h"

namespace plat {
namespace sync {

std::uint32_t EventObject::enter_wait(bool) {
  // Counted before the wait reads the wake word (seq_cst, as in set()): a set that sees no
  // waiter comes before this wait's look, which then finds the event set.
  state()->waiters.fetch_add(1, std::memory_order_seq_cst);
  return state()->pulses.load(std::memory_order_acquire);
}

void EventObject::leave_wait(std::uint32_t) { state()->waiters.fetch_sub(1, std::memory_order_acq_rel); }

Take EventObject::try_take(std::uint32_t mark) {
  EventState* s = state();
  if (s->manual) {
    bool seen = s->signalled.load(std::memory_order_acquire) != 0 ||
                s->pulses.load(std::memory_order_acquire) != mark;
    return seen ? Take::acquired : Take::none;
  }
  std::uint32_t expected = 1;
  return s->signalled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel) ? Take::acquired
                                                                                      : Take::none;
}

bool EventObject::ready(std::uint32_t mark) const {
  const EventState* s = state();
  return s->signalled.load(std::memory_order_acquire) != 0 ||
         (s->manual && s->pulses.load(std::memory_order_acquire) != mark);
}

void EventObject::give_back() {
  if (!state()->manual) set();
}

void EventObject::set() {
  EventState* s = state();
  s->signalled.store(1, std::memory_order_seq_cst);
  // Every sleeper wakes and looks again; the compare-and-swap lets exactly one of them consume
  // an auto-reset signal, wherever its process is. Without waiters there is nobody to wake.
  s->seq.fetch_add(1, std::memory_order_seq_cst);
  if (s->waiters.load(std::memory_order_seq_cst) != 0) wake_all(&s->seq, holder_.scope());
}

void EventObject::reset() { state()->signalled.store(0, std::memory_order_release); }

void EventObject::pulse() {
  EventState* s = state();
  if (s->manual) {
    // Releases the waits that are under way now; the event itself stays reset.
    s->pulses.fetch_add(1, std::memory_order_acq_rel);
    s->signalled.store(0, std::memory_order_release);
    announce(&s->seq, holder_.scope());
  } else if (s->waiters.load(std::memory_order_acquire) > 0) {
    set();  // one of the present waiters consumes it
  }
}

namespace {

template <class Fn>
BOOL with_event(HANDLE handle, Fn fn) {
  auto event = handle_get<EventObject>(handle);
  if (!event) return FALSE;  // 6, harmlessly
  fn(*event);
  return TRUE;
}

}  // namespace
}  // namespace sync

HANDLE CreateEvent(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, const char* name) {
  auto init = [&](void* state) {
    auto* s = new (state) sync::EventState;
    s->manual = manual_reset ? 1 : 0;
    s->signalled.store(initial_state ? 1 : 0);
  };
  if (name == nullptr || *name == '\0') {
    sync::StateHolder<sync::EventState> holder;
    init(holder.get());
    HANDLE h = handle_insert(std::make_shared<sync::EventObject>(std::move(holder)));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  sync::NamedRequest request{name, sync::Kind::event, true, 0, init,
                             sync::object_in_segment<sync::EventObject, sync::EventState>};
  return sync::open_named(request);
}

HANDLE OpenEvent(DWORD, BOOL, const char* name) {
  return sync::open_existing(name, sync::Kind::event, sync::object_in_segment<sync::EventObject, sync::EventState>);
}

BOOL SetEvent(HANDLE event) { return sync::with_event(event, [](sync::EventObject& e) { e.set(); }); }
BOOL ResetEvent(HANDLE event) { return sync::with_event(event, [](sync::EventObject& e) { e.reset(); }); }
BOOL PulseEvent(HANDLE event) { return sync::with_event(event, [](sync::EventObject& e) { e.pulse(); }); }

}  // namespace plat
