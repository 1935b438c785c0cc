/*
 * Exercises BoardConsole from the far end of its link, with the board's clock running a hundred
 * times faster than real time. Host feeds attention bytes and packets in through FromHost; what
 * the board sends comes back through a callback on the console's worker thread, which records it
 * and normally acknowledges it. The test thread waits in Next, which turns the recorded packets
 * into whole messages, while Sent gives the raw traffic in arrival order. Most checks on that raw
 * traffic depend on which packet comes first, so a test starts with a fresh Host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boardsim/board_console.h"
#include "kpxproto.h"
#include "plat/clock.h"

namespace {

using boardsim::ConsoleBoardState;
using boardsim::ConsoleFaults;
using boardsim::BoardConsole;
using Bytes = std::vector<BYTE>;

// Reads a little-endian word: the bytes 34 12 (hex) give 0x1234.
WORD word_at(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// These are the credentials Host::LogIn sends, so a Host built with another account can't use
// LogIn.
ConsoleBoardState account() {
  ConsoleBoardState s;
  s.user = "operator";
  s.password = "secret";
  return s;
}

// A board message put back together from its fragments. Status and text are filled in for replies
// and alerts only; for other types they stay zero and empty, and the content is in bytes.
struct Message {
  WORD type = 0;
  WORD status = 0;
  std::string text;
  Bytes bytes;
  std::vector<Bytes> packets;  // the data packets that carried it
};

// Plays the host's side: acknowledges the board's data packets (unless told not to), and reads
// whole messages back, skipping repeats by sequence.
class Host {
 public:
  explicit Host(ConsoleBoardState state = account())
      : firmware_(std::make_unique<BoardConsole>([this](const Bytes& p) { Received(p); }, std::move(state))),
        board_(firmware_.get()) {}

  BoardConsole& fw() { return *firmware_; }
  // Affects only packets that arrive afterwards. One recorded while acking was off is not
  // acknowledged later, so the test must acknowledge it by hand or wait for a resend.
  void SetAcking(bool on) {
    std::lock_guard hold(mutex_);
    acking_ = on;
  }

  // A bare byte with no packet around it, so it uses up no host sequence number.
  void Attention() { firmware_->FromHost({BoardConsole::kAttention}); }
  // Sends a host message in a kind-1 packet; `sequence` < 0 takes the next one.
  BYTE Send(WORD type, const Bytes& body, int sequence = -1) {
    // An explicit sequence leaves next_sequence_ alone, so a simulated resend doesn't disturb the
    // numbering of later packets. The counter is a BYTE and wraps from 255 to 0.
    BYTE seq = sequence < 0 ? next_sequence_++ : static_cast<BYTE>(sequence);
    Bytes m = boardsim::ConsoleMessageBytes(type, body);
    // The whole message travels as one fragment, so the total length and the data length are the
    // same.
    firmware_->FromHost(boardsim::LinkPacket(1, seq, static_cast<WORD>(m.size()), 1, m.data(), static_cast<WORD>(m.size())));
    return seq;
  }
  BYTE Command(const std::string& line, int sequence = -1) {
    return Send(CONSOLE_MSG_COMMAND, Bytes(line.begin(), line.end()), sequence);
  }
  BYTE Login(const std::string& user, const std::string& password) {
    Bytes body;
    // Each string is preceded by a two-byte length whose high byte is fixed at zero, which limits
    // it to 255 characters. "operator" and "secret" give 8 0, eight characters, 6 0, six
    // characters: 18 bytes.
    for (const std::string* s : {&user, &password}) {
      body.push_back(static_cast<BYTE>(s->size()));
      body.push_back(0);
      body.insert(body.end(), s->begin(), s->end());
    }
    return Send(CONSOLE_MSG_LOGIN, body);
  }

  // The next whole message of the board, within `limit` real time.
  std::optional<Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Message m;
    std::size_t fragments = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(mutex_);
    for (;;) {
      // The wait releases the mutex, which lets Received append packets; it is held again while
      // the packet is taken.
      if (!changed_.wait_until(hold, deadline, [&] { return read_ < packets_.size(); })) return std::nullopt;
      Bytes p = packets_[read_++];
      // Two-byte packets are acknowledgements. Damaged packets are dropped here too, leaving the
      // good copy to be read later.
      if (p.size() == 2 || !CheckPacket(p.data(), p.size())) continue;
      // Comparing with the last sequence is enough for acknowledged data, since the board doesn't
      // move on until the current packet is acknowledged.
      if (seen_any_ && p[1] == last_sequence_ && p[0] == CONSOLE_PACKET_DATA_ACK) continue;  // a repeat
      seen_any_ = true;
      last_sequence_ = p[1];
      ConsolePacket h;
      std::memcpy(&h, p.data(), sizeof h);
      // The fragment count is taken from the first packet of the message and decides when the
      // message is complete.
      if (m.packets.empty()) fragments = h.fragments;
      m.packets.push_back(p);
      // The data follows a 12-byte header; the two bytes after it are left out.
      m.bytes.insert(m.bytes.end(), p.begin() + 12, p.begin() + 12 + h.data_length);
      if (m.packets.size() < fragments) continue;
      m.type = word_at(m.bytes.data());
      // Replies and alerts hold the type at offset 0, a length at 2, the status at 4, the text
      // length at 6 and the text from 8. The login prompt has ten characters, so its message is 18
      // bytes.
      if ((m.type == CONSOLE_MSG_REPLY || m.type == CONSOLE_MSG_ALERT) && m.bytes.size() >= 8) {
        m.status = word_at(m.bytes.data() + 4);
        m.text.assign(m.bytes.begin() + 8, m.bytes.begin() + 8 + word_at(m.bytes.data() + 6));
      }
      return m;
    }
  }
  // Everything the board sent so far, packets and acknowledgements.
  std::vector<Bytes> Sent() {
    std::lock_guard hold(mutex_);
    return packets_;
  }
  // Counts everything received, including acknowledgements, repeats and damaged packets, from the
  // start of the Host and not from the last read.
  bool WaitSent(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return packets_.size() >= count; });
  }
  // Takes the next unread message as the answer, so earlier messages must have been read first.
  // Without a reply, *status keeps the caller's value.
  std::string Run(const std::string& line, WORD* status = nullptr) {
    Command(line);
    auto m = Next();
    if (!m) return "<no reply>";
    if (status) *status = m->status;
    return m->text;
  }
  // Reads both answers, which leaves no unread message behind for the first command of the test.
  void LogIn() {
    Attention();
    EXPECT_EQ(Next()->text, "login   : ");
    Login("operator", "secret");
    EXPECT_EQ(Next()->type, CONSOLE_MSG_LOGIN_ACCEPTED);
  }

 private:
  // Called on the console's worker thread. The mutex is released before the acknowledgement goes
  // back into the console, so the two never nest. A packet that fails its check is recorded but
  // not acknowledged, which makes the board send it again.
  void Received(const Bytes& p) {
    bool ack;
    {
      std::lock_guard hold(mutex_);
      packets_.push_back(p);
      ack = acking_;
    }
    changed_.notify_all();
    if (ack && p.size() > 2 && p[0] == CONSOLE_PACKET_DATA_ACK && CheckPacket(p.data(), p.size()))
      board_->FromHost({CONSOLE_PACKET_ACK, p[1]});
  }

  // Guards the packet list, the read position, the acking flag and the repeat detection.
  // next_sequence_ is left out because only the test thread uses it, through Send.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> packets_;
  // Index of the next unread packet. Packets are never erased, so Sent still shows what Next has
  // consumed or skipped.
  std::size_t read_ = 0;
  bool acking_ = true;
  // Needed because last_sequence_ starts at 0: without it, a first board packet numbered 0 would
  // be taken for a repeat.
  bool seen_any_ = false;
  BYTE last_sequence_ = 0;
  BYTE next_sequence_ = 0;
  std::unique_ptr<BoardConsole> firmware_;  // its worker, which runs Received, ends before the members above
  // Received runs only on the console's worker thread, which ends inside the console's destructor,
  // so this stays valid there even while the unique_ptr above is being reset.
  BoardConsole* board_;
};

class BoardConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::clock::set_scale(100); }  // the board's 2 s resend in 20 ms
  // The scale is global, so it is put back for whatever runs next in the process.
  void TearDown() override { plat::clock::set_scale(1); }
};

TEST_F(BoardConsoleTest, AttentionPromptsLoginIsCheckedAndRepeatedCommandsRunOnce) {
  Host host;
  host.Attention();
  auto prompt = host.Next();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->type, CONSOLE_MSG_REPLY);
  EXPECT_EQ(prompt->text, "login   : ");
  const Bytes& p = prompt->packets[0];
  EXPECT_EQ(p[0], CONSOLE_PACKET_DATA_ACK);
  EXPECT_EQ(word_at(&p[2]), prompt->bytes.size());  // total length
  EXPECT_EQ(word_at(&p[6]), 1);                     // fragments
  // 12 bytes of header and 2 at the end surround the data, hence 14.
  EXPECT_EQ(p.size(), prompt->bytes.size() + 14);

  EXPECT_EQ(host.Run("get voltage").rfind("No active session", 0), 0u);  // before the login
  host.Login("operator", "wrong");
  EXPECT_EQ(host.Next()->type, CONSOLE_MSG_LOGIN_REJECTED);
  host.Login("operator", "secret");
  EXPECT_EQ(host.Next()->type, CONSOLE_MSG_LOGIN_ACCEPTED);
  EXPECT_TRUE(host.fw().LoggedIn());

  BYTE seq = host.Command("reboot server");
  // Passing the earlier sequence is what makes this a resend; a new number would make it a second
  // command.
  host.Command("reboot server", seq);  // the host resent it: acknowledged again, not run again
  auto reply = host.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  host.Command("logout");
  // Had the repeat run again, its reply would be read here in place of the logout's.
  EXPECT_EQ(host.Next()->type, CONSOLE_MSG_LOGOUT_REPLY);
  // The executed list and the traffic are final only once the worker has nothing left to do.
  ASSERT_TRUE(host.fw().WaitIdle());
  auto executed = host.fw().Executed();
  EXPECT_EQ(std::count(executed.begin(), executed.end(), "reboot server"), 1);

  std::vector<Bytes> acks;
  for (const Bytes& b : host.Sent())
    if (b.size() == 2) acks.push_back(b);
  ASSERT_EQ(acks.size(), 6u);  // six host packets, one of them a repeat
  // The attention byte gets no acknowledgement, so the list is: get voltage 0, the logins 1 and 2,
  // reboot server 3 and its repeat 3, logout 4. Entries 3 and 4 therefore carry the same sequence.
  EXPECT_EQ(acks[3], (Bytes{CONSOLE_PACKET_ACK, seq}));
  EXPECT_EQ(acks[4], (Bytes{CONSOLE_PACKET_ACK, seq}));

  // The board's own sequence numbers run on without a gap.
  std::vector<BYTE> sequences;
  for (const Bytes& b : host.Sent())
    if (b.size() > 2) sequences.push_back(b[1]);
  // The cast lets the numbering wrap from 255 to 0. A resend would show up as a repeated number
  // and fail here, so this also needs prompt acknowledgements.
  for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], BYTE(sequences[i - 1] + 1));
}

TEST_F(BoardConsoleTest, CommandsAndTheirReplies) {
  Host host;
  host.LogIn();
  // The rows run in order on one board, and later rows depend on earlier ones. After powerdown the
  // 12 V rails read 0.00, a second powerdown gives 3404 and a reset 3403, until powerup restores
  // the readings. Keep that order when adding rows.
  struct Case {
    const char* line;
    WORD status;
    const char* text;  // the whole reply, or its start when it ends in '*'
  } cases[] = {
      {"get temperature", 0, "Sensor\tCurrent\tPeak\nOn Board\t25.3\t30.0\nRemote\t27.0\t31.5\n"},
      {"get voltage", 0, "Rail\tVolts\n+5V\t5.02\n-5V\t-5.01\n+12V\t12.05\n-12V\t-12.05\n+3.3V\t3.31\n"},
      {"get temperature alerts", 0, "Sensor\tLower\tUpper\tRate\nOn Board\t5.0\t40.0\t2.0\nRemote\t5.0\t45.0\t2.0\n"},
      {"get temperature rising alert start", 0, "Sensor\tStart\nOn Board\t35.0\nRemote\t38.0\n"},
      {"get temperature bias", 0, "Sensor\tBias\nOn Board\t0.0\nRemote\t0.0\n"},
      {"get voltage alerts", 0,
       "Rail\tLower\tUpper\n+5V\t4.75\t5.25\n-5V\t-5.25\t-4.75\n+12V\t11.40\t12.60\n-12V\t-12.60\t-11.40\n+3.3V\t3.14\t3.46\n"},
      {"get state server", 0, "Server State\n1\tOS\tRunning\tNormal\n2\tAgent\tRunning\tNormal\n"},
      {"get state bvx", 0, "BVX State\n\tBVX Restart Code: 0\n*"},
      {"set temperature shutdown 50.0 55.0", 0, "OK\n"},
      {"set temperature upper alert 41.5  46.0", 0, "OK\n"},
      {"set temperature lower alert  5.0  6.0", 0, "OK\n"},
      {"set temperature rising alert  3.0 36.0  4.0 39.0", 0, "OK\n"},
      {"set temperature bias -1.0  0.5", 0, "OK\n"},
      {"set voltage upper alert  5.30 -4.70 12.70 -11.30  3.50", 0, "OK\n"},
      {"set voltage lower alert  4.70 -5.30 11.30 -12.70  3.10", 0, "OK\n"},
      {"set autoanswer AT 9600N8/1H", 0, "OK\n"},
      {"set console 5551234 ATZ 9600N8/1H", 0, "OK\n"},
      {"set pager 5559876 AT 2400N8/1N one two three", 0, "OK\n"},
      {"set temperature bias warm 1.0", 3801, "Invalid argument\n"},
      {"set voltage upper alert 1 2 3", 3801, "Invalid argument\n"},
      {"powerdown server", 0, "OK\n"},
      {"get voltage", 0, "Rail\tVolts\n+5V\t5.02\n-5V\t-5.01\n+12V\t0.00\n-12V\t0.00\n+3.3V\t3.31\n"},
      {"powerdown server", 3404, "Server power is off\n"},
      {"reset server", 3403, "Server is not currently running\n"},
      {"powerup server", 0, "OK\n"},
      {"get voltage", 0, "Rail\tVolts\n+5V\t5.02\n-5V\t-5.01\n+12V\t12.05\n-12V\t-12.05\n+3.3V\t3.31\n"},
      {"powerup server", 3406, "Server Power is already on\n"},
      {"reset server", 0, "OK\n"},
      {"reset bvx", 0, "OK\n"},
      {"reboot bvx", 0, "OK\n"},
      {"update bios", 0, "OK\n"},
      {"update application", 0, "OK\n"},
      {"frobnicate the board", 3800, "Invalid command\n"},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a missing reply fails the status check too.
    WORD status = 0xFFFF;
    std::string text = host.Run(c.line, &status);
    EXPECT_EQ(status, c.status) << c.line;
    std::string want = c.text;
    if (!want.empty() && want.back() == '*') {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(text.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.line << ": " << text;
    } else {
      EXPECT_EQ(text, want) << c.line;
    }
  }
  // Shows that the accepted settings were stored and not just answered with OK. Values go to
  // sensors and rails in order: "3.0 36.0  4.0 39.0" is a pair for each sensor, so the second
  // sensor starts at 39.0.
  ConsoleBoardState s = host.fw().State();
  EXPECT_DOUBLE_EQ(s.temperatures[0].upper, 41.5);
  EXPECT_DOUBLE_EQ(s.temperatures[1].shutdown, 55.0);
  EXPECT_DOUBLE_EQ(s.temperatures[1].rising_start, 39.0);
  // Still the value from the valid command; the later "warm 1.0" was rejected without changing it.
  EXPECT_DOUBLE_EQ(s.temperatures[0].bias, -1.0);
  EXPECT_DOUBLE_EQ(s.voltages[3].upper, -11.30);
  EXPECT_DOUBLE_EQ(s.voltages[4].lower, 3.10);
  EXPECT_EQ(s.console, "5551234 ATZ 9600N8/1H");
  EXPECT_EQ(s.pager, "5559876 AT 2400N8/1N one two three");
  EXPECT_TRUE(s.server_powered);
  std::string state = host.Run("get state bvx");
  EXPECT_NE(state.find("\tAgent Version: 1.0\n"), std::string::npos);
  EXPECT_NE(state.find("\t\tPowerControl: SUPPORTED\n"), std::string::npos);
  EXPECT_LE(state.size(), 996u);
}

TEST_F(BoardConsoleTest, LongMessagesAreFragmentedAndSentStopAndWait) {
  Host host;
  host.LogIn();
  ConsoleFaults f;
  f.fragment_size = 200;
  host.fw().SetFaults(f);
  // Switched off only after the login, whose own packets need acknowledging.
  host.SetAcking(false);
  std::size_t before = host.Sent().size();
  host.Command("get state bvx");
  ASSERT_TRUE(host.WaitSent(before + 2));  // the host's ack of the command... and one fragment
  BYTE first_fragment = host.Sent().back()[1];
  auto early = host.Sent();
  // Resends of the first fragment may be in the list and are allowed, as they keep its sequence.
  // Any other sequence means the board went on without an acknowledgement.
  for (std::size_t i = before; i < early.size(); ++i) {
    if (early[i].size() > 2) {
      EXPECT_EQ(early[i][1], first_fragment) << "sent before its predecessor's ack";
    }
  }
  host.SetAcking(true);
  // Turning acking back on does nothing for the fragment already recorded, so it is acknowledged
  // by hand to release the rest.
  host.fw().FromHost({CONSOLE_PACKET_ACK, first_fragment});
  auto m = host.Next();
  ASSERT_TRUE(m);
  ASSERT_GE(m->packets.size(), 3u);
  ConsolePacket first;
  std::memcpy(&first, m->packets[0].data(), sizeof first);
  EXPECT_EQ(first.fragments, m->packets.size());
  EXPECT_EQ(first.total_length, m->bytes.size());
  EXPECT_EQ(first.data_length, 200);
  EXPECT_EQ(m->text.rfind("BVX State\n", 0), 0u);
  // The message's own length field leaves out the four bytes of type and length.
  EXPECT_EQ(word_at(m->bytes.data() + 2), m->bytes.size() - 4);
}

TEST_F(BoardConsoleTest, FaultKnobs) {
  struct Case {
    const char* name;
    ConsoleFaults faults;
    // A plain function pointer, so the checks can't capture anything and work only on the Host
    // passed in. A failed ASSERT leaves just that check, and the loop goes on to the next case.
    void (*check)(Host&);
  };
  Case cases[] = {
      {"drop: sent again after the resend time", ConsoleFaults{.drop_packets = 1},
       [](Host& h) {
         DWORD start = plat::GetTickCount();
         h.Attention();
         ASSERT_TRUE(h.Next());
         // Tick counts are board time, so the 2 s wait passes in about 20 ms. The unsigned
         // subtraction stays right if the counter wraps.
         EXPECT_GE(plat::GetTickCount() - start, BoardConsole::kResendAfter);
       }},
      {"corrupt: a bad packet CRC, then the good packet", ConsoleFaults{.corrupt_packets = 1},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         auto sent = h.Sent();
         // Attention isn't acknowledged, so the damaged prompt is the first packet sent and its
         // resend the second.
         EXPECT_FALSE(CheckPacket(sent[0].data(), sent[0].size()));
         EXPECT_TRUE(CheckPacket(sent[1].data(), sent[1].size()));
       }},
      {"duplicate: every packet twice", ConsoleFaults{.duplicate_packets = true},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         // Next returns after the first copy, when the second may still be on its way.
         ASSERT_TRUE(h.WaitSent(2));
         EXPECT_EQ(h.Sent()[0], h.Sent()[1]);
       }},
      {"withheld acks", ConsoleFaults{.withhold_acks = true},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         h.Command("get voltage");
         ASSERT_TRUE(h.Next());
         // The command is answered all the same; only the two-byte packets must be absent.
         for (const Bytes& b : h.Sent()) EXPECT_NE(b.size(), 2u);
       }},
      {"wrong ack sequence", ConsoleFaults{.wrong_acks = 1},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         BYTE seq = h.Command("get voltage");
         ASSERT_TRUE(h.Next());
         // Entry 0 is the prompt and entry 1 the acknowledgement. The command is the host's first
         // packet, sequence 0, so the wrong acknowledgement carries 1.
         EXPECT_EQ(h.Sent()[1], (Bytes{CONSOLE_PACKET_ACK, BYTE(seq + 1)}));
       }},
      {"delayed acks", ConsoleFaults{.ack_delay_ms = 20000},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         BYTE seq = h.Command("get voltage");
         ASSERT_TRUE(h.Next());
         // The acknowledgement comes 20 s of board time late, about 200 ms real, so it has to be
         // waited for after the reply.
         ASSERT_TRUE(h.WaitSent(3));
         EXPECT_GT(h.Sent()[1].size(), 2u);  // the reply went out before the acknowledgement
         EXPECT_EQ(h.Sent()[2], (Bytes{CONSOLE_PACKET_ACK, seq}));
       }},
      {"skipped sequence", ConsoleFaults{.skip_sequences = 1},
       [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         h.Attention();
         ASSERT_TRUE(h.Next());
         auto sent = h.Sent();
         EXPECT_EQ(sent[0][1], 1);  // 0 was skipped
         // Only one number is skipped: the second prompt follows on directly.
         EXPECT_EQ(sent[1][1], 2);
       }},
      {"kind 0 data, fragments sent without waiting", ConsoleFaults{.unacknowledged_data = true, .fragment_size = 5},
       [](Host& h) {
         // With no acknowledgements from the host, the message can be completed only if the board
         // doesn't wait for them.
         h.SetAcking(false);
         h.Attention();
         auto m = h.Next();
         ASSERT_TRUE(m);
         EXPECT_EQ(m->text, "login   : ");
         // Fragments of 5, 5, 5 and 3 bytes.
         ASSERT_EQ(m->packets.size(), 4u);  // 18 bytes in fives
         for (const Bytes& p : m->packets) EXPECT_EQ(p[0], CONSOLE_PACKET_DATA);
       }},
      {"busy prompt", ConsoleFaults{.busy = true}, [](Host& h) {
         h.Attention();
         EXPECT_EQ(h.Next()->text, "BVX Busy...");
       }},
      {"silent board", ConsoleFaults{.silent = true}, [](Host& h) {
         h.Attention();
         // 300 ms real is 30 s of board time, well past the 2 s resend time.
         EXPECT_FALSE(h.Next(std::chrono::milliseconds(300)));
       }},
      {"refused login", ConsoleFaults{.refuse_login = true}, [](Host& h) {
         h.Attention();
         ASSERT_TRUE(h.Next());
         // These credentials match the account, so the rejection can come only from the fault.
         h.Login("operator", "secret");
         EXPECT_EQ(h.Next()->type, CONSOLE_MSG_LOGIN_REJECTED);
       }},
      {"late replies", ConsoleFaults{.reply_delay_ms = 40000}, [](Host& h) {
         DWORD start = plat::GetTickCount();
         h.Attention();
         ASSERT_TRUE(h.Next());
         // 40 s of board time is about 400 ms real, well inside the limit of Next.
         EXPECT_GE(plat::GetTickCount() - start, 40000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Host for each case keeps faults from carrying over and makes the packet positions
    // count from zero.
    Host host;
    host.fw().SetFaults(c.faults);
    c.check(host);
  }
}

TEST_F(BoardConsoleTest, AlertsAndRawMessagesReachTheHost) {
  Host host;
  host.LogIn();
  host.fw().Alert(0x4000, "line1\nline2\n");
  auto alert = host.Next();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->type, CONSOLE_MSG_ALERT);
  EXPECT_EQ(alert->status, 0x4000);
  EXPECT_EQ(alert->text, "line1\nline2\n");
  host.fw().SendMessage(CONSOLE_MSG_DROPPED, {1, 2});
  // Next decodes status and text only for replies and alerts, so the type is what can be checked
  // here.
  EXPECT_EQ(host.Next()->type, CONSOLE_MSG_DROPPED);
}

TEST_F(BoardConsoleTest, ControlCommandsAndReset) {
  // Starts from the default state, so the login further down works only through the account set by
  // the first row.
  Host host(ConsoleBoardState{});
  // The rows act on one board and their effects add up. Sensor and rail numbers start at 1:
  // temperature 2 changes temperatures[1], and voltage 6 is refused because there are five rails.
  struct Case {
    std::vector<std::string> words;
    const char* answer;
  } cases[] = {
      {{"account", "admin", "pw"}, "ok account\n"},
      {{"fault", "busy", "on"}, "ok fault busy\n"},
      {{"fault", "fragment-size", "0"}, "error unknown fault fragment-size\n"},
      {{"fault", "drop", "-1"}, "error bad fault value\n"},
      {{"fault", "jitter", "1"}, "error unknown fault jitter\n"},
      {{"temperature", "2", "33.5"}, "ok temperature\n"},
      {{"voltage", "6", "1.0"}, "error bad voltage\n"},
      {{"power", "off"}, "ok power off\n"},
      {{"alert", "0x4000", "door", "open"}, "ok alert\n"},
      {{"frob"}, "error unknown console command frob\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(host.fw().Control(c.words), c.answer) << c.words[0];
  // The rejected fault commands after "busy on" have left it set.
  EXPECT_TRUE(host.fw().Faults().busy);
  ConsoleBoardState s = host.fw().State();
  EXPECT_EQ(s.user, "admin");
  EXPECT_DOUBLE_EQ(s.temperatures[1].reading, 33.5);
  EXPECT_FALSE(s.server_powered);
  auto alert = host.Next();
  ASSERT_TRUE(alert);
  // The words after the code are joined with a space and end in a newline. The alert arrives
  // although nobody has logged in and the board is set to busy.
  EXPECT_EQ(alert->text, "door open\n");
  // Must come before the login, as the busy fault is still on and would replace the login prompt.
  EXPECT_EQ(host.fw().Control({"faults", "clear"}), "ok faults clear\n");

  host.Attention();
  ASSERT_TRUE(host.Next());
  host.Login("admin", "pw");
  EXPECT_EQ(host.Next()->type, CONSOLE_MSG_LOGIN_ACCEPTED);
  EXPECT_NE(host.fw().Show().find("console logged-in yes\n"), std::string::npos);
  host.fw().Reset();  // the board restarts: the session is gone
  EXPECT_FALSE(host.fw().LoggedIn());
  // The same command is refused as before any login, which shows from the host's side that the
  // session has ended.
  EXPECT_EQ(host.Run("get voltage").rfind("No active session", 0), 0u);
}

}  // namespace
