// The message manager within one process: requests and replies between a requester thread and
// a writer and reader thread, time-outs, the races of several takers and of managers that come
// and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MSGMAN.h"
#include "MessageQueue.h"
#include "NT_Objects.h"
#include "plat/clock.h"
#include "plat/sync.h"
#include "queue_fixture.h"

using namespace std::chrono_literals;

namespace {

// Clock time runs 20 times faster: the 10000 ms reply wait takes 500 ms.
class Manager : public QueueMachine {
 protected:
  void SetUp() override {
    QueueMachine::SetUp();
    plat::clock::set_scale(20);
  }
  void TearDown() override {
    plat::clock::set_scale(1);
    QueueMachine::TearDown();
  }

  // Records in one of the five shared queues, seen through a queue object of the test's own.
  static int Queued(const char* name) { return MessageQueue(name, 40, "KPX_QUEUE_MUTEX").Count(); }

  struct Outcome {
    BOOL result;
    KpxMessage record;
    DWORD ticks;  // clock time that PUT took
  };
  // A requester on a thread of its own, with a manager of its own.
  static std::future<Outcome> Request(KpxMessage request, DWORD timeout = MSGMAN::kReplyWait) {
    return std::async(std::launch::async, [request, timeout]() mutable {
      MSGMAN requester;
      requester.SetTimeout(timeout, 0);
      DWORD started = plat::GetTickCount();
      BOOL result = requester.PUT(MSGMAN::kRequestQueue, request);
      return Outcome{result, request, plat::GetTickCount() - started};
    });
  }

  // The writer's GET (0), bounded: a request that never comes fails the test.
  static bool TakeRequest(MSGMAN& writer, KpxMessage& out) {
    auto taken = std::async(std::launch::async, [&] { return writer.GET(MSGMAN::kRequestQueue, out); });
    if (taken.wait_for(10s) == std::future_status::ready) return taken.get() != FALSE;
    KpxMessage release = Record(22);
    writer.PUT(MSGMAN::kRequestQueue, release);  // lets the GET return
    ADD_FAILURE() << "no request reached the writer";
    return false;
  }

