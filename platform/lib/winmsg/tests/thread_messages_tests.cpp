/*
 * Exercises per-thread message queues and registered message names through real threads. The tests
 * depend on a queue existing only after its thread has called PeekMessage, so each receiving
 * thread does that first and publishes its id afterwards; whoever sees a nonzero id may post to
 * it. Refused posts are checked by both the return value and GetLastError, and injected failures
 * are used up by the calls that follow them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plat/sync.h"
#include "plat/thread_messages.h"

using namespace plat;

namespace {

// A thread that makes its queue, announces its id and then collects messages until WM_QUIT.
struct Receiver {
  std::atomic<DWORD> id{0};
  std::vector<MSG> got;
  // Declared last because the thread starts during construction and uses id and got, which must
  // already be initialised.
  std::thread thread{[this] {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    id = GetCurrentThreadId();
    while (GetMessage(&m, nullptr, 0, 0) == TRUE) got.push_back(m);
  }};
  // Gives up after 5 seconds and then returns 0, so callers that need the queue check for it.
  DWORD wait_id() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (id == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return id;
  }
  // GetMessage returns FALSE for WM_QUIT, so the loop ends without storing it. Only after the join
  // may the test read got without a lock.
  void quit_and_join() {
    PostThreadMessage(id, WM_QUIT, 0, 0);
    thread.join();
  }
};

TEST(ThreadMessages, PostsFromSeveralThreadsArriveInOrderPerPoster) {
  Receiver r;
  DWORD id = r.wait_id();
  ASSERT_NE(id, 0u);
  constexpr int kPosters = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      // The message number carries the poster and wParam its sequence number: poster 2's first
      // post is WM_USER + 2 with wParam 0.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostThreadMessage(id, WM_USER + p, i, 0));
    });
  for (auto& t : posters) t.join();
  r.quit_and_join();
  ASSERT_EQ(r.got.size(), static_cast<std::size_t>(kPosters * kEach));
  std::vector<WPARAM> next(kPosters, 0);
  for (const MSG& m : r.got) {
    int p = static_cast<int>(m.message - WM_USER);
    // Posters may interleave freely, but each one's numbers must run 0, 1, 2 and so on; a lost,
    // repeated or swapped message breaks the match.
    EXPECT_EQ(m.wParam, next[p]++) << "poster " << p;
  }
}

TEST(ThreadMessages, NoQueueFullQueueAndInjectedFailures) {
  // A thread that never asked for a queue, and an id no thread has.
  std::atomic<DWORD> plain_id{0};
  std::atomic<bool> done{false};
  std::thread plain([&] {
    plain_id = GetCurrentThreadId();
    while (!done) std::this_thread::yield();
  });
  while (plain_id == 0) std::this_thread::yield();
  // The thread is still spinning on done, so the refusal comes from its missing queue and not from
  // its having ended.
  EXPECT_FALSE(PostThreadMessage(plain_id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  done = true;
  plain.join();

  MSG m;
  PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
  DWORD self = GetCurrentThreadId();
  for (std::size_t i = 0; i < thread_messages::kQueueLimit; ++i) ASSERT_TRUE(PostThreadMessage(self, WM_USER, i, 0));
  EXPECT_FALSE(PostThreadMessage(self, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  // Empties the full queue, so that the posts below meet only the injected failures and not the
  // limit.
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
  }

  thread_messages::inject_post_failures(2, ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostThreadMessage(self, WM_USER, 1, 0));
  EXPECT_FALSE(PostThreadMessage(self, WM_USER, 2, 0));
  EXPECT_TRUE(PostThreadMessage(self, WM_USER, 3, 0));
  // The first message out carries 3, which shows that the two failed posts queued nothing.
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.wParam, 3u);
}

TEST(ThreadMessages, QueueGoesWithItsThread) {
  Receiver r;
  DWORD id = r.wait_id();
  r.quit_and_join();
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadMessages, TerminatedReceiverEndsInsideGetMessage) {
  std::atomic<DWORD> id{0};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        *static_cast<std::atomic<DWORD>*>(p) = GetCurrentThreadId();
        // Nothing is posted to this thread, so it waits here until it is terminated. Returning
        // normally would give exit code 1 instead of the 7 expected below.
        GetMessage(&m, nullptr, 0, 0);
        return 1;
      },
      &id, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (id == 0) std::this_thread::yield();
  ASSERT_TRUE(TerminateThread(thread, 7));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

TEST(RegisteredMessages, SameNameSameIdIgnoringCase) {
  UINT a = RegisterWindowMessage("VeltroEvtLoggerEvtMsg");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessage("veltroevtloggerevtmsg"), a);
  EXPECT_NE(RegisterWindowMessage("Another Message"), a);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  thread_messages::inject_register_failures(1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(RegisterWindowMessage("VeltroEvtLoggerEvtMsg"), 0u);
  // The injected failure covers one call only and leaves the earlier registration intact, so the
  // name yields the same id again.
  EXPECT_EQ(RegisterWindowMessage("VeltroEvtLoggerEvtMsg"), a);
}

}  // namespace
