// Futex words: the one primitive every waitable object of the layer is built on. Words may sit
// in process-private or in shared memory, so every operation uses the shared (non-private) form.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace plat::sync {

using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == 4 && Word::is_always_lock_free, "futex words must be plain 32-bit words");

struct WaitWord {
  const Word* word;
  std::uint32_t expected;  // sleep only while the word still holds this value
};

// Sleeps until one of the words changes from its expected value (or is woken), a signal
// arrives, or `deadline` passes (time_point::max() = no deadline). Returns at once when a word
// already differs. Callers re-check their condition afterwards: a return says nothing certain.
void wait_any(std::span<const WaitWord> words, std::chrono::steady_clock::time_point deadline);

// Wakes every sleeper on the word.
void wake_all(Word* word);
// Wakes at most `count` sleepers on the word.
void wake_some(Word* word, std::uint32_t count);

// Adds one to the word and wakes every sleeper: the announcement that an object's state changed.
inline void announce(Word* word) {
  word->fetch_add(1, std::memory_order_acq_rel);
  wake_all(word);
}

// The same for a change that at most `count` sleepers can make use of.
inline void announce_to(Word* word, std::uint32_t count) {
  word->fetch_add(1, std::memory_order_acq_rel);
  wake_some(word, count);
}

}  // namespace plat::sync
