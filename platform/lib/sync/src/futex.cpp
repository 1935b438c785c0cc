/*
 * Puts threads to sleep on 32-bit words and wakes them again through raw futex system calls. A
 * wait on one word uses the classic call, a wait on several uses the vectored call, and where that
 * can't serve, the thread naps briefly on the first word. Results of the waits are dropped, so a
 * wake, a timeout and a signal look the same to the caller.
 */
#include "futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat::sync {

namespace {

using steady = std::chrono::steady_clock;

// libstdc++'s steady_clock is CLOCK_MONOTONIC, so its time points convert directly.
timespec to_timespec(steady::time_point when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The nanosecond field must stay below one second, so only the remainder goes there: 2.5 s
  // becomes 2 and 500000000.
  auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>(nsecs.count())};
}

std::uint32_t* address_of(const Word* word) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(word));
}

int private_flag(Scope scope) { return scope == Scope::process ? FUTEX_PRIVATE_FLAG : 0; }

// The bitset form reads `until` as an absolute CLOCK_MONOTONIC time, where plain FUTEX_WAIT would
// take it as a duration; null means no limit.
void wait_one(const WaitWord& w, const timespec* until) {
  ::syscall(SYS_futex, address_of(w.word), FUTEX_WAIT_BITSET | private_flag(w.scope), w.expected, until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

#ifdef SYS_futex_waitv
std::atomic<bool> waitv_missing{false};
#endif

}  // namespace

void wait_any(std::span<const WaitWord> words, steady::time_point deadline) {
  if (words.empty()) return;
  timespec until{};
  const timespec* until_ptr = nullptr;
  if (deadline != steady::time_point::max()) {
    until = to_timespec(deadline);
    until_ptr = &until;
  }
  if (words.size() == 1) {
    wait_one(words[0], until_ptr);
    return;
  }
#ifdef SYS_futex_waitv
  if (!waitv_missing.load(std::memory_order_relaxed) && words.size() <= FUTEX_WAITV_MAX) {
    // Zeroed because the kernel refuses entries whose reserved field is not 0.
    futex_waitv vector[FUTEX_WAITV_MAX] = {};
    for (std::size_t i = 0; i < words.size(); ++i) {
      vector[i].val = words[i].expected;
      vector[i].uaddr = reinterpret_cast<std::uintptr_t>(address_of(words[i].word));
      vector[i].flags = FUTEX_32 | static_cast<unsigned>(private_flag(words[i].scope));
    }
    long rc = ::syscall(SYS_futex_waitv, vector, static_cast<unsigned>(words.size()), 0u, until_ptr,
                        CLOCK_MONOTONIC);
    if (rc >= 0 || errno != ENOSYS) return;
    waitv_missing.store(true, std::memory_order_relaxed);
  }
#endif
  // Kernels without vectored waits: sleep on the first word in short slices, so a change of
  // any other word is seen within a few milliseconds.
  auto slice = steady::now() + std::chrono::milliseconds(2);
  // With a deadline 1 ms away the nap lasts 1 ms, not 2.
  timespec slice_until = to_timespec(std::min(slice, deadline));
  wait_one(words[0], &slice_until);
}

void wake_all(Word* word, Scope scope) {
  ::syscall(SYS_futex, address_of(word), FUTEX_WAKE | private_flag(scope), INT_MAX, nullptr, nullptr, 0);
}

void wake_some(Word* word, std::uint32_t count, Scope scope) {
  // The kernel takes a signed count, so 3000000000 is cut to INT_MAX instead of turning negative.
  int most = count > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  ::syscall(SYS_futex, address_of(word), FUTEX_WAKE | private_flag(scope), most, nullptr, nullptr, 0);
}

}  // namespace plat::sync
