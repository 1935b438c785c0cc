// The local transport through the whole stack: the board API over the shared queues and the
// process's board reader and writer, the board simulator's device, and the console firmware.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KpxMessage.h"
#include "LocalTransport.h"
#include "MessageQueue.h"
#include "console_rig.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "zarvsim/zarv_device.h"

namespace {

using boardsim::ConsoleFaults;
using consoletest::kPassword;
using consoletest::kUser;
using consoletest::LocalRig;
using consoletest::SettledThreadCount;
using consoletest::ThreadCount;

class LocalTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::clock::set_scale(20); }
  void TearDown() override { plat::clock::set_scale(1); }

  // The console's messages 22 at the board, their payloads in order.
  std::vector<std::vector<BYTE>> ToBoard() {
    std::vector<std::vector<BYTE>> out;
    for (auto& r : rig_->Board().received())
      if (r.message.GetId() == KpxMsg::ConsoleToBoard) {
        const BYTE* p = r.message.Payload(0);
        out.emplace_back(p, p + r.message.GetLength());
      }
    return out;
  }
  static int Attentions(const std::vector<std::vector<BYTE>>& payloads) {
    int n = 0;
    for (auto& p : payloads) n += p == std::vector<BYTE>{LocalTransport::KRELLE_ATTENTION};
    return n;
  }
  static void PutMisc(WORD id, WORD length) {
    WaitableQueue pipe(kMiscPipeName, kMiscPipeCapacity);
    KpxMessage record(id);
    record.SetLength(length);
    ASSERT_TRUE(pipe.PutAndSignal(record));
  }
  static int MiscCount() { return WaitableQueue(kMiscPipeName, kMiscPipeCapacity).Count(); }

  plat::testkit::TempNet net_{"HOST"};
  std::unique_ptr<LocalRig> rig_ = std::make_unique<LocalRig>(net_);
};

TEST_F(LocalTransportTest, UnansweredAttentionsStillConnectAfterThreeTries) {
  ConsoleFaults silent;
  silent.silent = true;
  rig_->Firmware().SetFaults(silent);
  LocalTransport transport;
  DWORD start = plat::GetTickCount();
  ASSERT_TRUE(transport.Connect(nullptr, nullptr));
  DWORD took = plat::GetTickCount() - start;
  EXPECT_GE(took, LocalTransport::kSettleTime + 3 * LocalTransport::kAttentionWait);
  EXPECT_LT(took, LocalTransport::kSettleTime + 3 * LocalTransport::kAttentionWait + 5000);
  EXPECT_EQ(Attentions(ToBoard()), 3);
  EXPECT_TRUE(transport.CloseConnection());
}

TEST_F(LocalTransportTest, AnAnsweredAttentionEndsTheTriesAndLeavesThePacketToBeSeen) {
  int threads = ThreadCount();
  LocalTransport transport;
  ASSERT_TRUE(transport.Connect(nullptr, nullptr));
  EXPECT_EQ(Attentions(ToBoard()), 1);
  EXPECT_EQ(plat::WaitForSingleObject(transport.ReadEvent(), 0), plat::WAIT_OBJECT_0);
  PacketBuffer* prompt = nullptr;
  ASSERT_TRUE(transport.ReadPacket(&prompt));
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(CheckPacket(prompt->ReadPosition(), prompt->Length()));
  PacketBufferPool::Free(prompt, "test", __LINE__);

  PacketBuffer* none = reinterpret_cast<PacketBuffer*>(&none);
  EXPECT_TRUE(transport.ReadPacket(&none));  // open, nothing received
  EXPECT_EQ(none, nullptr);

  EXPECT_TRUE(transport.CloseConnection());
  EXPECT_FALSE(transport.ReadPacket(&none));
  PacketBuffer* kept = PacketBufferPool::Allocate();
  kept->AppendByte(CONSOLE_PACKET_ACK);
  kept->AppendByte(0);
  EXPECT_FALSE(transport.WritePacket(kept));  // the caller keeps it
  PacketBufferPool::Free(kept, "test", __LINE__);
  EXPECT_EQ(MiscCount(), 0);  // the close's wake record was taken
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

TEST_F(LocalTransportTest, ConnectFailsWithoutTheManagementBoard) {
  // The Tessel driver answers the board API: not the management board.
  zarvsim::ZarvDevice tessel;
  tessel.serve(net_.root());
  rig_->Reattach();
  LocalTransport transport;
  EXPECT_FALSE(transport.Connect(nullptr, nullptr));
  EXPECT_TRUE(ToBoard().empty());
  tessel.stop();

  // Neither device: the board API does not open.
  rig_->StopBoard();
  rig_->Reattach();
  KpxConsoleHandle h = nullptr;
  EXPECT_NE(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0), 0u);
  EXPECT_EQ(h, nullptr);
}

