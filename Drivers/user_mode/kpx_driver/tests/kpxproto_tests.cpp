/*
 * Checks the console protocol at packet level: the checksum and the packet test on their own, then
 * a ConsoleSession driven through an in-memory transport. A test plays the board by calling
 * Deliver with packets it built and reads what the session sent from Written, acknowledgements
 * included; received messages come out through KpxWaitForMessage or PopAlert. The fixture counts
 * handles and packet buffers around its tests. Several tests speed up the clock with set_scale, so
 * limits given in clock time pass quickly, while std::chrono waits stay in real time.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kpxproto.h"
#include "memory_transport.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

namespace {

using kpxtest::MakePacket;
using kpxtest::MemoryTransport;
using kpxtest::MessageData;
using kpxtest::StatusText;
using namespace std::chrono_literals;

std::vector<BYTE> Reply(BYTE sequence, const std::string& text, WORD status = 0) {
  return MakePacket(CONSOLE_PACKET_DATA_ACK, sequence, MessageData(CONSOLE_MSG_REPLY, StatusText(status, text)));
}

// Returns a marker for a body that does not unpack, so a damaged message fails the comparison
// instead of text being read unset.
std::string TextOf(const ConsoleMessage& m) {
  WORD status;
  char text[1000];
  if (!UnpackFields(m.body, MessageBodyEnd(&m), "w s", &status, text)) return "<unreadable>";
  return text;
}

// Packing starts at base + 2, just past the two-byte type, so the length field comes from
// PackFields and is not set by hand.
ConsoleMessage Command(const char* line) {
  ConsoleMessage m;
  m.type = CONSOLE_MSG_COMMAND;
  WORD counter = 0;
  auto* base = reinterpret_cast<BYTE*>(&m);
  PackFields(base + 2, base + sizeof m, &counter, "s", line);
  return m;
}

// The figure covers the threads of the process together, so a spinning protocol thread counts as
// much as a spinning caller.
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------------------------

TEST(ConsoleCrc16, VectorsAndTheXmodemRelation) {
  EXPECT_EQ(ConsoleCrc16("abc", 3), 0x1EE4);
  EXPECT_EQ(ConsoleCrc16(nullptr, 0), 0);

  // Bitwise CRC-16/XMODEM as a reference.
  auto xmodem = [](const std::vector<BYTE>& d) {
    unsigned crc = 0;
    for (BYTE b : d) {
      crc ^= unsigned(b) << 8;
      for (int i = 0; i < 8; ++i) crc = ((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1) & 0xFFFF;
    }
    return static_cast<WORD>(crc);
  };
  // Tests the reference itself against the standard check string before anything is judged by it.
  ASSERT_EQ(xmodem({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
  std::mt19937 random(19);
  for (int round = 0; round < 200; ++round) {
    std::vector<BYTE> d(random() % 300);
    for (BYTE& b : d) b = static_cast<BYTE>(random());
    std::vector<BYTE> padded = d;
    // XMODEM runs 16 zero bits through after the data and ConsoleCrc16 does not; adding two zero
    // bytes to the latter's input makes the two agree.
    padded.push_back(0);
    padded.push_back(0);
    EXPECT_EQ(xmodem(d), ConsoleCrc16(padded.data(), padded.size())) << "length " << d.size();
  }
}

TEST(CheckPacket, Table) {
  std::vector<BYTE> good = MakePacket(1, 3, {1, 2, 3});
  std::vector<BYTE> bad_header = good;
  // Byte 6 lies in the ten bytes that the header checksum covers; the last byte, changed below,
  // belongs to the packet checksum.
  bad_header[6] ^= 1;
  std::vector<BYTE> bad_crc = good;
  bad_crc.back() ^= 1;
  // An acknowledgement is exactly two bytes starting with 2. Other packets need at least the
  // 12-byte header and the 2-byte checksum, 14 in total, so 13 zeros are one byte short while
  // MakePacket(0, 0, {}) just passes.
  struct Case {
    std::vector<BYTE> bytes;
    BOOL valid;
  } cases[] = {
      {{}, FALSE},
      {{2}, FALSE},
      {{2, 9}, TRUE},
      {{1, 9}, FALSE},
      {{2, 9, 0}, FALSE},
      {std::vector<BYTE>(13, 0), FALSE},
      {MakePacket(0, 0, {}), TRUE},
      {good, TRUE},
      {bad_header, FALSE},
      {bad_crc, FALSE},
      {MakePacket(7, 0, {4}), TRUE},  // any kind passes the test
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(CheckPacket(cases[i].bytes.data(), cases[i].bytes.size()), cases[i].valid) << "case " << i;
}

// ---------------------------------------------------------------------------------------------

class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("HOST");
    // The counts are taken after the temporary machine is up and compared before it goes, so what
    // it holds itself does not look like a leak.
    handles_ = plat::handle_count();
    pool_ = PacketBufferPool::InUseCount();
  }
  void TearDown() override {
    // The session has to go first: its destruction gives back the buffers and handles counted
    // below.
    session_.reset();
    plat::clock::set_scale(1);
    EXPECT_EQ(PacketBufferPool::InUseCount(), pool_) << "buffers leaked";
    EXPECT_EQ(plat::handle_count(), handles_) << "handles leaked";
    net_.reset();
  }
  // The session takes over the transport, so the returned pointer is good until session_ is reset
  // or replaced. Without acknowledge a test has to answer the session's packets itself or see them
  // resent.
  MemoryTransport* Open(bool acknowledge = true) {
    auto* transport = new MemoryTransport;
    if (acknowledge) transport->AckEverything();
    session_ = std::make_unique<ConsoleSession>();
    EXPECT_TRUE(session_->Open(transport, nullptr, nullptr));
    return transport;
  }
  // The next message of `type`, or "" with the error.
  std::string Wait(WORD type, DWORD* error = nullptr) {
    ConsoleMessage m;
    if (!session_->KpxWaitForMessage(type, &m)) {
      if (error) *error = plat::GetLastError();
      return "";
    }
    return TextOf(m);
  }

  std::optional<plat::testkit::TempNet> net_;
  std::size_t handles_ = 0;
  int pool_ = 0;
  std::unique_ptr<ConsoleSession> session_;
};

TEST_F(ConsoleSessionTest, OutboundPacketsAreByteExactAndSequencesWrapInOrder) {
  MemoryTransport* t = Open();
  ConsoleMessage m{CONSOLE_MSG_COMMAND, 3, {'a', 'b', 'c'}};
  ASSERT_TRUE(session_->ConsoleSend(&m, nullptr));
  ASSERT_TRUE(t->WaitWritten(1));
  std::vector<BYTE> first = t->Written()[0].bytes;
  WORD hcrc = ConsoleCrc16(first.data(), 10);
  // 12 header bytes, 7 of message (4 of type and length plus three letters) and 2 of checksum make
  // 21, which is 3 + 18. The header checksum covers the first ten bytes, the packet checksum
  // everything before itself.
  std::vector<BYTE> expected = {1, 0, 7, 0, 0, 0, 1, 0, 7, 0, BYTE(hcrc), BYTE(hcrc >> 8), 19, 0, 3, 0, 'a', 'b', 'c'};
  WORD pcrc = ConsoleCrc16(expected.data(), expected.size());
  expected.push_back(BYTE(pcrc));
  expected.push_back(BYTE(pcrc >> 8));
  EXPECT_EQ(first, expected);  // n + 18 bytes

  // These 256 sends bring the total to 257, so the one-byte sequence runs past 255: packet 256
  // carries 0, and the last one of the test, packet 320, carries 64.
  for (int i = 1; i < 257; ++i) ASSERT_TRUE(session_->ConsoleSend(&m, nullptr));
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < 16; ++i) EXPECT_TRUE(session_->ConsoleSend(&m, nullptr));
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(t->WaitWritten(257 + 64));
  auto written = t->Written();
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i].bytes[1], i % 256) << "packet " << i;
}

TEST_F(ConsoleSessionTest, InboundAcknowledgementRepeatsWrongSequenceAndKindZero) {
  MemoryTransport* t = Open(false);
  t->Deliver(Reply(200, "first"));   // fixes the expected sequence
  t->Deliver(Reply(200, "first"));   // a repeat
  t->Deliver(Reply(7, "wrong"));     // another sequence: acknowledged, dropped
  // Kind 0 is delivered without an acknowledgement and does not move the expected sequence: 201 is
  // still accepted after it.
  t->Deliver(MakePacket(CONSOLE_PACKET_DATA, 99, MessageData(13, StatusText(0, "kind 0"))));
  t->Deliver(Reply(201, "second"));
  t->Deliver(Reply(202, "end"));
  EXPECT_EQ(Wait(13), "first");
  EXPECT_EQ(Wait(13), "kind 0");
  EXPECT_EQ(Wait(13), "second");
  EXPECT_EQ(Wait(13), "end");
  auto acks = t->Written();
  // Six packets bring five acknowledgements: the repeat is answered again, since its sender may
  // have missed the first answer, but delivered once, and 7 is answered although dropped.
  std::vector<std::vector<BYTE>> expected = {{2, 200}, {2, 200}, {2, 7}, {2, 201}, {2, 202}};
  ASSERT_EQ(acks.size(), expected.size());
  for (std::size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i].bytes, expected[i]) << i;
}

TEST_F(ConsoleSessionTest, ThreeFragmentsAreDeliveredOnceAfterTheLast) {
  // At this scale a 30 s wait passes in 0.3 s of real time.
  plat::clock::set_scale(100);
  MemoryTransport* t = Open(false);
  std::string text(900, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::vector<BYTE> message = MessageData(13, StatusText(0, text));  // 908 bytes
  std::vector<BYTE> p1(message.begin(), message.begin() + 300), p2(message.begin() + 300, message.begin() + 600),
      p3(message.begin() + 600, message.end());
  t->Deliver(MakePacket(1, 0, p1, 3, static_cast<int>(message.size())));
  t->Deliver(MakePacket(1, 1, p2, 0, 0));  // only kind, sequence and data length are read here
  // Two acknowledgements mean that both fragments have reached the session, so the time-out that
  // follows shows the message being held back and not a slow thread.
  ASSERT_TRUE(t->WaitWritten(2));
  DWORD error = 0;
  EXPECT_EQ(Wait(13, &error), "");
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
  t->Deliver(MakePacket(1, 2, p3, 9, 1));
  ConsoleMessage m;
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(&m), reinterpret_cast<BYTE*>(&m) + message.size()), message);
  EXPECT_EQ(Wait(13, &error), "");  // once only
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
}

TEST_F(ConsoleSessionTest, HostileLengthsAreBoundedAndNoStaleBytesAreDelivered) {
  plat::clock::set_scale(100);
  MemoryTransport* t = Open(false);
  // Filling two pool buffers with 0xEE and returning them makes a copy that runs past the received
  // length visible, because no_junk expects zeros there.
  auto dirty_pool = [] {  // the next buffers handed out hold old bytes
    PacketBuffer* a = PacketBufferPool::Allocate();
    PacketBuffer* b = PacketBufferPool::Allocate();
    std::vector<BYTE> junk(4000, 0xEE);
    a->Append(junk.data(), junk.size());
    b->Append(junk.data(), junk.size());
    PacketBufferPool::Free(b, __FILE__, __LINE__);
    PacketBufferPool::Free(a, __FILE__, __LINE__);
  };
  auto no_junk = [](const ConsoleMessage& m, std::size_t from) {
    auto* b = reinterpret_cast<const BYTE*>(&m);
    for (std::size_t i = from; i < sizeof m; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  BYTE seq = 0;
  ConsoleMessage m;

  // A message longer than the 1004-byte buffer is cut to it.
  std::vector<BYTE> big = MessageData(13, std::vector<BYTE>(1096, 'b'));
  // The message is 4 + 1096 = 1100 bytes; cut to 1004 it keeps 1000 bytes of body.
  t->Deliver(MakePacket(1, seq++, big));
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(m.length, 1000);
  EXPECT_EQ(m.body[999], 'b');

  // A total length beyond the bytes received copies only what came.
  dirty_pool();
  std::vector<BYTE> small = MessageData(13, StatusText(0, "ab"));  // 8 bytes
  t->Deliver(MakePacket(1, seq++, small, 1, 600));
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(TextOf(m), "ab");
  EXPECT_TRUE(no_junk(m, small.size()));

  // A body length beyond the message is cut to the bytes held.
  std::vector<BYTE> liar = {13, 0, 0xE8, 0x03, 0, 0};
  dirty_pool();
  // The length bytes 0xE8 0x03 claim 1000, but just two bytes follow them, so the length is cut to
  // 2.
  t->Deliver(MakePacket(1, seq++, liar));
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(m.length, 2);
  EXPECT_TRUE(no_junk(m, liar.size()));

  // A data length beyond the packet: dropped.
  t->Deliver(MakePacket(1, seq++, small, 1, -1, 50));
  // Fragments whose lengths do not add up: only the bytes that came are delivered.
  dirty_pool();
  std::vector<BYTE> part = MessageData(13, StatusText(0, std::string(92, 'p')));  // 100 bytes
  // The malformed packet before this one still used up a sequence number: the counter goes on past
  // it and this fragment is accepted.
  t->Deliver(MakePacket(1, seq++, part, 2, 500));
  t->Deliver(MakePacket(1, seq++, std::vector<BYTE>(50, 'q'), 0, 0));
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(m.length, 96);  // its own body length, within the bytes held
  // 100 + 50 = 150 bytes came of the 500 announced; less the 4 of type and length, body[145] is
  // the last of them.
  EXPECT_EQ(m.body[145], 'q');
  EXPECT_TRUE(no_junk(m, 150));

  // A reassembly that outgrows a packet buffer: dropped whole.
  t->Deliver(MakePacket(1, seq++, MessageData(13, std::vector<BYTE>(986, 'r')), 6, 5000));
  // The first fragment is 990 bytes and five more of 990 follow, 5940 in total, which is more than
  // the buffer takes.
  for (int i = 0; i < 5; ++i) t->Deliver(MakePacket(1, seq++, std::vector<BYTE>(990, 's')));
  t->Deliver(Reply(seq++, "after"));
  ASSERT_TRUE(session_->KpxWaitForMessage(13, &m));
  EXPECT_EQ(TextOf(m), "after");
  DWORD error = 0;
  EXPECT_EQ(Wait(0x1000, &error), "");
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
}

TEST_F(ConsoleSessionTest, AlertsQueueApartFiftySixIsDroppedTypeOneEndsAWait) {
  plat::clock::set_scale(100);
  MemoryTransport* t = Open(false);
  t->Deliver(MakePacket(1, 0, MessageData(CONSOLE_MSG_ALERT, StatusText(0x4000, "old"))));
  t->Deliver(MakePacket(1, 1, MessageData(CONSOLE_MSG_DROPPED, {1, 2, 3})));
  t->Deliver(MakePacket(1, 2, MessageData(CONSOLE_MSG_ALERT, StatusText(7, "new"))));
  // Alerts and the dropped type are acknowledged like other messages, so three writes mean that
  // the session has received these packets.
  ASSERT_TRUE(t->WaitWritten(3));
  DWORD error = 0;
  EXPECT_EQ(Wait(0x1000, &error), "");  // neither the alerts nor 56 reach a waiter
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
  ConsoleMessage m;
  ASSERT_TRUE(session_->PopAlert(&m));
  WORD code;
  char text[1000];
  ASSERT_NE(UnpackFields(m.body, MessageBodyEnd(&m), "w s", &code, text), nullptr);
  EXPECT_EQ(code, 0x4000);
  EXPECT_STREQ(text, "old");
  ASSERT_TRUE(session_->PopAlert(&m));
  EXPECT_EQ(TextOf(m), "new");
  EXPECT_FALSE(session_->PopAlert(&m));

  t->Deliver(MakePacket(1, 3, MessageData(CONSOLE_MSG_LOGIN_REJECTED, {})));
  // The wait asks for 13, but a login refusal ends it with an error of its own; the acceptance
  // further down is handed out as an ordinary message.
  EXPECT_EQ(Wait(13, &error), "");
  EXPECT_EQ(error, KPX_ERROR_LOGIN_REJECTED);
  t->Deliver(MakePacket(1, 4, MessageData(CONSOLE_MSG_LOGIN_ACCEPTED, {})));
  ASSERT_TRUE(session_->KpxWaitForMessage(CONSOLE_MSG_ANY, &m));
  EXPECT_EQ(m.type, CONSOLE_MSG_LOGIN_ACCEPTED);
}

TEST_F(ConsoleSessionTest, WaitsTimeOutAtThirtySecondsRestartOnOtherMessagesAndAreBoundedOverall) {
  plat::clock::set_scale(50);
  MemoryTransport* t = Open(false);
  DWORD error = 0;

  DWORD start = plat::GetTickCount();
  EXPECT_EQ(Wait(13, &error), "");
  DWORD took = plat::GetTickCount() - start;
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
  EXPECT_GE(took, 30000u);
  // The upper limit leaves 20 s of clock time for scheduling, which is just 0.4 s of real time at
  // this scale.
  EXPECT_LT(took, 50000u);

  // The late reply is what the next wait returns.
  t->Deliver(Reply(0, "late"));
  EXPECT_EQ(Wait(13), "late");

  // A board that keeps sending other messages: each restarts the 30 s, up to the overall bound.
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    // A message comes about every 10 s, inside the 30 s limit, so that limit keeps starting over
    // and kWaitLimit has to end the wait. Sequence 0 went to the late reply, hence the start at 1.
    for (BYTE seq = 1; !stop; ++seq) {
      plat::Sleep(10000);
      t->Deliver(MakePacket(1, seq, MessageData(CONSOLE_MSG_LOGOUT_REPLY, {})));
    }
  });
  start = plat::GetTickCount();
  EXPECT_EQ(Wait(13, &error), "");
  took = plat::GetTickCount() - start;
  stop = true;
  chatter.join();
  EXPECT_EQ(error, KPX_ERROR_TIMEOUT);
  EXPECT_GE(took, ConsoleSession::kWaitLimit);
  EXPECT_LT(took, ConsoleSession::kWaitLimit + 30000);
}

TEST_F(ConsoleSessionTest, UnacknowledgedPacketIsSentSixTimesThenTheLinkCloses) {
  plat::clock::set_scale(50);
  auto* t = new MemoryTransport;
  HANDLE connected = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  session_ = std::make_unique<ConsoleSession>();
  ASSERT_TRUE(session_->OpenWaiting(t, nullptr, connected));
  ASSERT_TRUE(plat::ResetEvent(connected));  // the transport reported the call; now the link's end

  ConsoleMessage m = Command("reboot server");
  ASSERT_TRUE(session_->ConsoleSend(&m, done));
  DWORD pending_error = 0;
  std::thread waiter([&] {  // a wait that is under way when the link closes
    EXPECT_TRUE(t->WaitWritten(6));
    ConsoleMessage reply;
    // One wait may run out after 30 s, before the link closes, so time-outs are repeated; five of
    // them cover 150 s, the bound set on the link's life below.
    for (int i = 0; i < 5 && (pending_error == 0 || pending_error == KPX_ERROR_TIMEOUT); ++i) {
      EXPECT_FALSE(session_->KpxWaitForMessage(13, &reply));
      pending_error = plat::GetLastError();
    }
  });
  ASSERT_EQ(plat::WaitForSingleObject(connected, 600000), plat::WAIT_OBJECT_0);
  DWORD closed_at = plat::GetTickCount();
  waiter.join();
  EXPECT_EQ(pending_error, KPX_ERROR_COMM_CLOSED);

  auto written = t->Written();
  ASSERT_EQ(written.size(), 6u);
  for (std::size_t i = 1; i < written.size(); ++i) {
    // The six writes are the first send and five resends with the same bytes, and so the same
    // sequence, which lets a receiver recognise a repeat.
    EXPECT_EQ(written[i].bytes, written[0].bytes);
    DWORD gap = written[i].tick - written[i - 1].tick;
    EXPECT_GT(gap, ConsoleSession::kResendAfter) << "resend " << i;
    EXPECT_LT(gap, 30000u) << "resend " << i;
  }
  DWORD link_life = closed_at - written[0].tick;
  EXPECT_GT(link_life, 89000u);
  EXPECT_LT(link_life, 150000u);
  EXPECT_EQ(plat::WaitForSingleObject(done, 0), plat::WAIT_TIMEOUT);  // never acknowledged

  EXPECT_FALSE(session_->ConsoleSend(&m, nullptr));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_COMM_CLOSED);
  ConsoleMessage reply;
  EXPECT_FALSE(session_->KpxWaitForMessage(13, &reply));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_COMM_CLOSED);
  session_.reset();
  plat::CloseHandle(connected);
  plat::CloseHandle(done);
}

TEST_F(ConsoleSessionTest, CompletionEventIsSetOnlyByItsOwnAcknowledgementEvenAfterTheCallerClosedIt) {
  MemoryTransport* t = Open(false);
  HANDLE event = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // A second handle to the same event, because the caller's own is closed below and the test must
  // still see the signal. For that signal to come, the session needs a handle that outlives the
  // caller's.
  HANDLE observer = plat::handle_duplicate(event);
  ConsoleMessage m = Command("logout");
  ASSERT_TRUE(session_->ConsoleSend(&m, event));
  plat::CloseHandle(event);  // the caller stops waiting before the acknowledgement
  ASSERT_TRUE(t->WaitWritten(1));

  t->Deliver({CONSOLE_PACKET_ACK, 9});  // another sequence
  t->Deliver(Reply(0, "in order"));
  EXPECT_EQ(Wait(13), "in order");  // the acknowledgement before it has been handled
  EXPECT_EQ(plat::WaitForSingleObject(observer, 0), plat::WAIT_TIMEOUT);

  t->Deliver({CONSOLE_PACKET_ACK, 0});
  EXPECT_EQ(plat::WaitForSingleObject(observer, 10000), plat::WAIT_OBJECT_0);
  plat::CloseHandle(observer);
}

TEST_F(ConsoleSessionTest, DeliverWhileTakingNeverLeavesAWaitOrTheThreadSpinning) {
  MemoryTransport* t = Open();
  constexpr int kRounds = 40, kBurst = 30;
  int spinning_rounds = 0;
  BYTE seq = 0;
  ConsoleMessage m = Command("get voltage");
  for (int round = 0; round < kRounds; ++round) {
    // Messages arrive while the caller takes them; the caller's sends keep the output side busy.
    // Real time while taking, so a loaded machine's slow feeder never looks like an empty queue.
    plat::clock::set_scale(1);
    // first is copied when the thread is made, because seq moves on here while the feeder still
    // runs.
    std::thread feeder([&, first = seq] {
      for (int i = 0; i < kBurst; ++i) t->Deliver(Reply(static_cast<BYTE>(first + i), "m"));
    });
    seq = static_cast<BYTE>(seq + kBurst);
    int taken = 0;
    for (; taken < kBurst && session_->KpxWaitForMessage(CONSOLE_MSG_ANY, &m); ++taken) {
      // Sends happen at 0, 10 and 20 messages taken, three a round. m is whatever was just
      // received, as its content does not matter here.
      if (taken % 10 == 0) {
        EXPECT_TRUE(session_->ConsoleSend(&m, nullptr));
      }
    }
    feeder.join();
    ASSERT_EQ(taken, kBurst) << "round " << round;

    // The queue is empty now: the wait must sleep until its time-out, not spin.
    plat::clock::set_scale(1000);  // the empty wait: 30 s of clock time in 30 ms
    double cpu = ProcessCpuSeconds();
    auto real = std::chrono::steady_clock::now();
    DWORD start = plat::GetTickCount();
    EXPECT_FALSE(session_->KpxWaitForMessage(13, &m));
    EXPECT_EQ(plat::GetLastError(), KPX_ERROR_TIMEOUT);
    EXPECT_GE(plat::GetTickCount() - start, 30000u);
    double used = ProcessCpuSeconds() - cpu;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - real).count();
    // A spinning thread would use about as much processor time as passes. For an empty wait of 30
    // ms the line is drawn at 18 ms, which leaves room for ordinary wake-ups.
    if (used > elapsed * 0.6) ++spinning_rounds;
  }
  EXPECT_EQ(spinning_rounds, 0) << "waits on an empty queue, or the idle protocol thread, burned the processor";
}

TEST_F(ConsoleSessionTest, LinkEndWakesWaitersKeepsReceivedMessagesAndCloseReleasesEverything) {
  MemoryTransport* t = Open(false);
  t->Deliver(MakePacket(1, 0, MessageData(CONSOLE_MSG_ALERT, StatusText(1, "kept"))));
  t->Deliver(MakePacket(1, 1, MessageData(CONSOLE_MSG_LOGOUT_REPLY, {})));
  t->Deliver(MakePacket(1, 2, MessageData(13, std::vector<BYTE>(20, 'f')), 3, 60));  // unfinished
  ConsoleMessage m = Command("get state bvx");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session_->ConsoleSend(&m, nullptr));  // one out, two queued
  // Three acknowledgements and one command make four writes; the other two commands wait behind
  // the first, which is not acknowledged.
  ASSERT_TRUE(t->WaitWritten(4));

  auto waiter = std::async(std::launch::async, [&] {
    ConsoleMessage r;
    BOOL got = session_->KpxWaitForMessage(13, &r);  // takes the 20, then waits
    // The last error is kept per thread, so it has to be read in the thread that waited.
    return std::make_pair(got, plat::GetLastError());
  });
  ASSERT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  t->Break();
  // 10 s of real time is less than the 30 s time-out at the normal scale, so it is the break that
  // woke the waiter.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto [got, error] = waiter.get();
  EXPECT_FALSE(got);
  EXPECT_EQ(error, KPX_ERROR_COMM_CLOSED);

  EXPECT_FALSE(session_->ConsoleSend(&m, nullptr));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_COMM_CLOSED);
  ConsoleMessage alert;
  ASSERT_TRUE(session_->PopAlert(&alert));
  EXPECT_EQ(TextOf(alert), "kept");
  // TearDown checks that closing gave back every buffer and handle.
}

TEST_F(ConsoleSessionTest, OpeningFailuresLeaveNothingRunning) {
  session_ = std::make_unique<ConsoleSession>();
  EXPECT_FALSE(session_->Open(1, nullptr, nullptr));  // no transport of that type
  session_ = std::make_unique<ConsoleSession>();
  auto* t = new MemoryTransport;
  t->FailConnect(KPX_ERROR_TRANSMIT);
  EXPECT_FALSE(session_->Open(t, "555", nullptr));
  EXPECT_EQ(plat::GetLastError(), KPX_ERROR_TRANSMIT);

  session_ = std::make_unique<ConsoleSession>();
  t = new MemoryTransport;
  // Lets one thread creation fail, so that Open has to undo the connection it made and still
  // report the creation's error.
  plat::threads::inject_creation_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(session_->Open(t, nullptr, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_MEMORY);
  // Waiting 0 ms accepts no later closing: the link must be closed by the time Open returns. The
  // check comes before the reset because the session owns t.
  EXPECT_TRUE(t->WaitClosed(std::chrono::milliseconds(0)));  // the link was closed again
  session_.reset();
}

}  // namespace
