// Unnamed events, semaphores and mutexes, waits and threads inside one process.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/sync.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// A handle closed at the end of the scope.
struct Handle {
  // Owned by this struct: the destructor closes it, so nothing else may close the same handle.
  // Null stands for a failed creation and is skipped.
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  // Lets a Handle go straight into the API calls and into HANDLE arrays. What they receive is a
  // plain value that owns nothing, so the Handle has to outlive its use there.
  operator HANDLE() const { return h; }
};

// Runs `fn` on a layer thread and returns the thread's handle.
template <class Fn>
HANDLE start(Fn* fn, DWORD flags = 0, DWORD* id = nullptr) {
  // A lambda without captures converts to the plain function pointer that CreateThread takes, and
  // `fn` travels as its void* argument. Only the pointer is passed on, so the callable and
  // whatever it captures by reference must stay alive until the thread has finished with them.
  return CreateThread(nullptr, 0, [](void* p) -> DWORD { return (*static_cast<Fn*>(p))(); }, fn, flags, id);
}

// Polls `done` for at most 5 s.
template <class Pred>
void wait_until(Pred done) {
  // 500 rounds of 10 ms make the 5 s. Giving up is silent, so callers check the condition again
  // afterwards.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// Whether thread `tid` of this process sleeps in a wait of the layer (a futex call) now.
bool sleeps_in_wait(pid_t tid) {
  // The kernel puts the number of the system call a thread is blocked in first in this file. For a
  // running thread it writes the word "running" instead, so reading a number fails and the answer
  // is false, as it is for a thread that does not exist.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_futex_waitv
  // Older kernel headers do not define this call, hence the guard around the comparison.
  if (number == SYS_futex_waitv) return true;
#endif
  return number == SYS_futex;
}

// Signals `event` until every thread has ended (at most about 5 s).
bool release_all(HANDLE event, const HANDLE* threads, DWORD count) {
  // One signal is not enough for an auto-reset event, which lets a single waiter go each time:
  // three blocked threads need three signals. Each round signals once and then gives all the
  // threads 10 ms to end.
  for (int i = 0; i < 500; ++i) {
    SetEvent(event);
    if (WaitForMultipleObjects(count, threads, TRUE, 10) == WAIT_OBJECT_0) return true;
  }
  return false;
}

TEST(Events, SignalledStateByKind) {
  struct Case {
    BOOL manual;
    BOOL initial;
    DWORD first, second;  // two waits with time-out 0
  } cases[] = {
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},   // auto reset: one wait consumes the signal
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},   // manual reset: stays set
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Handle event(CreateEvent(nullptr, c.manual, c.initial, nullptr));
    ASSERT_NE(event.h, nullptr);
    // A successful creation of a new object also has to leave the last error at 0, because callers
    // tell a new object from an existing one by it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // signals do not accumulate
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // After two SetEvent calls an auto-reset event holds one signal, which the wait above took, so
    // this one times out. A manual-reset event is still set.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  }
}

TEST(Events, NullOrClosedHandleFailsWithSix) {
  // The value is kept after the close on purpose: a stale handle has to be recognised just like
  // null and INVALID_HANDLE_VALUE.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  for (HANDLE h : {static_cast<HANDLE>(nullptr), event, INVALID_HANDLE_VALUE}) {
    // Cleared first, so that an error left by the previous handle cannot satisfy the check after
    // SetEvent.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(Events, AutoResetReleasesOneWaiterPerSignalAndManualAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Handle event(CreateEvent(nullptr, manual, FALSE, nullptr));
    std::atomic<int> entered{0}, released{0};
    auto waiter = [&]() -> DWORD {
      // Counted before the wait, so `entered == 3` only says that the threads are about to block.
      // The 30 ms pause below gives them time to do so; a thread that is later still finds the
      // event set, unless another waiter has consumed the signal.
      ++entered;
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++released;
      return 0;
    };
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(start(&waiter));
    wait_until([&] { return entered == 3; });
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(SetEvent(event));
    if (manual) wait_until([&] { return released == 3; });
    // That no further thread is released cannot be polled for. This pause is the time in which a
    // wrong second release of the auto-reset event would show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(released.load(), manual ? 3 : 1);
    // With auto reset two threads are still blocked here. They use `waiter`, `event` and the
    // counters of this scope, so they must end before the scope does.
    EXPECT_TRUE(release_all(event, threads.data(), 3));
    for (HANDLE t : threads) CloseHandle(t);
  }
}