TEST_F(LocalTransportTest, StaleAndForeignRecordsOfTheMiscPipeDoNotDisturbASession) {
  // What an earlier session left: a packet of the board and a wake record.
  HANDLE warm = ZarvDvrOpen();  // makes the misc pipe
  PutMisc(KpxMsg::ConsoleFromBoard, 20);
  PutMisc(KpxMsg::WakeConsole, 0);
  KpxConsoleHandle h = nullptr;
  ASSERT_EQ(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0), 0u);
  // Another session's wake record, and a board message 60 that claims more than a record holds.
  PutMisc(KpxMsg::WakeConsole, 0);
  PutMisc(KpxMsg::ConsoleFromBoard, 1200);
  TemperatureRecord t;
  EXPECT_TRUE(KpxConsoleGetTemperatures(h, &t));
  EXPECT_EQ(t.values[0], 253);
  KpxTerminateConnection(h);
  EXPECT_EQ(MiscCount(), 0);
  ZarvDvrClose(warm);
}

TEST_F(LocalTransportTest, CloseIsBoundedWhenAnotherReaderTakesEveryRecord) {
  int threads = ThreadCount();
  KpxConsoleHandle h = nullptr;
  ASSERT_EQ(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0), 0u);
  // Another process's reader of the misc pipe: it takes the board's packets and every wake
  // record before this session's reader can.
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::thread thief([&] {
    WaitableQueue pipe(kMiscPipeName, kMiscPipeCapacity);
    KpxMessage record;
    while (!stop) {
      pipe.BlockingGet(record);
      ++taken;
    }
  });
  for (int i = 0; i < 20 && taken == 0; ++i) {  // until the thief has taken one of the board's packets
    TemperatureRecord t;
    KpxConsoleGetTemperatures(h, &t);
  }
  EXPECT_GT(taken, 0);
  DWORD start = plat::GetTickCount();
  KpxTerminateConnection(h);
  EXPECT_LT(plat::GetTickCount() - start,
            2 * ConsoleSession::kTimeout + (LocalTransport::kWakes + 2) * LocalTransport::kJoinWait + 10000);
  stop = true;
  PutMisc(KpxMsg::WakeConsole, 0);
  thief.join();
  EXPECT_EQ(SettledThreadCount(threads), threads);
  // The next session works.
  ASSERT_EQ(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0), 0u);
  KpxTerminateConnection(h);
}

TEST_F(LocalTransportTest, AMessageThatDoesNotFitBoardMessage22IsRefused) {
  // A user name and password that make a packet of 1003 bytes.
  const std::string user(980, 'u');
  KpxConsoleHandle h = nullptr;
  EXPECT_EQ(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, user.c_str(), "p", 0),
            plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  for (auto& payload : ToBoard()) EXPECT_LE(payload.size(), LocalTransport::kMaxPacket);
  // One of exactly 1000 bytes goes out whole.
  const std::string fits(1000 - kConsolePacketOverhead - kConsoleMessageHeader - 4 - std::strlen(kPassword), 'u');
  rig_->Firmware().Update([&](boardsim::ConsoleBoardState& s) { s.user = fits; });
  ASSERT_EQ(KpxConsoleConnect(&h, KPX_TRANSPORT_LOCAL, nullptr, nullptr, fits.c_str(), kPassword, 0), 0u);
  KpxTerminateConnection(h);
}

TEST_F(LocalTransportTest, LocalSessionsOfAProcessTakeTurns) {
  KpxConsoleHandle first = nullptr;
  ASSERT_EQ(KpxConsoleConnect(&first, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0), 0u);
  std::atomic<bool> first_ended{false}, second_before_first{false};
  KpxConsoleHandle second = nullptr;
  DWORD second_result = 1;
  std::thread other([&] {
    second_result = KpxConsoleConnect(&second, KPX_TRANSPORT_LOCAL, nullptr, nullptr, kUser, kPassword, 0);
    second_before_first = !first_ended;
  });
  plat::Sleep(3000);
  TemperatureRecord t;
  EXPECT_TRUE(KpxConsoleGetTemperatures(first, &t));  // undisturbed by the waiting connect
  first_ended = true;
  KpxTerminateConnection(first);
  other.join();
  EXPECT_EQ(second_result, 0u);
  EXPECT_FALSE(second_before_first);
  EXPECT_TRUE(KpxConsoleGetTemperatures(second, &t));
  KpxTerminateConnection(second);
}

}  // namespace
