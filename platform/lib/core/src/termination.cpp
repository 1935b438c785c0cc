#include "plat/termination.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plat::termination {

namespace {

// The handler reads only these lock-free atomics, so it is async-signal-safe and never sees a
// half-made subscription: `signals` is published last and withdrawn first.
struct Slot {
  std::atomic<int> fd{-1};
  std::atomic<char> byte{0};
  std::atomic<unsigned> signals{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kSlots = 16;
Slot g_slots[kSlots];
std::atomic<int> g_in_handler{0};

struct Handled {
  int number;
  unsigned bit;
  int listeners = 0;                      // under g_mutex
  struct sigaction before {};             // under g_mutex
  std::atomic<bool> before_default{true};  // read by the handler
};
Handled g_handled[] = {{SIGTERM, kTerminate}, {SIGINT, kInterrupt}};
std::mutex g_mutex;  // subscribe and unsubscribe

extern "C" void on_signal(int signal_number) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  const unsigned which = signal_number == SIGTERM ? kTerminate : kInterrupt;
  bool heard = false;
  for (auto& slot : g_slots) {
    if ((slot.signals.load() & which) == 0) continue;
    const int fd = slot.fd.load();
    if (fd < 0) continue;
    const char byte = slot.byte.load();
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
    heard = true;
  }
  g_in_handler.fetch_sub(1);
  // The last listener is leaving (its disposition comes back in a moment): a signal that would
  // have ended the process still does.
  for (auto& h : g_handled)
    if (!heard && h.number == signal_number && h.before_default.load()) {
      ::signal(signal_number, SIG_DFL);
      ::raise(signal_number);
    }
  errno = saved;
}

void listen(Handled& h) {
  if (h.listeners++ != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(h.number, nullptr, &h.before);
  h.before_default.store((h.before.sa_flags & SA_SIGINFO) == 0 && h.before.sa_handler == SIG_DFL);
  sigaction(h.number, &action, nullptr);
}

void stop_listening(Handled& h) {
  if (--h.listeners == 0) sigaction(h.number, &h.before, nullptr);
}

}  // namespace

int subscribe(int fd, char byte, unsigned signals) {
  signals &= kTerminate | kInterrupt;
  if (fd < 0 || signals == 0) return -1;
  std::lock_guard lock(g_mutex);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.signals.load() != 0) continue;
    slot.byte.store(byte);
    slot.fd.store(fd);
    slot.signals.store(signals);
    for (auto& h : g_handled)
      if (signals & h.bit) listen(h);
    return i;
  }
  return -1;
}

void unsubscribe(int token) {
  if (token < 0 || token >= kSlots) return;
  std::lock_guard lock(g_mutex);
  Slot& slot = g_slots[token];
  const unsigned signals = slot.signals.exchange(0);
  if (signals == 0) return;
  slot.fd.store(-1);
  // A handler that read the descriptor before it was withdrawn finishes its write first.
  while (g_in_handler.load() != 0) sched_yield();
  for (auto& h : g_handled)
    if (signals & h.bit) stop_listening(h);
}

}  // namespace plat::termination
