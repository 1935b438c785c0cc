// Futex words: the one primitive every waitable object of the layer is built on. Words in process
// memory use the kernel's private futexes (no look-up of the page's owner); words in a named
// object's shared file use the shared form. A word is always woken in the form it is waited in.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace plat::sync {

using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == 4 && Word::is_always_lock_free, "futex words must be plain 32-bit words");

enum class Scope { process, shared };

struct WaitWord {
  const Word* word;
  std::uint32_t expected;  // sleep only while the word still holds this value
  Scope scope;
};

// Sleeps until one of the words changes from its expected value (or is woken), a signal
// arrives, or `deadline` passes (time_point::max() = no deadline). Returns at once when a word
// already differs. Callers re-check their condition afterwards: a return says nothing certain.
void wait_any(std::span<const WaitWord> words, std::chrono::steady_clock::time_point deadline);

// Wakes every sleeper on the word.
void wake_all(Word* word, Scope scope);
// Wakes at most `count` sleepers on the word.
void wake_some(Word* word, std::uint32_t count, Scope scope);

// Adds one to the word and wakes every sleeper: the announcement that an object's state changed.
inline void announce(Word* word, Scope scope) {
  word->fetch_add(1, std::memory_order_seq_cst);
  wake_all(word, scope);
}

// The same for a change that at most `count` sleepers can make use of.
inline void announce_to(Word* word, std::uint32_t count, Scope scope) {
  word->fetch_add(1, std::memory_order_seq_cst);
  wake_some(word, count, scope);
}

}  // namespace plat::sync
