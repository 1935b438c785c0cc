// The shared queues between processes: many producers and consumers, a process killed inside a
// put, late attachers, a fresh start, and requests and replies of the message manager.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MSGMAN.h"
#include "MessageQueue.h"
#include "plat/clock.h"
#include "plat/testing/child_process.h"
#include "queue_fixture.h"

using namespace std::chrono_literals;
using plat::testkit::ChildProcess;

namespace {

// Drives the queues from several processes at once: each peer is a child process that takes
// one-line commands and answers in lines, while the test process attaches to the same named queues
// and checks what comes out.
class Processes : public QueueMachine {
 protected:
  static std::unique_ptr<ChildProcess> Peer() { return std::make_unique<ChildProcess>(QUEUE_PEER, std::vector<std::string>{}); }
  // Sends one command and returns the peer's answer.
  static std::string Ask(ChildProcess& peer, const std::string& command, std::chrono::milliseconds limit = 10s) {
    // Answers carry no command name to match on, so a line left unread from an earlier command
    // would be taken for the answer to this one.
    peer.send(command + "\n");
    return peer.line(limit);
  }
};

TEST_F(Processes, ProducersAndConsumersLoseNothingRepeatNothingAndKeepEachProducersOrder) {
  // The ring refuses a put that would make both indexes equal, so capacity 40 holds 39 records;
  // 9000 records therefore force many wraps and full-queue refusals.
  constexpr int kProducers = 3, kConsumers = 3, kEach = 3000;
  WaitableQueue queue("XQ", 40);
  std::vector<std::unique_ptr<ChildProcess>> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(Peer());
    ASSERT_EQ(Ask(*consumers.back(), "queue XQ 40"), "ok");
    consumers.back()->send("consume\n");
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(Peer());
    ASSERT_EQ(Ask(*producers.back(), "queue XQ 40"), "ok");
  }
  // Producers start only after every one has attached, so that they compete for the queue.
  for (int p = 0; p < kProducers; ++p) producers[p]->send("produce " + std::to_string(p) + " " + std::to_string(kEach) + "\n");
  std::vector<std::future<std::vector<std::string>>> received;
  for (auto& consumer : consumers) {
    received.push_back(std::async(std::launch::async, [&consumer] {
      std::vector<std::string> lines;
      // An empty line also ends the loop; records missing for that reason show up in the size
      // check below.
      for (std::string line = consumer->line(60s); !line.empty() && line != "consumed"; line = consumer->line(60s))
        lines.push_back(line);
      return lines;
    }));
  }
  // End marks must follow the last record. Queued earlier, they could stop the consumers while
  // producers still had records to put.
  for (int p = 0; p < kProducers; ++p) ASSERT_EQ(producers[p]->line(60s), "produced " + std::to_string(p));
  for (int c = 0; c < kConsumers;) {
    if (queue.PutAndSignal(Record(0xFFFF))) ++c;  // one end mark per consumer
    else std::this_thread::yield();
  }

