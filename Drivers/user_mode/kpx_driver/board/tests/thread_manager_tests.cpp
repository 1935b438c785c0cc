// The thread manager's reader and writer against the board simulator: the reader's routing,
// paired replies and unsolicited messages, a failing read, the update request with each outcome
// of its session, and one owner of the device across three processes with takeover after SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MessageQueue.h"
#include "NT_EVENT.h"
#include "ThreadManager.h"
#include "UpdateSession.h"
#include "board_fixture.h"
#include "plat/testing/child_process.h"

using namespace std::chrono_literals;
using plat::testkit::ChildProcess;

namespace {

// The next record of a shared queue within `limit`, or nothing.
std::optional<KpxMessage> Take(MessageQueue& queue, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  KpxMessage m;
  while (!queue.Get(m)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return m;
}

WORD IdOf(const std::optional<KpxMessage>& m) { return m ? m->GetId() : 0; }

class Threads : public BoardMachine {
 protected:
  void SetUp() override {
    BoardMachine::SetUp();
    manager_.emplace(10000, ThreadManager::kWriterFile);
    events_.emplace("KPX_EventQ", 40, "KPX_QUEUE_MUTEX");
    misc_.emplace("KPX_MiscQ", 40, "KPX_QUEUE_MUTEX");
    pipe_.emplace(kMiscPipeName, kMiscPipeCapacity);
    // The owner is up once a request gets its reply.
    KpxMessage probe(KpxMsg::ReadTemperatures);
    ASSERT_NO_THROW(manager_->SendRequest(probe));
  }
  void TearDown() override {
    pipe_.reset();
    misc_.reset();
    events_.reset();
    manager_.reset();
    BoardMachine::TearDown();
  }
  // Everything the reader routed before now is in its queue once a marker sent after it is;
  // returns the misc records that came before the marker.
  std::vector<WORD> Settle() {
    board_.send(KpxMessage(KpxMsg::MiscNotification));
    std::vector<WORD> misc;
    for (auto m = Take(*misc_); m; m = Take(*misc_)) {
      if (m->GetId() == KpxMsg::MiscNotification) return misc;
      misc.push_back(m->GetId());
    }
    ADD_FAILURE() << "the reader did not route the marker";
    return misc;
  }
  std::vector<WORD> Drain(MessageQueue& queue) {
    std::vector<WORD> ids;
    for (KpxMessage m; queue.Get(m);) ids.push_back(m.GetId());
    return ids;
  }

  std::optional<ThreadManager> manager_;
  std::optional<MessageQueue> events_, misc_;
  std::optional<WaitableQueue> pipe_;
};

TEST_F(Threads, TheReaderRoutesEachMessageToItsQueue) {
  struct Row {
    WORD id;
    std::vector<WORD> events, misc, pipe;
  } rows[] = {
      {23, {}, {23}, {}},        {60, {}, {}, {60}},          {130, {138}, {8193}, {}},
      {131, {}, {8193}, {}},     {132, {}, {8193}, {}},       {133, {138}, {8193}, {}},
      {138, {138}, {8193}, {}},  {141, {}, {141}, {}},        {4095, {}, {8193}, {}},
      {8193, {}, {8193}, {}},    {57, {57}, {}, {}},          {26, {26}, {}, {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.id);
    board_.send(KpxMessage(row.id));
    EXPECT_EQ(Settle(), row.misc);
    EXPECT_EQ(Drain(*events_), row.events);
    std::vector<WORD> pipe;
    for (KpxMessage m; pipe_->Get(m);) pipe.push_back(m.GetId());
    EXPECT_EQ(pipe, row.pipe);
  }
}

TEST_F(Threads, MiscRecordsComeInTheOrderTheBoardSentThem) {
  for (WORD id : {23, 131, 141, 4095, 8193}) board_.send(KpxMessage(id));
  std::vector<WORD> misc;
  while (misc.size() < 5)
    if (auto m = Take(*misc_)) misc.push_back(m->GetId()); else break;
  EXPECT_EQ(misc, (std::vector<WORD>{23, 8193, 141, 8193, 8193}));
}

TEST_F(Threads, RepliesReachTheirRequestersAndUnpairedOnesBecomeEvents) {
  for (WORD request : {24, 25, 72, 73}) {
    KpxMessage m(request);
    manager_->SendRequest(m);
    EXPECT_EQ(m.GetId(), ExpectedReply(request));
  }
  KpxMessage stray(KpxMsg::StatusItemReply);
  stray.SetLength(2);
  board_.send(stray);
  KpxMessage event;
  manager_->ReceiveEvent(event);
  EXPECT_EQ(event.GetId(), KpxMsg::StatusItemReply);
  // Posted events come back out one by one.
  manager_->PostEvents(KpxMessage(KpxMsg::ForwardedEvent), 2);
  EXPECT_EQ(Drain(*events_), (std::vector<WORD>{8192, 8192}));
}

TEST_F(Threads, AFailedReadLeavesTheReaderReading) {
  board_.fail_next_read(plat::ERROR_GEN_FAILURE);
  board_.send(KpxMessage(KpxMsg::Indication));
  EXPECT_EQ(IdOf(Take(*events_)), KpxMsg::Indication);
}

TEST_F(Threads, OnlyTheLastManagerEndsTheThreadsAndANewOneStartsAFreshPair) {
  auto handles_open = [&](std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (board_.snapshot().handles_open != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return board_.snapshot().handles_open == n;
  };
  std::optional<ThreadManager> second(std::in_place, 10000, ThreadManager::kWriterFile);
  second.reset();  // not the last: the threads go on
  KpxMessage m(KpxMsg::ReadTemperatures);
  manager_->SendRequest(m);
  EXPECT_EQ(m.GetId(), KpxMsg::TemperatureReadings);
  EXPECT_TRUE(handles_open(2));
  // The last one ends them while the board keeps talking and requests keep coming; the queues
  // are left whole (no thread ends inside a queue update).
  std::atomic<bool> talking{true};
  std::thread chatter([&] {
    MSGMAN queues;
    while (talking) {
      board_.send(KpxMessage(KpxMsg::RebootRequest));
      KpxMessage ack(KpxMsg::IndicationAck);
      queues.PUT(MSGMAN::kRequestQueue, ack);
      std::this_thread::sleep_for(1ms);
    }
  });
  board_.wait_received([](auto& r) { return r.size() > 20; }, 5000ms);  // traffic under way
  manager_.reset();
  talking = false;
  chatter.join();
  EXPECT_TRUE(handles_open(0));
  Drain(*events_);
  manager_.emplace(10000, ThreadManager::kWriterFile);
  m = KpxMessage(KpxMsg::ReadVoltages);
  manager_->SendRequest(m);
  EXPECT_EQ(m.GetId(), KpxMsg::VoltageReadings);
  EXPECT_TRUE(handles_open(2));
}

class Updates : public Threads {
 protected:
  // Asks the board for an update the way the board API does (10), and waits for its end.
  int Update(int which, std::chrono::milliseconds limit = 30s) {
    UpdateResult result;
    result.Clear();
    NT_EVENT wait(UpdateSession::kWaitEvent, FALSE, FALSE, nullptr);
    wait.Reset();
    KpxMessage begin(KpxMsg::BeginUpdate);
    begin.SetWord(0, static_cast<WORD>(which));
    begin.SetLength(2);
    manager_->SendRequest(begin);
    EXPECT_EQ(wait.Wait(static_cast<DWORD>(limit.count())), 1) << "the update event was not set";
    return result.Read();
  }
  // What the session left: the request's 10 and exactly one 138 in the event queue, one 8193 in
  // the misc queue.
  void ExpectAftermath(WORD which_request) {
    std::vector<WORD> events;
    while (events.empty() || events.back() != KpxMsg::UpdateEnd) {
      auto m = Take(*events_);
      if (!m) break;
      events.push_back(m->GetId());
    }
    EXPECT_EQ(events, (std::vector<WORD>{KpxMsg::BeginUpdate, KpxMsg::UpdateEnd})) << which_request;
    EXPECT_EQ(IdOf(Take(*misc_)), KpxMsg::Reinitialize) << which_request;
    EXPECT_EQ(Settle(), std::vector<WORD>{}) << which_request;
    EXPECT_EQ(Drain(*events_), std::vector<WORD>{}) << which_request;
  }
};

TEST_F(Updates, AFullUpdateOfEitherImageEndsWithItsIdAndOneEnd) {
  NameImages(Image("bios", 700), Image("app", 1300));
  board_.set_block_size(256);
  EXPECT_EQ(Update(0), 128);
  EXPECT_EQ(board_.snapshot().images[0], Bytes(700));
  ExpectAftermath(128);
  EXPECT_EQ(Update(1), 129);
  EXPECT_EQ(board_.snapshot().images[1], Bytes(1300));
  ExpectAftermath(129);
  // The board is served again afterwards.
  KpxMessage m(KpxMsg::ReadTemperatures);
  manager_->SendRequest(m);
  EXPECT_EQ(m.GetId(), KpxMsg::TemperatureReadings);
}

TEST_F(Updates, ANakAndRestartStillCompletesAndAMissingImageFails) {
  NameImages(Image("bios", 700), Image("app", 100));
  board_.set_block_size(256);
  board_.nak_block(1, 3);
  EXPECT_EQ(Update(0), 128);
  EXPECT_EQ(board_.snapshot().naks_sent, 1);
  ExpectAftermath(128);

  // A missing BIOS image: the board is told yes (the application is there), and the session
  // it asks for fails at once.
  NameImages((net_->net() / "gone").string(), Image("app", 100));
  EXPECT_EQ(Update(1), -1);
  ExpectAftermath(129);
}

TEST_F(Updates, AMissingApplicationImageRefusesTheUpdateAndReleasesTheAsker) {
  NT_Reg key;
  key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
  plat::RegDeleteValue(key.GetKey(), UpdateSession::kApplicationValue);
  NameImages(Image("bios", 100), "");
  EXPECT_EQ(Update(1), -1);
  ASSERT_TRUE(board_.wait_received([](auto& r) { return !r.empty() && r.back().message.GetId() == KpxMsg::VerifyRefusal; }, 5000ms));
  EXPECT_EQ(board_.snapshot().updates_aborted, 1);
}

TEST_F(Updates, ABoardThatGoesSilentFailsTheUpdate) {
  NameImages(Image("bios", 20000), Image("app", 100));
  board_.set_block_size(16);
  std::thread silencer([&] {
    board_.wait_received([](auto& r) { return !r.empty() && r.back().message.GetId() == KpxMsg::UpdateBlock; }, 20s);
    board_.silence(60s);
  });
  EXPECT_EQ(Update(0, 60s), -1);
  silencer.join();
  board_.silence(0ms);
  ExpectAftermath(128);
}

// Processes that each hold a thread manager.
class Owners : public BoardMachine {
 protected:
  std::unique_ptr<ChildProcess> Start(pid_t* pid) {
    auto p = std::make_unique<ChildProcess>(BOARD_PEER, std::vector<std::string>{});
    std::string ready = p->line(10s);
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    *pid = ready.size() > 6 ? std::stoi(ready.substr(6)) : -1;
    return p;
  }
  static std::string Ask(ChildProcess& p, const std::string& command) {
    p.send(command + "\n");
    return p.line(20s);
  }
  bool HandlesOpen(std::size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (board_.snapshot().handles_open != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(Owners, OneProcessOwnsTheDeviceAndAnotherTakesOverWithTheQueuedRequests) {
  pid_t first = -1, second = -1, third = -1;
  auto a = Start(&first);
  EXPECT_EQ(Ask(*a, "request 24"), "reply 58");
  auto b = Start(&second);
  auto c = Start(&third);
  EXPECT_EQ(Ask(*b, "request 25"), "reply 68");  // served by the first process's threads
  EXPECT_EQ(Ask(*c, "request 72"), "reply 74");
  EXPECT_TRUE(HandlesOpen(2));  // one reader and one writer in all

  // The owner stops; requests queue up with nobody to write them; then it dies.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  MSGMAN queues;
  for (int i = 0; i < 5; ++i) {
    KpxMessage ack(KpxMsg::IndicationAck);
    ack.SetWord(0, static_cast<WORD>(i));
    ack.SetLength(2);
    ASSERT_TRUE(queues.PUT(MSGMAN::kRequestQueue, ack));
  }
  a->kill();
  EXPECT_EQ(a->wait(10s), 128 + SIGKILL);
  auto acks = [](const std::vector<boardsim::Received>& r) {
    int n = 0;
    for (auto& m : r) n += m.message.GetId() == KpxMsg::IndicationAck;
    return n == 5;
  };
  EXPECT_TRUE(board_.wait_received(acks, 15s)) << "the queued requests were not all written";
  auto received = Received(KpxMsg::IndicationAck);
  for (int i = 0; i < static_cast<int>(received.size()); ++i) EXPECT_EQ(received[i].GetWord(0), i);
  EXPECT_EQ(Ask(*b, "request 73"), "reply 75");
  EXPECT_EQ(Ask(*c, "request 24"), "reply 58");
  EXPECT_TRUE(HandlesOpen(2));
  EXPECT_EQ(b->finish(10s), 0);
  EXPECT_EQ(Ask(*c, "request 25"), "reply 68");
  EXPECT_EQ(c->finish(10s), 0);
}

}  // namespace