TEST(Events, PulseReleasesPresentWaitersAndLeavesTheEventReset) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Handle event(CreateEvent(nullptr, manual, FALSE, nullptr));
    ASSERT_TRUE(PulseEvent(event));  // nobody waits: nothing happens
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    std::atomic<int> entered{0}, released{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    auto waiter = [&]() -> DWORD {
      // The post-increment gives each thread its own slot. `entered` can reach 2 before both ids
      // are stored; the id is then still 0, which names no thread, and sleeps_in_wait answers
      // false until the store is done.
      tids[entered++] = static_cast<pid_t>(::syscall(SYS_gettid));
      if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) ++released;
      return 0;
    };
    HANDLE threads[2] = {start(&waiter), start(&waiter)};
    // A pulse releases only waits that are under way: both threads must sleep in theirs.
    wait_until([&] { return entered == 2 && sleeps_in_wait(tids[0]) && sleeps_in_wait(tids[1]); });
    // Checked again because wait_until may have run out of time, and a pulse sent too early would
    // be lost rather than remembered.
    EXPECT_TRUE(sleeps_in_wait(tids[0]) && sleeps_in_wait(tids[1]));
    ASSERT_TRUE(PulseEvent(event));
    if (manual) wait_until([&] { return released == 2; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(released.load(), manual ? 2 : 1);
    // No signal may be left over, even with auto reset, where one of the two threads is still
    // waiting.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(release_all(event, threads, 2));
    for (HANDLE t : threads) CloseHandle(t);
  }
}

TEST(Waits, TimeOutsRunOnTheScaledClock) {
  clock::set_scale(1000);  // 30 s of clock time pass in 30 ms
  Handle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_TIMEOUT);
  // The same handle twice is allowed when waiting for any one object; BadArgumentsFail shows that
  // it is refused when waiting for all.
  HANDLE list[] = {event, event};
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 30000), WAIT_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - began;
  // Put back before the checks, so that a failing one does not leave the fast clock to later
  // tests.
  clock::set_scale(1);
  // Each wait of 30000 ms takes 30 ms at scale 1000, so the two take about 60 ms of real time. The
  // lower bound leaves 5 ms for rounding; the upper one only shows that the scale was applied at
  // all.
  EXPECT_GE(took, 55ms);
  EXPECT_LT(took, 2s);
}

TEST(Waits, AnyGivesTheLowestSignalledIndex) {
  Handle a(CreateEvent(nullptr, TRUE, FALSE, nullptr)), b(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      c(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  HANDLE list[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_TIMEOUT);
  // Set in the order c, b, so that the result below can only come from the position in the list
  // and not from which event was signalled first.
  SetEvent(c);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);  // b was consumed
  // Another thread's signal ends a wait that is under way.
  ResetEvent(c);
  auto setter = [&]() -> DWORD {
    std::this_thread::sleep_for(30ms);
    SetEvent(a);
    return 0;
  };
  Handle t(start(&setter));
  // a is the only event set by then: b was consumed and c reset. Its index is 0, hence plain
  // WAIT_OBJECT_0.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 5000), WAIT_OBJECT_0);
}

TEST(Waits, AllTakesNothingUntilEverythingIsSignalled) {
  Handle a(CreateEvent(nullptr, FALSE, TRUE, nullptr)), b(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      s(CreateSemaphore(nullptr, 1, 1, nullptr));
  // a and s are available and only b is missing, with the missing one last: an implementation that
  // took the objects one by one would already have consumed two when it reached b.
  HANDLE list[] = {a, s, b};
  EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // still set: nothing was taken
  // The check above consumed the auto-reset signal, so a has to be set again for the complete
  // wait.
  SetEvent(a);
  auto setter = [&]() -> DWORD {
    std::this_thread::sleep_for(30ms);
    SetEvent(b);
    return 0;
  };
  Handle t(start(&setter));
  EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 5000), WAIT_OBJECT_0);
  for (HANDLE h : list) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // all consumed
}

