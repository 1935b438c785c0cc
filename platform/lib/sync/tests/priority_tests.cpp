/*
 * Checks that setting a thread priority changes the Linux niceness of the calling thread, and that
 * requests for another thread, an unknown process handle or an unknown priority class fail with
 * their own error.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "plat/sync.h"

using namespace plat;

namespace {

HANDLE const kThisProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Linux keeps niceness per thread, so PRIO_PROCESS with a thread id reads that one thread.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(Priorities, ThreadPriorityIsTheCallingThreadsNiceness) {
  // A thread of its own takes the change, so the test runner's thread keeps its niceness.
  std::thread([] {
    int before = own_nice();
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
      EXPECT_EQ(own_nice(), -20);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // not allowed to raise it here
      EXPECT_EQ(own_nice(), before);
    }
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(own_nice(), 4);
  }).join();
}

TEST(Priorities, OtherThreadsProcessesAndClassesAreRefused) {
  HANDLE other = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(SetThreadPriority(other, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A suspended thread would not end, and the wait below would use up its five seconds.
  ResumeThread(other);
  WaitForSingleObject(other, 5000);
  CloseHandle(other);
  EXPECT_FALSE(SetPriorityClass(reinterpret_cast<HANDLE>(std::intptr_t{5}), NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetPriorityClass(kThisProcess, 0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetPriorityClass(kThisProcess, NORMAL_PRIORITY_CLASS));
}

}  // namespace
