// The board device file against the board simulator and against a device that answers reads with
// chosen bytes: write sizes, refused reads, bounded reads, the reset rule and a missing device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "BoardDeviceFile.h"
#include "board_fixture.h"
#include "plat/clock.h"
#include "sim/device_server.h"

using namespace std::chrono_literals;

namespace {

using DeviceFile = BoardMachine;

TEST_F(DeviceFile, WritesLengthPlusFourBytesAndRefusesMoreThan1000) {
  BoardDeviceFile writer(kDevice, 0, -1);
  for (WORD length : {0, 1000}) {
    KpxMessage m(22);
    m.SetLength(length);
    writer.WriteMessage(m);
  }
  KpxMessage too_long(22);
  too_long.SetLength(1001);
  EXPECT_THROW(writer.WriteMessage(too_long), FileException);
  ASSERT_TRUE(board_.wait_received([](auto& r) { return r.size() >= 2; }, 5000ms));
  auto received = board_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, 4u);
  EXPECT_EQ(received[1].bytes, 1004u);
  EXPECT_EQ(board_.snapshot().malformed_writes, 0u);
}

TEST_F(DeviceFile, BoundedReadGivesUpAndTheNextReadStillGetsTheMessage) {
  BoardDeviceFile reader(kDevice, 1, -1);
  KpxMessage m;
  EXPECT_FALSE(reader.ReadMessageWithin(m, 50));
  KpxMessage sent(57);
  sent.SetLength(2);
  board_.send(sent);
  ASSERT_TRUE(reader.ReadMessageWithin(m, 5000));
  EXPECT_EQ(m.GetId(), 57);
  board_.send(KpxMessage(26));
  reader.ReadMessage(m);
  EXPECT_EQ(m.GetId(), 26);
}

TEST_F(DeviceFile, ResetGoesThroughAtMostOncePer30Seconds) {
  BoardDeviceFile writer(kDevice, 0, -1);
  DWORD start = plat::GetTickCount();
  writer.Reset();  // the first always goes through
  plat::clock::set_tick(start + 10000);
  writer.Reset();
  EXPECT_EQ(board_.snapshot().resets, 1u);
  plat::clock::set_tick(start + 41000);
  BoardDeviceFile other(kDevice, 0, -1);  // the rule is the process's, not the object's
  other.Reset();
  EXPECT_EQ(board_.snapshot().resets, 2u);
}

TEST_F(DeviceFile, OpeningAMissingDeviceThrowsTheErrorOfTheOpen) {
  try {
    BoardDeviceFile reader("\\\\.\\NOKPX", 1, -1);
    FAIL() << "opened";
  } catch (const NT_WIN32Exception& e) {
    EXPECT_EQ(e.Code(), plat::ERROR_FILE_NOT_FOUND);
  }
}

// A device whose reads return the bytes a test gives, one answer per read.
class ChosenReads : public sim::DeviceSession {
 public:
  explicit ChosenReads(std::vector<std::vector<std::uint8_t>>* answers) : answers_(answers) {}
  void read(std::uint32_t max_bytes, sim::Reply reply) override {
    auto bytes = answers_->front();
    answers_->erase(answers_->begin());
    DWORD status = bytes.size() > max_bytes ? plat::ERROR_MORE_DATA : 0;
    if (bytes.size() > max_bytes) bytes.resize(max_bytes);
    reply.send(status, bytes);
  }

 private:
  std::vector<std::vector<std::uint8_t>>* answers_;
};

std::vector<std::uint8_t> Record(WORD id, WORD length, std::size_t bytes) {
  std::vector<std::uint8_t> r(bytes, 0);
  if (bytes >= 2) std::memcpy(r.data(), &id, 2);
  if (bytes >= 4) std::memcpy(r.data() + 2, &length, 2);
  return r;
}

TEST(DeviceFileReads, AReadThatIsNotOneWholeMessageIsRefused) {
  plat::testkit::TempNet net("READS");
  std::vector<std::vector<std::uint8_t>> answers = {
      Record(57, 2, 6),        // whole: accepted
      {},                      // nothing
      Record(57, 0, 3),        // under 4 bytes
      Record(57, 10, 8),       // under 4 + its length
      Record(57, 1001, 1004),  // a length over 1000
      Record(57, 1000, 1010),  // more than a record holds: its first 1004 bytes, a whole message
  };
  sim::DeviceServer server(net.root(), "KPX", [&](DWORD, DWORD&) { return std::make_unique<ChosenReads>(&answers); });
  BoardDeviceFile reader("\\\\.\\KPX", 1, -1);
  KpxMessage m;
  reader.ReadMessage(m);
  EXPECT_EQ(m.GetId(), 57);
  for (int refused = 0; refused < 4; ++refused) EXPECT_THROW(reader.ReadMessage(m), FileException) << refused;
  reader.ReadMessage(m);
  EXPECT_EQ(m.GetLength(), 1000);
}

}  // namespace