  std::set<std::pair<int, int>> seen;
  for (auto& lines : received) {
    ASSERT_EQ(lines.wait_for(60s), std::future_status::ready);
    std::map<int, int> last;  // per producer, within one consumer
    for (const std::string& line : lines.get()) {
      std::istringstream in(line);
      int p = -1, s = -1;
      in >> p >> s;
      ASSERT_TRUE(p >= 0 && p < kProducers && s >= 0 && s < kEach) << line;
      EXPECT_TRUE(seen.insert({p, s}).second) << "twice: " << line;
      // Another consumer may take the numbers in between, so a gap is fine: 4 then 9 passes, 9
      // then 4 fails.
      if (last.count(p) != 0) {
        EXPECT_GT(s, last[p]) << "out of order: " << line;
      }
      last[p] = s;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(queue.Count(), 0);
}

TEST_F(Processes, AProcessKilledInsideAPutLeavesTheQueueWorkingForEveryoneElse) {
  struct Case {
    const char* how;
    int left;  // records that survive
  };
  // After "hold" the header still passes the checks in Ring(), so both records stay. The 0 after
  // "corrupt" is what remains once Ring() finds the header unsound and Initialise() clears every
  // slot.
  for (Case c : {Case{"hold", 2}, Case{"corrupt", 0}}) {
    SCOPED_TRACE(c.how);
    std::string name = std::string("KQ_") + c.how;
    // Held open for the whole round, so the mapping and its two records outlive the killed peer.
    WaitableQueue queue(name.c_str(), 40);
    ASSERT_TRUE(queue.PutAndSignal(Record(1, "one")));
    ASSERT_TRUE(queue.PutAndSignal(Record(2, "two")));
    {
      auto victim = Peer();
      ASSERT_EQ(Ask(*victim, "queue " + name + " 40"), "ok");
      // Waiting for "holding" makes sure the kill lands inside the put and not before it.
      ASSERT_EQ(Ask(*victim, c.how), "holding");
      victim->kill();
      victim->wait(5s);
    }
    auto other = Peer();
    ASSERT_EQ(Ask(*other, "queue " + name + " 40"), "ok");
    EXPECT_EQ(Ask(*other, "count"), "count " + std::to_string(c.left));
    EXPECT_EQ(Ask(*other, "put 3 three"), "put 1");
    std::vector<std::string> texts;
    KpxMessage out;
    while (queue.Get(out)) texts.push_back(Text(out));
    std::vector<std::string> expected = c.left == 2 ? std::vector<std::string>{"one", "two", "three"} : std::vector<std::string>{"three"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(Ask(*other, "get"), "get none");
  }
}

TEST_F(Processes, ALateAttacherSeesTheQueuedRecordsAndAMachineWithoutHoldersStartsEmpty) {
  auto first = Peer();
  ASSERT_EQ(Ask(*first, "queue LQ 40"), "ok");
  ASSERT_EQ(Ask(*first, "put 60 a"), "put 1");
  ASSERT_EQ(Ask(*first, "put 60 b"), "put 1");
  {
    // The capacity must equal the first peer's: Ring() compares it with the header and would wipe
    // the records on a mismatch. The block closes this attachment, leaving the peer as the only
    // holder.
    WaitableQueue late("LQ", 40);
    EXPECT_EQ(late.Count(), 2);
    KpxMessage out;
    ASSERT_TRUE(late.Get(out));
    EXPECT_EQ(Text(out), "a");
  }
  EXPECT_EQ(Ask(*first, "count"), "count 1");
  // With the last holder gone the named mapping disappears, so the next peer gets a zeroed one and
  // initialises it.
  EXPECT_EQ(first->finish(5s), 0);
  auto fresh = Peer();
  ASSERT_EQ(Ask(*fresh, "queue LQ 40"), "ok");
  EXPECT_EQ(Ask(*fresh, "count"), "count 0");
}

TEST_F(Processes, RequestsAndRepliesBetweenProcessesWithATimeOutAndALateReply) {
  plat::clock::set_scale(20);  // this process's 10000 ms reply wait takes 500 ms
  auto board = Peer();
  ASSERT_EQ(Ask(*board, "msgman"), "ok");
  MSGMAN requester;
  auto queued = [](const char* name) { return MessageQueue(name, 40, "KPX_QUEUE_MUTEX").Count(); };

  // The board side answers one request with its expected reply, carrying the request's text.
  auto served = [&](WORD id, const std::string& text) {
    // Sent without waiting for the answer, because PUT blocks until the board replies and "served"
    // can only come after the request is queued. PUT overwrites the request with the reply, hence
    // id 58 for request 24.
    board->send("serve 1\n");
    KpxMessage request = Record(id, text);
    EXPECT_TRUE(requester.PUT(MSGMAN::kRequestQueue, request));
    EXPECT_EQ(board->line(10s), "served");
    return std::to_string(request.GetId()) + " " + Text(request);
  };
  EXPECT_EQ(served(24, "temperatures"), "58 temperatures");

  // The board side takes the request and does not answer in time.
  board->send("take\n");
  KpxMessage unanswered = Record(2, "old");
  EXPECT_FALSE(requester.PUT(MSGMAN::kRequestQueue, unanswered));
  EXPECT_EQ(board->line(10s), "took 2");
  // The timed-out PUT has taken back its parked copy, so the late reply finds no match and moves
  // on to KPX_EventQ.
  EXPECT_EQ(queued("KPX_PendingQ"), 0);
  // Its reply comes late and waits for nobody.
  EXPECT_EQ(Ask(*board, "reply 57 late"), "reply 1");
  EXPECT_EQ(queued("KPX_ReplyQ"), 0);
  EXPECT_EQ(queued("KPX_EventQ"), 1);

  // Reuses id 2 to show that the late reply is not handed to a newer request of the same id.
  EXPECT_EQ(served(2, "new"), "57 new");
  plat::clock::set_scale(1);
}

}  // namespace