  static Outcome Finished(std::future<Outcome>& outcome) {
    if (outcome.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the requester did not return";
      std::abort();
    }
    return outcome.get();
  }
};

TEST_F(Manager, ARequestWithoutAReplyIsQueuedAtOnceAndNotParked) {
  MSGMAN manager;
  KpxMessage packet = Record(22, "console");
  EXPECT_TRUE(manager.PUT(MSGMAN::kRequestQueue, packet));
  KpxMessage taken;
  ASSERT_TRUE(TakeRequest(manager, taken));
  EXPECT_EQ(taken.GetId(), 22);
  EXPECT_EQ(Queued("KPX_PendingQ"), 0);
}

TEST_F(Manager, ARequestGetsTheReplyToItAndNothingStaysQueued) {
  MSGMAN board;
  auto outcome = Request(Record(16, "user"));
  KpxMessage request;
  ASSERT_TRUE(TakeRequest(board, request));
  EXPECT_EQ(Text(request), "user");
  EXPECT_EQ(Queued("KPX_PendingQ"), 1);  // parked until its reply comes
  KpxMessage reply = Record(61, "done");
  EXPECT_TRUE(board.PUT(MSGMAN::kReplyQueue, reply));
  Outcome got = Finished(outcome);
  EXPECT_TRUE(got.result);
  EXPECT_EQ(got.record.GetId(), 61);
  EXPECT_EQ(Text(got.record), "done");
  for (const char* queue : {"KPX_RequestQ", "KPX_ReplyQ", "KPX_PendingQ", "KPX_EventQ"}) EXPECT_EQ(Queued(queue), 0) << queue;
}

TEST_F(Manager, AReplyThatNobodyAwaitsBecomesAnUnsolicitedEvent) {
  MSGMAN reader;
  NT_SEC sec;
  NT_EVENT unsolicited("KPX_UNSOLICITED_EVENT", FALSE, TRUE, sec.GetAttributes());
  unsolicited.Wait(0);  // created signalled
  KpxMessage reply = Record(57);
  EXPECT_TRUE(reader.PUT(MSGMAN::kReplyQueue, reply));
  EXPECT_EQ(Queued("KPX_EventQ"), 1);
  EXPECT_EQ(Queued("KPX_ReplyQ"), 0);
  EXPECT_EQ(unsolicited.Wait(0), 1);
}

TEST_F(Manager, ATimedOutRequestTakesItsCopiesBackAndItsLateReplyGoesToNoOtherRequester) {
  MSGMAN board;
  // Sent to the board, never answered in time.
  auto first = Request(Record(2, "first"));
  KpxMessage request;
  ASSERT_TRUE(TakeRequest(board, request));
  EXPECT_FALSE(Finished(first).result);
  EXPECT_EQ(Queued("KPX_PendingQ"), 0);
  // Its reply comes late: no copy is left to match it.
  KpxMessage late = Record(57, "late");
  EXPECT_TRUE(board.PUT(MSGMAN::kReplyQueue, late));
  EXPECT_EQ(Queued("KPX_ReplyQ"), 0);
  // The next request of that id gets its own reply.
  auto second = Request(Record(2, "second"));
  ASSERT_TRUE(TakeRequest(board, request));
  KpxMessage reply = Record(57, "fresh");
  EXPECT_TRUE(board.PUT(MSGMAN::kReplyQueue, reply));
  Outcome got = Finished(second);
  EXPECT_TRUE(got.result);
  EXPECT_EQ(Text(got.record), "fresh");
  // Never taken by a writer: the request itself goes.
  auto unsent = Request(Record(24));
  EXPECT_FALSE(Finished(unsent).result);
  EXPECT_EQ(Queued("KPX_RequestQ"), 0);
}

TEST_F(Manager, ARequestTheWriterCannotWriteLosesItsPendingCopy) {
  MSGMAN writer;
  auto outcome = Request(Record(69));
  KpxMessage request;
  ASSERT_TRUE(TakeRequest(writer, request));
  EXPECT_EQ(Queued("KPX_PendingQ"), 1);
  EXPECT_TRUE(writer.CancelPending(request));
  EXPECT_EQ(Queued("KPX_PendingQ"), 0);
  EXPECT_FALSE(writer.CancelPending(request));
  EXPECT_FALSE(Finished(outcome).result);
  KpxMessage packet = Record(22);
  ASSERT_TRUE(writer.PUT(MSGMAN::kRequestQueue, packet));
  ASSERT_TRUE(TakeRequest(writer, request));
  EXPECT_FALSE(writer.CancelPending(request));  // nothing was parked for it
}

TEST_F(Manager, TheReplyWaitEndsOnTimeAcrossTheTickWrapWhateverWakesItMeanwhile) {
  // Fast enough that one fruitless search costs several ticks, so the time left can go below
  // what the last search took.
  plat::clock::set_scale(1000);
  plat::clock::set_tick(0xFFFFFFFFu - 4000);
  std::atomic<bool> done{false};
  std::thread waker([&] {
    NT_SEC sec;
    NT_EVENT reply("KPX_REPLY_EVENT", FALSE, TRUE, sec.GetAttributes());
    while (!done) {
      reply.Set();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 5; ++round) {
    auto outcome = Request(Record(24));
    Outcome got = Finished(outcome);
    EXPECT_FALSE(got.result);
    EXPECT_GE(got.ticks, MSGMAN::kReplyWait);
    EXPECT_LT(got.ticks, 100 * MSGMAN::kReplyWait);  // a second of real time
  }
  done = true;
  waker.join();
}

TEST_F(Manager, ReplyWaitSlotMinusOneWaitsPastTenSeconds) {
  MSGMAN board;
  auto outcome = Request(Record(25), static_cast<DWORD>(-1));
  KpxMessage request;
  ASSERT_TRUE(TakeRequest(board, request));
  plat::Sleep(2 * MSGMAN::kReplyWait);  // the board is slow: the answer comes after 20 s
  EXPECT_NE(outcome.wait_for(0s), std::future_status::ready);
  KpxMessage reply = Record(68, "volts");
  ASSERT_TRUE(board.PUT(MSGMAN::kReplyQueue, reply));
  Outcome got = Finished(outcome);
  EXPECT_TRUE(got.result);
  EXPECT_EQ(Text(got.record), "volts");
}

TEST_F(Manager, ReadersThatLoseTheRaceForARecordWaitForTheNextOne) {
  constexpr int kReaders = 4;
  constexpr int kEach = 250;
  MSGMAN producer;
  std::vector<std::future<std::vector<std::string>>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [] {
      MSGMAN reader;
      std::vector<std::string> seen;
      for (int i = 0; i < kEach; ++i) {
        KpxMessage out;
        if (!reader.GET(MSGMAN::kEventQueue, out)) {
          seen.push_back("GET failed");
          break;
        }
        seen.push_back(Text(out));
      }
      return seen;
    }));
  }
  // One record at a time, so that every record has its wake-up (the auto-reset event does not
  // count several puts); readers that wake together still race for it.
  MessageQueue events("KPX_EventQ", 40, "KPX_QUEUE_MUTEX");
  auto give_up = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < kReaders * kEach && std::chrono::steady_clock::now() < give_up;) {
    KpxMessage event = Record(26, std::to_string(i));
    if (events.Count() == 0 && producer.PUT(MSGMAN::kEventQueue, event)) ++i;
    else std::this_thread::yield();
  }
  std::multiset<std::string> all;
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    for (const std::string& text : reader.get()) all.insert(text);
  }
  EXPECT_EQ(all.count("GET failed"), 0u);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kReaders * kEach));
  for (int i = 0; i < kReaders * kEach; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
}