TEST(Waits, BadArgumentsFail) {
  Handle a(CreateEvent(nullptr, TRUE, TRUE, nullptr));
  HANDLE twice[] = {a, a};
  // The limit is 64 handles. The list has only two entries, so a count of 65 must be refused
  // before the list is read. The event is signalled throughout, so a call that was wrongly
  // accepted would succeed at once instead of timing out.
  struct Case {
    DWORD count;
    const HANDLE* list;
    BOOL all;
    DWORD error;
  } cases[] = {{0, twice, FALSE, ERROR_INVALID_PARAMETER},
               {65, twice, FALSE, ERROR_INVALID_PARAMETER},
               {2, twice, TRUE, ERROR_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.list, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Semaphores, CountsTimedWaitsAndTheMaximum) {
  // At this scale the wait of 1000 ms below takes 10 ms of real time.
  clock::set_scale(100);
  Handle s(CreateSemaphore(nullptr, 2, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 1000), WAIT_TIMEOUT);
  LONG previous = -1;
  // The two waits took the count from 2 to 0, so releasing 3 fills it exactly to its maximum and
  // reports 0 as the previous count. One more would make 4 and is refused.
  ASSERT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  clock::set_scale(1);
  // An initial count above the maximum is refused, and no handle is returned.
  EXPECT_EQ(CreateSemaphore(nullptr, 4, 3, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A semaphore used as a lock by threads that take and give it back in a tight loop: a release
// that finds nobody waiting makes no wake-up call, and none that a waiter needs is ever left out
// (every bounded wait gets the count).
TEST(Semaphores, AsALockNoReleaseIsMissed) {
  Handle s(CreateSemaphore(nullptr, 1, 1, nullptr));
  constexpr int kThreads = 4, kRounds = 5000;
  // Deliberately a plain long and not an atomic: if two threads were ever inside together,
  // increments could get lost and the total would fall short.
  long inside = 0;  // guarded by the semaphore
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The bound turns a lost wake-up into a counted miss instead of a test that hangs. The
        // thread then leaves without releasing, since it never got the count.
        if (WaitForSingleObject(s, 10000) != WAIT_OBJECT_0) {
          ++missed;
          return;
        }
        ++inside;
        ReleaseSemaphore(s, 1, nullptr);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missed.load(), 0);
  // Four threads of 5000 rounds make 20000.
  EXPECT_EQ(inside, long{kThreads} * kRounds);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);  // the count is back
}

// A field of a thread's /proc status ("State", "voluntary_ctxt_switches"); "" once it has ended.
std::string task_field(pid_t tid, const std::string& field) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  // The field name must stand at the very start of the line: "voluntary_ctxt_switches" is also the
  // tail of "nonvoluntary_ctxt_switches". For "State:\tS (sleeping)" the result is "S (sleeping)".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "";
}

// Each sleeper that a release wakes needs the processor once more (a voluntary switch when it
// goes back to sleep): a release of one count must leave the other sleepers asleep.
TEST(Semaphores, AReleaseOfOneWakesOneWaiter) {
  constexpr int kWaiters = 8;
  Handle s(CreateSemaphore(nullptr, 0, kWaiters, nullptr));
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      // Stored before the wait; 0 means that the thread has not got this far, and the helpers
      // below treat it as not ready.
      tids[i] = ::gettid();
      if (WaitForSingleObject(s, 20000) == WAIT_OBJECT_0) ++done;
    });
  auto switches = [&] {
    std::vector<std::string> all;
    for (auto& tid : tids) all.push_back(tid ? task_field(tid, "voluntary_ctxt_switches") : "");
    return all;
  };
  auto all_asleep = [&] {
    for (auto& tid : tids)
      if (!tid || task_field(tid, "State").rfind("S", 0) != 0) return false;
    return true;
  };
  std::vector<std::string> before;
  // Settled means that two polls in a row, 10 ms apart, found all threads asleep with the same
  // switch counts. The first poll compares with an empty list and so never settles. `before` ends
  // up as the baseline for the comparison after the release.
  wait_until([&] {
    if (!all_asleep()) return false;
    auto now = switches();
    bool settled = now == before;
    before = now;
    return settled;
  });
  ASSERT_TRUE(all_asleep());

  ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  wait_until([&] { return done == 1; });
  ASSERT_EQ(done, 1);
  // Waits until a thread that was woken for nothing has gone back to sleep, which is when its
  // switch count goes up. The thread that got the count no longer reports "S" once it has ended,
  // so 7 of 8 remain.
  wait_until([&] {
    int asleep = 0;
    for (auto& tid : tids) asleep += task_field(tid, "State").rfind("S", 0) == 0;
    return asleep == kWaiters - 1;
  });
  auto after = switches();
  int woken = 0;
  // The thread that ended has an empty entry and is left out. For the others a changed count, say
  // from "2" to "3", means that the thread ran and slept again.
  for (int i = 0; i < kWaiters; ++i) woken += !after[i].empty() && after[i] != before[i];
  EXPECT_EQ(woken, 0) << "sleepers woken for a count they could not take";

  // The count is 0 again, so the remaining 7 fit under the maximum of 8. Each wait is bounded by
  // 20 s, so the joins return even if one of them is not served.
  ASSERT_TRUE(ReleaseSemaphore(s, kWaiters - 1, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done, kWaiters);
}

TEST(Threads, RunExitCodesAndHandleClosedAtOnce) {
  std::atomic<bool> ran{false};
  auto body = [&]() -> DWORD {
    ran = true;
    return 42;
  };
  DWORD id = 0;
  HANDLE thread = start(&body, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  // The exit code stays readable after the thread has ended, for as long as the handle is open.
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(ran);
  CloseHandle(thread);

  // A handle closed at once: the thread runs on, nobody joins it.
  std::atomic<bool> done{false};
  auto detached = [&]() -> DWORD {
    std::this_thread::sleep_for(20ms);
    done = true;
    return 0;
  };
  ASSERT_TRUE(CloseHandle(start(&detached)));
  // `detached` and `done` live on this stack and there is no handle left to wait on, so the flag
  // is the only sign that the thread is finished with them.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

TEST(Threads, SuspendedUntilResumed) {
  std::atomic<bool> ran{false};
  auto body = [&]() -> DWORD {
    ran = true;
    return 7;
  };
  Handle thread(start(&body, CREATE_SUSPENDED));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(ran);
  // ResumeThread returns the count from before the call: 1 goes to 0 and the thread starts. Once
  // the thread has ended there is nothing to resume, and the last check gets 0.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ResumeThread(thread), 0u);
}

TEST(Threads, SuspendCountsAndSuspensionAtTheNextWait) {
  Handle tick(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  auto body = [&]() -> DWORD {
    while (!stop) {
      // Nobody sets `tick`, so each round lasts about 5 ms and passes through a wait, the point at
      // which a suspension takes effect.
      WaitForSingleObject(tick, 5);
      ++rounds;
    }
    return 0;
  };
  Handle thread(start(&body, CREATE_SUSPENDED));
  // CREATE_SUSPENDED starts the count at 1. The two suspensions return 1 and 2 and leave 3; the
  // two resumes return 3 and 2 and leave 1, so the thread must still not have run.
  EXPECT_EQ(SuspendThread(thread), 1u);
  EXPECT_EQ(SuspendThread(thread), 2u);
  for (DWORD previous : {3u, 2u}) EXPECT_EQ(ResumeThread(thread), previous);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rounds.load(), 0);
  EXPECT_EQ(ResumeThread(thread), 1u);  // now it runs
  wait_until([&] { return rounds > 3; });
  EXPECT_GT(rounds.load(), 3);

  EXPECT_EQ(SuspendThread(thread), 0u);  // parks at its next wait
  // Lets the round in progress finish. In the 50 ms that follow, a thread that was not parked
  // would add about ten rounds.
  std::this_thread::sleep_for(30ms);
  int parked_at = rounds;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds.load(), parked_at);
  EXPECT_EQ(ResumeThread(thread), 1u);
  wait_until([&] { return rounds > parked_at + 3; });
  EXPECT_GT(rounds.load(), parked_at + 3);
  // Set only after the thread was resumed, since a parked thread could not see it.
  stop = true;
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

TEST(Threads, TerminatedWhileSuspendedEndsWithoutRunning) {
  std::atomic<bool> ran{false};
  auto body = [&]() -> DWORD {
    ran = true;
    return 0;
  };
  Handle thread(start(&body, CREATE_SUSPENDED));
  // There is no ResumeThread here: termination alone must end the suspended thread, with the given
  // code and without entering `body`.
  ASSERT_TRUE(TerminateThread(thread, 11));
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 11u);
  EXPECT_FALSE(ran);
}

TEST(Threads, InjectedCreationFailures) {
  auto body = []() -> DWORD { return 0; };
  // The next two creations fail with this error. The loop uses both up, so the third start must
  // work without any reset.
  threads::inject_creation_failures(2, ERROR_NOT_ENOUGH_MEMORY);
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(start(&body), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  Handle thread(start(&body));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

TEST(Threads, ExitThreadEndsWithItsCode) {
  auto body = []() -> DWORD {
    // Does not return, which is why the lambda needs no return statement.
    ExitThread(9);
  };
  Handle thread(start(&body));
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 9u);
}

TEST(Threads, TerminateEndsAThreadAtItsWaitPastCatchAll) {
  Handle never(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutex(nullptr, FALSE, nullptr));
  std::atomic<int> swallowed{0};
  std::atomic<bool> unwound{false};
  auto body = [&]() -> DWORD {
    // Its destructor tells whether the stack of the terminated thread was unwound or the thread
    // just stopped.
    struct Sentinel {
      std::atomic<bool>* flag;
      ~Sentinel() { *flag = true; }
    } sentinel{&unwound};
    WaitForSingleObject(mutex, INFINITE);
    for (;;) {
      try {
        WaitForSingleObject(never, INFINITE);
      } catch (...) {
        // Has to come first in the handler. It sends the unwinding caused by TerminateThread on
        // its way, so the line after it is reached only by other exceptions; without it this loop
        // would swallow the termination.
        PLAT_RETHROW_FORCED_UNWIND();
        ++swallowed;
      }
    }
  };
  Handle thread(start(&body));
  // Time for the thread to take the mutex and reach the endless wait. Both matter: the checks at
  // the end expect an abandoned mutex.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(TerminateThread(thread, 5));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(swallowed, 0);
  // The mutex it held is abandoned to the next waiter.
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED_0);
  // A wait that reports abandonment still grants ownership, so the mutex has to be released as
  // usual.
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Threads, TerminateReachesAThreadBlockedOnAMutex) {
  Handle mutex(CreateMutex(nullptr, TRUE, nullptr));  // owned by this thread
  auto body = [&]() -> DWORD {
    WaitForSingleObject(mutex, INFINITE);
    return 0;
  };
  Handle thread(start(&body));
  std::this_thread::sleep_for(20ms);
  TerminateThread(thread, 3);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // The terminated thread was only waiting and never owned the mutex, so this thread's ownership
  // must be unaffected.
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Mutexes, RecursiveOwnedByThreadsAbandonedWhenTheOwnerEnds) {
  Handle mutex(CreateMutex(nullptr, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // the owner again
  DWORD other_release_error = 0;
  DWORD other_wait = 0;
  auto other = [&]() -> DWORD {
    SetLastError(0);
    if (!ReleaseMutex(mutex)) other_release_error = GetLastError();
    other_wait = WaitForSingleObject(mutex, 20);
    return 0;
  };
  Handle t1(start(&other));
  // `other` writes two plain variables; they may be read only after this wait has seen the thread
  // end.
  WaitForSingleObject(t1, 5000);
  EXPECT_EQ(other_release_error, ERROR_NOT_OWNER);
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  // Two waits by the owner need two releases. The third finds the mutex free, and a mutex that is
  // free is not owned by the caller either.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // An owner that ends without releasing leaves the mutex abandoned, also to a multiple wait.
  auto keeper = [&]() -> DWORD { return WaitForSingleObject(mutex, 0); };
  Handle t2(start(&keeper));
  WaitForSingleObject(t2, 5000);
  Handle event(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  HANDLE list[] = {event, mutex};
  // The mutex has index 1 in the list, so the result is 128 + 1. The wait also makes this thread
  // the owner; the next one is an ordinary recursive wait, as abandonment is reported once, and
  // two releases follow.
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Threads, CatchAllHelperKeepsOrdinaryExceptions) {
  int handled = 0;
  try {
    throw 1;
  } catch (...) {
    // Must do nothing for an exception that is not a forced unwind: the int thrown above stays in
    // this handler and is counted.
    PLAT_RETHROW_FORCED_UNWIND();
    ++handled;
  }
  EXPECT_EQ(handled, 1);
}

}  // namespace
