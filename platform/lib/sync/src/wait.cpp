// WaitForSingleObject and WaitForMultipleObjects over every waitable object of the layer, on the
// injectable clock, and at the same time the blocking point where a terminated thread ends.
#include <algorithm>
#include <array>
#include <span>

#include "objects.h"
#include "plat/clock.h"
#include "plat/sync.h"

namespace plat {
namespace sync {
namespace {

using steady = std::chrono::steady_clock;

// How often a wait that includes a mutex looks again, for owners that died (their death
// changes no wake word).
constexpr auto kPollSlice = std::chrono::milliseconds(10);
// How often a thread of the layer blocked on a mutex looks for a termination request.
constexpr auto kTerminationSlice = std::chrono::milliseconds(50);

constexpr std::size_t kMaximumWaitObjects = 64;
constexpr DWORD kNotYet = WAIT_TIMEOUT;

// The objects of one wait, their marks and their wake words, all in place: a wait allocates
// nothing. The caller keeps the objects alive.
class WaitSet {
 public:
  WaitSet(std::span<const std::shared_ptr<Waitable>> objects, bool all) : count_(objects.size()) {
    for (std::size_t i = 0; i < count_; ++i) {
      objects_[i] = objects[i].get();
      marks_[i] = objects_[i]->enter_wait(all);
    }
  }
  ~WaitSet() {
    for (std::size_t i = 0; i < count_; ++i) objects_[i]->leave_wait(marks_[i]);
  }
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  bool needs_polling() const {
    return std::any_of(objects_.begin(), objects_.begin() + count_, [](auto* o) { return o->needs_polling(); });
  }

  DWORD take_any() {
    for (std::size_t i = 0; i < count_; ++i) {
      Take taken = objects_[i]->try_take(marks_[i]);
      if (taken == Take::acquired) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      if (taken == Take::abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    }
    return kNotYet;
  }

  // All or nothing: look first, so that nothing is taken and given back while some object is
  // plainly not signalled; give back only after losing a race.
  DWORD take_all() {
    for (std::size_t i = 0; i < count_; ++i)
      if (!objects_[i]->ready(marks_[i])) return kNotYet;
    std::size_t taken = 0;
    std::size_t abandoned = count_;
    for (; taken < count_; ++taken) {
      Take t = objects_[taken]->try_take(marks_[taken]);
      if (t == Take::none) break;
      if (t == Take::abandoned && abandoned == count_) abandoned = taken;
    }
    if (taken == count_)
      return abandoned == count_ ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned);
    while (taken > 0) objects_[--taken]->give_back();
    return kNotYet;
  }

  // The wake words as they are now (and the thread's own alert word): the words slept on.
  std::span<const WaitWord> snapshot(ThreadControl* self) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Word* word = objects_[i]->wake_word();
      words_[n++] = {word, word->load(std::memory_order_seq_cst), objects_[i]->wake_scope()};
    }
    if (self) words_[n++] = {&self->alert, self->alert.load(std::memory_order_acquire), Scope::process};
    return {words_.data(), n};
  }

 private:
  std::size_t count_;
  std::array<Waitable*, kMaximumWaitObjects> objects_;  // the first count_ are used
  std::array<std::uint32_t, kMaximumWaitObjects> marks_;
  std::array<WaitWord, kMaximumWaitObjects + 1> words_;
};

DWORD wait_loop(WaitSet& set, bool all, steady::time_point deadline) {
  ThreadControl* self = current_thread_control();
  bool poll = set.needs_polling();
  for (;;) {
    threads::check_termination();
    auto words = set.snapshot(self);  // before looking, so no change after the look is missed
    DWORD result = all ? set.take_all() : set.take_any();
    if (result != kNotYet) return result;
    auto now = steady::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    wait_any(words, poll ? std::min(deadline, now + kPollSlice) : deadline);
  }
}

DWORD wait_mutex(MutexObject& mutex, steady::time_point deadline) {
  ThreadControl* self = current_thread_control();
  for (;;) {
    threads::check_termination();
    auto until = self ? std::min(deadline, steady::now() + kTerminationSlice) : deadline;
    bool timed_out = false;
    Take taken = mutex.lock_until(until, &timed_out);
    if (taken == Take::acquired) return WAIT_OBJECT_0;
    if (taken == Take::abandoned) return WAIT_ABANDONED_0;
    if (!timed_out) return WAIT_FAILED;
    if (steady::now() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace
}  // namespace sync

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  auto waitable = handle_get<sync::Waitable>(object);
  if (!waitable) return WAIT_FAILED;  // 6
  auto deadline = clock::deadline(milliseconds);
  if (auto* mutex = dynamic_cast<sync::MutexObject*>(waitable.get())) return sync::wait_mutex(*mutex, deadline);
  sync::WaitSet set({&waitable, 1}, false);
  return sync::wait_loop(set, false, deadline);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > sync::kMaximumWaitObjects || objects == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::array<std::shared_ptr<sync::Waitable>, sync::kMaximumWaitObjects> list;
  for (DWORD i = 0; i < count; ++i) {
    auto waitable = handle_get<sync::Waitable>(objects[i]);
    if (!waitable) return WAIT_FAILED;  // 6
    if (wait_all && std::find(list.begin(), list.begin() + i, waitable) != list.begin() + i) {
      SetLastError(ERROR_INVALID_PARAMETER);  // one object twice cannot be taken "all at once"
      return WAIT_FAILED;
    }
    list[i] = std::move(waitable);
  }
  auto deadline = clock::deadline(milliseconds);
  sync::WaitSet set({list.data(), count}, wait_all != FALSE);
  return sync::wait_loop(set, wait_all != FALSE, deadline);
}

}  // namespace plat