TEST_F(Manager, ManagersMadeAndEndedOnManyThreadsLeaveTheQueuesToTheOthers) {
  MSGMAN keeper;
  std::atomic<bool> failed{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 6; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each puts one record and takes one, so a take always finds a record.
        MSGMAN passing;
        KpxMessage misc = Record(8196);
        if (!passing.PUT(MSGMAN::kMiscQueue, misc)) failed = true;
        KpxMessage out;
        if (!passing.GET(MSGMAN::kMiscQueue, out)) failed = true;
      }
    });
  }
  for (auto& thread : churn) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(Queued("KPX_MiscQ"), 0);
  KpxMessage misc = Record(8193, "still here");
  ASSERT_TRUE(keeper.PUT(MSGMAN::kMiscQueue, misc));
  KpxMessage out;
  ASSERT_TRUE(keeper.GET(MSGMAN::kMiscQueue, out));
  EXPECT_EQ(Text(out), "still here");
}

TEST_F(Manager, AQueueIndexOutsideTheFiveIsRefusedBeforeAnyQueueIsTouched) {
  MSGMAN manager;
  KpxMessage record = Record(8193);
  for (int index : {5, 6, -1, 1000}) {
    EXPECT_FALSE(manager.PUT(index, record)) << index;
    EXPECT_FALSE(manager.GET(index, record)) << index;
    EXPECT_FALSE(manager.SearchFor(index, record)) << index;
  }
  for (const char* queue : {"KPX_RequestQ", "KPX_ReplyQ", "KPX_PendingQ", "KPX_EventQ", "KPX_MiscQ"}) EXPECT_EQ(Queued(queue), 0) << queue;
}

TEST_F(Manager, SearchForTakesOnlyTheMatchAndKeepsTheOrderOfTheRest) {
  MSGMAN manager;
  for (WORD id : {26, 38, 27, 38}) {
    KpxMessage event = Record(id, std::to_string(id));
    ASSERT_TRUE(manager.PUT(MSGMAN::kEventQueue, event));
  }
  KpxMessage wanted = Record(99);
  EXPECT_FALSE(manager.SearchFor(MSGMAN::kEventQueue, wanted));
  wanted = Record(38);
  EXPECT_TRUE(manager.SearchFor(MSGMAN::kEventQueue, wanted));
  std::string order;
  KpxMessage out;
  while (Queued("KPX_EventQ") > 0 && manager.GET(MSGMAN::kEventQueue, out)) order += Text(out) + " ";
  EXPECT_EQ(order, "26 27 38 ");
}

TEST_F(Manager, WaitForAnyWakesOnAMiscRecordAndElseTimesOut) {
  MSGMAN manager;
  while (manager.WaitForAny(0x1F, 0)) {
  }  // the events are created signalled
  EXPECT_FALSE(manager.WaitForAny(0x10, 20));
  std::thread putter([] {
    MSGMAN other;
    KpxMessage misc = Record(8193);
    other.PUT(MSGMAN::kMiscQueue, misc);
  });
  EXPECT_TRUE(manager.WaitForAny(0x10, 50000));
  putter.join();
  EXPECT_FALSE(manager.WaitForAny(0x04, 0));  // bit 2 names no event
}

}  // namespace
