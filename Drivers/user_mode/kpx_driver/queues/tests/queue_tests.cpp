// The ring of a shared queue within one process: capacity, order across the wrap, cleared
// slots, abandoned mutexes and the waitable queue's event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "MessageQueue.h"
#include "NT_Objects.h"
#include "plat/sync.h"
#include "queue_fixture.h"

using namespace std::chrono_literals;

namespace {

class Queues : public QueueMachine {};

TEST_F(Queues, AFullRingRefusesThePutAndKeepsItsRecords) {
  MessageQueue queue("Q_FULL", 40, "Q_FULL_MUTEX");
  // With 40 slots the ring takes 39 records, one fewer than its capacity, so the loop stops there
  // and the next put has to be refused.
  for (int i = 0; i < 39; ++i) ASSERT_TRUE(queue.Put(Record(static_cast<WORD>(100 + i)))) << i;
  EXPECT_EQ(queue.Count(), 39);
  EXPECT_FALSE(queue.Put(Record(999)));
  try {
    queue.PutOrThrow(Record(999));
    ADD_FAILURE() << "a put into a full ring was taken";
  } catch (const QueueException& e) {
    EXPECT_STREQ(e.Text(), "Qeue Exception");
    EXPECT_EQ(e.Code(), 0u);
  }
  EXPECT_EQ(queue.Count(), 39);
  KpxMessage out;
  for (int i = 0; i < 39; ++i) {
    ASSERT_TRUE(queue.Get(out));
    EXPECT_EQ(out.GetId(), 100 + i);
  }
  EXPECT_FALSE(queue.Get(out));
  EXPECT_THROW(queue.GetOrThrow(out), QueueException);
  EXPECT_EQ(queue.Count(), 0);
}

TEST_F(Queues, RandomPutsAndTakesAcrossTheWrapAgreeWithADeque) {
  // Capacity 2 leaves room for a single record, the tightest ring of the three. The seed is the
  // capacity, so a failing step comes back at the same place on the next run.
  for (int capacity : {2, 5, 40}) {
    std::string name = "Q_RANDOM_" + std::to_string(capacity);
    MessageQueue queue(name.c_str(), capacity, "Q_RANDOM_MUTEX");
    std::deque<std::string> reference;
    std::mt19937 random(static_cast<unsigned>(capacity));
    for (int step = 0; step < 20000; ++step) {
      // Runs of puts and of takes, so the ring goes full and empty across the wrap many times.
      bool put = (random() % 100) < (step / 500 % 2 == 0 ? 65u : 35u);
      // The phase flips after 500 steps: step 1234 gives 1234 / 500 = 2, which is even, so puts
      // have 65 chances in 100. Such a phase drifts by about 500 * 0.30 = 150 records, far more
      // than the 39 that fit.
      if (put) {
        std::string text = std::to_string(step);
        bool room = reference.size() < static_cast<std::size_t>(capacity - 1);
        ASSERT_EQ(queue.Put(Record(7, text)) != FALSE, room) << "step " << step;
        if (room) reference.push_back(text);
      } else {
        KpxMessage out;
        ASSERT_EQ(queue.Get(out) != FALSE, !reference.empty()) << "step " << step;
        if (!reference.empty()) {
          // The text is the number of the step that put it, so no two records are alike and a
          // lost, repeated or swapped one shows here. The id cannot tell them apart, being 7
          // throughout.
          ASSERT_EQ(Text(out), reference.front()) << "step " << step;
          reference.pop_front();
        }
      }
      ASSERT_EQ(queue.Count(), static_cast<int>(reference.size())) << "step " << step;
    }
  }
}

// Where the bytes of a mapping's records can be read by any holder.
bool MappingHolds(const char* name, std::string_view text) {
  NT_SEC sec;
  // The queue must still be open when this runs: the size asked for here is 1, yet 40 * 1004 + 20
  // = 40180 bytes are read below, which takes the full-sized mapping of a 40-slot queue.
  NT_MFILE mapping(name, 0, 1, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
  auto* view = static_cast<char*>(mapping.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::string_view bytes(view, 40 * 1004 + 20);
  bool found = bytes.find(text) != std::string_view::npos;
  mapping.Unmap(view);
  return found;
}

TEST_F(Queues, ATakenRecordLeavesNothingOfItInSharedMemory) {
  MessageQueue queue("Q_SECRET", 40, "Q_SECRET_MUTEX");
  ASSERT_TRUE(queue.Put(Record(16, "admin/Password-77")));
  // Finding the text first proves that the search works; without it the last check could pass on a
  // wrong name or offset.
  ASSERT_TRUE(MappingHolds("Q_SECRET", "Password-77"));
  KpxMessage out;
  ASSERT_TRUE(queue.Get(out));
  EXPECT_EQ(Text(out), "admin/Password-77");
  EXPECT_FALSE(MappingHolds("Q_SECRET", "Password-77"));
}

// A thread of the process takes the queue's mutex, optionally scribbles on the header as an
// owner would that ended half-way, and ends without releasing it.
void AbandonMutex(const char* mutex_name, const char* mapping_name, DWORD wild_put_index) {
  // A mutex belongs to a thread, so a separate thread has to take it and end; the join makes sure
  // it is abandoned before the test goes on. A wild_put_index of 0 leaves the header alone.
  std::thread owner([&] {
    NT_SEC sec;
    NT_MUTAN mutex(mutex_name, sec.GetAttributes(), FALSE);
    ASSERT_EQ(mutex.Wait(2000), 1);
    if (wild_put_index != 0) {
      NT_MFILE mapping(mapping_name, 0, 1, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
      auto* view = static_cast<BYTE*>(mapping.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0));
      std::memcpy(view + 8, &wild_put_index, 4);
      mapping.Unmap(view);
    }
  });
  owner.join();
}

// Count from another thread: it must not wait behind a mutex nobody releases.
bool CountsFromAnotherThread(MessageQueue& queue, int expected) {
  // The owning thread may take a Windows mutex again without waiting, so a Count on the test's own
  // thread would succeed even if the queue had kept the mutex.
  auto count = std::async(std::launch::async, [&] { return queue.Count(); });
  if (count.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the queue's mutex stayed taken";
    return false;
  }
  return count.get() == expected;
}

TEST_F(Queues, AnAbandonedMutexCountsAsAcquiredAndIsReleased) {
  MessageQueue queue("Q_ABANDON", 40, "Q_ABANDON_MUTEX");
  ASSERT_TRUE(queue.Put(Record(1, "first")));
  AbandonMutex("Q_ABANDON_MUTEX", "Q_ABANDON", 0);
  // This put is the first call to meet the abandoned mutex. It must treat the wait as won, keep
  // "first" in the ring and release, or the Count from the other thread would hang.
  EXPECT_TRUE(queue.Put(Record(2, "second")));
  EXPECT_TRUE(CountsFromAnotherThread(queue, 2));
  KpxMessage out;
  ASSERT_TRUE(queue.Get(out));
  EXPECT_EQ(Text(out), "first");
}

TEST_F(Queues, AHeaderLeftOutOfRangeByAnEndedOwnerStartsTheRingAfresh) {
  MessageQueue queue("Q_WILD", 40, "Q_WILD_MUTEX");
  ASSERT_TRUE(queue.Put(Record(1, "lost")));
  // 4000 lies far outside the 40 slots. Count is the next to take the mutex and must already see a
  // reset ring, so "lost" is gone and the put after it meets an empty queue.
  AbandonMutex("Q_WILD_MUTEX", "Q_WILD", 4000);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_TRUE(queue.Put(Record(2, "after")));
  KpxMessage out;
  ASSERT_TRUE(queue.Get(out));
  EXPECT_EQ(Text(out), "after");
  EXPECT_TRUE(CountsFromAnotherThread(queue, 0));
}

TEST_F(Queues, AMappingMadeButNotYetInitialisedGetsItsHeaderOnceAndLaterHoldersKeepIt) {
  NT_SEC sec;
  // Someone created the mapping and has not written the header yet.
  NT_MFILE early("Q_EARLY", 0, 40 * 1004 + 144 + 160, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
  // The mapping exists already, so whether this queue created it cannot decide if the header still
  // needs writing.
  MessageQueue first("Q_EARLY", 40, "Q_EARLY_MUTEX");
  EXPECT_EQ(first.Count(), 0);
  ASSERT_TRUE(first.Put(Record(1, "a")));
  ASSERT_TRUE(first.Put(Record(2, "b")));
  // Were the header written again here, the count would fall from 2 to 0.
  MessageQueue second("Q_EARLY", 40, "Q_EARLY_MUTEX");
  EXPECT_EQ(second.Count(), 2);
  KpxMessage out;
  ASSERT_TRUE(second.Get(out));
  EXPECT_EQ(Text(out), "a");
}

TEST_F(Queues, AWaitableQueueDerivesItsNamesAndItsEventStartsSignalled) {
  WaitableQueue pipe(kMiscPipeName, kMiscPipeCapacity);
  NT_SEC sec;
  HANDLE mutex = plat::OpenMutex(plat::MUTEX_ALL_ACCESS, TRUE, "KPX_MISC_PIPE_MUTEX");
  HANDLE event = plat::OpenEvent(plat::EVENT_ALL_ACCESS, TRUE, "KPX_MISC_PIPE_EVENT");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);  // manual reset
  plat::CloseHandle(mutex);
  plat::CloseHandle(event);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(pipe.PutAndSignal(Record(60))) << i;
  EXPECT_FALSE(pipe.PutAndSignal(Record(60)));
  EXPECT_EQ(pipe.Count(), 99);
}

TEST_F(Queues, BlockingGetReturnsAtOnceWithARecordAndElseAtTheNextPut) {
  WaitableQueue pipe(kMiscPipeName, kMiscPipeCapacity);
  ASSERT_TRUE(pipe.PutAndSignal(Record(60, "ready")));
  KpxMessage out;
  pipe.BlockingGet(out);
  EXPECT_EQ(Text(out), "ready");

  // The reader attaches through its own WaitableQueue, so the wake-up has to travel through the
  // named event and not through an object shared by the two threads.
  auto taken = std::async(std::launch::async, [] {
    WaitableQueue own(kMiscPipeName, kMiscPipeCapacity);
    KpxMessage m;
    own.BlockingGet(m);
    return Text(m);
  });
  // The reader has found the pipe empty and reset the event once the event reads unsignalled.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (pipe.Event().Wait(0) == 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_NE(taken.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(pipe.PutAndSignal(Record(8195, "wake")));
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), "wake");
}

}  // namespace
