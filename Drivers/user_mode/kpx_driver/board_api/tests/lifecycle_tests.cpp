// Processes that load ZrvDLL: the shared count of attached processes, the one set-up of the
// first, the final host state of the last, and board events shared by the processes that read
// them.
#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AttachTable.h"
#include "api_fixture.h"
#include "plat/testing/child_process.h"

namespace {

using plat::testkit::ChildProcess;

class Processes : public ApiMachine {
 protected:
  void SetUp() override {
    net_.emplace("BOARD");
    board_.serve(net_->root());
    table_ = std::make_unique<AttachTable>();  // looks at the table without joining it
  }
  void TearDown() override {
    peers_.clear();
    table_.reset();
    board_.stop();
  }

  ChildProcess& Start() {
    peers_.push_back(std::make_unique<ChildProcess>(ZRVDLL_PEER, std::vector<std::string>{}));
    std::string ready = peers_.back()->line(20s);
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    pids_.push_back(ready.size() > 6 ? std::stoi(ready.substr(6)) : -1);
    return *peers_.back();
  }
  static std::string Ask(ChildProcess& p, const std::string& command) {
    p.send(command + "\n");
    return p.line(20s);
  }
  std::vector<KpxMessage> FinalStates() {
    std::vector<KpxMessage> out;
    for (auto& m : Received(KpxMsg::HostState))
      if (m.GetWord(0) == KpxHostState::Unloaded) out.push_back(m);
    return out;
  }
  // Waits until `n` processes read events.
  bool Readers(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (table_->OtherReaders(nullptr).size() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<AttachTable> table_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
  std::vector<pid_t> pids_;
};

TEST_F(Processes, ThreeLoadsOneSetUpAndOneFinalStateAtTheLastUnload) {
  for (int i = 1; i <= 3; ++i) {
    Start();
    EXPECT_EQ(table_->Count(), i);
  }
  // Only the first asked for the set-up, and the board got it once.
  ASSERT_TRUE(AwaitSetUps(1));
  EXPECT_EQ(Drain(kMiscQueue, KpxMsg::Reinitialize), 0);
  EXPECT_EQ(Received(KpxMsg::SetVoltageThresholds).size(), 1u);

  EXPECT_EQ(Ask(*peers_[1], "quit"), "");
  EXPECT_EQ(peers_[1]->wait(20s), 0);
  EXPECT_EQ(table_->Count(), 2);
  peers_[0]->kill();  // dies without detaching: no longer counted
  EXPECT_EQ(peers_[0]->wait(20s), 128 + SIGKILL);
  EXPECT_EQ(table_->Count(), 1);
  EXPECT_TRUE(FinalStates().empty());

  EXPECT_EQ(Ask(*peers_[2], "quick"), "");  // a quick exit detaches too
  EXPECT_EQ(peers_[2]->wait(20s), 0);
  EXPECT_EQ(table_->Count(), 0);
  EXPECT_TRUE(AwaitReceived(KpxMsg::HostState, 1));
  EXPECT_EQ(FinalStates().size(), 1u);
}

TEST_F(Processes, TheHousekeepingPassesToAnotherProcessWhenItsHolderEnds) {
  ChildProcess& a = Start();
  ASSERT_TRUE(AwaitSetUps(1));  // a holds the housekeeping and served the first set-up
  ChildProcess& b = Start();
  board_.setup_request();
  ASSERT_TRUE(AwaitSetUps(2));  // one holder: one set-up per request

  // Killed: b takes over (with a reader and a writer of its own) and serves the next requests.
  a.kill();
  EXPECT_EQ(a.wait(20s), 128 + SIGKILL);
  board_.setup_request();
  ASSERT_TRUE(AwaitSetUps(3));
  board_.text_request(1805);
  ASSERT_TRUE(AwaitReceived(KpxMsg::TextReply, 1));
  EXPECT_EQ(board_.snapshot().host.text, "Server hung");

  // The other way a holder ends: its process unloads the library. c, loaded later, serves then.
  ChildProcess& c = Start();
  EXPECT_EQ(Ask(b, "quit"), "");
  EXPECT_EQ(b.wait(20s), 0);
  board_.setup_request();
  ASSERT_TRUE(AwaitSetUps(4));
  EXPECT_EQ(Received(KpxMsg::SetVoltageThresholds).size(), 4u);
  EXPECT_EQ(Ask(c, "quit"), "");
  EXPECT_EQ(c.wait(20s), 0);
}

TEST_F(Processes, AForwardedEventIsHandledOnceByEachReadingProcess) {
  ChildProcess& a = Start();
  ChildProcess& b = Start();
  ChildProcess& idle = Start();  // attached, opens the board, never reads events
  for (ChildProcess* p : {&a, &b, &idle}) EXPECT_EQ(Ask(*p, "open"), "open 2");
  a.send("events\n");
  b.send("events\n");
  ASSERT_TRUE(Readers(2));

  board_.indicate(1802);
  board_.indicate(1801);
  board_.indicate(1808);
  // Each reader sees each event once: its own take or the other's forwarded copy (in the order
  // they reach it).
  for (ChildProcess* p : {&a, &b}) {
    std::multiset<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.insert(p->line(20s));
    EXPECT_EQ(seen, (std::multiset<std::string>{"event 8", "event 9", "event 12"}));
  }
  EXPECT_TRUE(AwaitReceived(KpxMsg::IndicationAck, 3));
  EXPECT_EQ(Received(KpxMsg::IndicationAck).size(), 3u);  // forwarded copies are not acknowledged
  MessageQueue events(kEventQueue, 40, "KPX_QUEUE_MUTEX");
  EXPECT_EQ(events.Count(), 0);  // nothing waits for the idle process

  // A reader that dies gets nothing more; the other still gets every event once.
  a.kill();
  EXPECT_EQ(a.wait(20s), 128 + SIGKILL);
  board_.indicate(1811);
  board_.indicate(1813);
  EXPECT_EQ(b.line(20s), "event 5");
  EXPECT_EQ(b.line(20s), "event 5");
  EXPECT_TRUE(AwaitReceived(KpxMsg::IndicationAck, 5));
  EXPECT_EQ(events.Count(), 0);
}

}  // namespace
