// WaitForSingleObject and WaitForMultipleObjects over every waitable object of the layer, on the
// injectable clock, and at the same time the blocking point where a terminated thread ends.
#include <algorithm>
#include <vector>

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

constexpr DWORD kMaximumWaitObjects = 64;
constexpr DWORD kNotYet = WAIT_TIMEOUT;

class WaitSet {
 public:
  WaitSet(std::vector<std::shared_ptr<Waitable>> objects, bool all) : objects_(std::move(objects)) {
    for (auto& object : objects_) marks_.push_back(object->enter_wait(all));
  }
  ~WaitSet() {
    for (std::size_t i = 0; i < objects_.size(); ++i) objects_[i]->leave_wait(marks_[i]);
  }
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  std::size_t size() const { return objects_.size(); }
  bool needs_polling() const {
    return std::any_of(objects_.begin(), objects_.end(), [](auto& o) { return o->needs_polling(); });
  }

  DWORD take_any() {
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      Take taken = objects_[i]->try_take(marks_[i]);
      if (taken == Take::acquired) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      if (taken == Take::abandoned) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    }
    return kNotYet;
  }

  // All or nothing: look first, so that nothing is taken and given back while some object is
  // plainly not signalled; give back only after losing a race.
  DWORD take_all() {
    for (std::size_t i = 0; i < objects_.size(); ++i)
      if (!objects_[i]->ready(marks_[i])) return kNotYet;
    std::size_t taken = 0;
    std::size_t abandoned = objects_.size();
    for (; taken < objects_.size(); ++taken) {
      Take t = objects_[taken]->try_take(marks_[taken]);
      if (t == Take::none) break;
      if (t == Take::abandoned && abandoned == objects_.size()) abandoned = taken;
    }
    if (taken == objects_.size())
      return abandoned == objects_.size() ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned);
    while (taken > 0) objects_[--taken]->give_back();
    return kNotYet;
  }

  void snapshot(std::vector<WaitWord>& words, ThreadControl* self) const {
    words.clear();
    for (auto& object : objects_) words.push_back({object->wake_word(), object->wake_word()->load(std::memory_order_acquire)});
    if (self) words.push_back({&self->alert, self->alert.load(std::memory_order_acquire)});
  }

 private:
  std::vector<std::shared_ptr<Waitable>> objects_;
  std::vector<std::uint32_t> marks_;
};

DWORD wait_loop(WaitSet& set, bool all, steady::time_point deadline) {
  ThreadControl* self = current_thread_control();
  bool poll = set.needs_polling();
  std::vector<WaitWord> words;
  words.reserve(set.size() + 1);
  for (;;) {
    threads::check_termination();
    set.snapshot(words, self);  // before looking, so no change after the look is missed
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
  sync::WaitSet set({std::move(waitable)}, false);
  return sync::wait_loop(set, false, deadline);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > sync::kMaximumWaitObjects || objects == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<sync::Waitable>> list;
  for (DWORD i = 0; i < count; ++i) {
    auto waitable = handle_get<sync::Waitable>(objects[i]);
    if (!waitable) return WAIT_FAILED;  // 6
    if (wait_all && std::find(list.begin(), list.end(), waitable) != list.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // one object twice cannot be taken "all at once"
      return WAIT_FAILED;
    }
    list.push_back(std::move(waitable));
  }
  auto deadline = clock::deadline(milliseconds);
  sync::WaitSet set(std::move(list), wait_all != FALSE);
  return sync::wait_loop(set, wait_all != FALSE, deadline);
}

}  // namespace plat
