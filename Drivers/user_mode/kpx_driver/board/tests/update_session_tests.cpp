// The update session against the board simulator, run on the test's own reader and writer device
// files as the reader thread runs it: file sizes against the block size, NAK and restart, the
// board ending the download, clamped and refused block sizes, missing images, a silent board, and
// the verify answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "BoardDeviceFile.h"
#include "NT_EVENT.h"
#include "UpdateSession.h"
#include "board_fixture.h"

using namespace std::chrono_literals;

namespace {

// Each test here does the reader thread's part by hand: Request walks the board up to its 128 or
// 129 message, and the test passes that message with both device files to RunUpdate, or calls
// DownloadFile or VerifyUpdate directly. Results are judged from the return value and from the
// simulator's log of received messages. That log is shared by the whole test, so forget_received
// comes before a session whose blocks and ends are to be counted.
class Session : public BoardMachine {
 protected:
  void SetUp() override {
    BoardMachine::SetUp();
    reader_.Open(kDevice, 1, -1);
    writer_.Open(kDevice, 0, -1);
    session_.SetAnswerWait(3000);
  }
  // The board asks for an update (65); the host agrees (66); the board's request (128/129).
  KpxMessage Request(int which, WORD block_size) {
    board_.start_update(which, block_size);
    KpxMessage m;
    // EXPECT and not ASSERT, since gtest's fatal assertions need a void function; after a failed
    // step the exchange goes on and the caller gets whatever `m` holds.
    EXPECT_TRUE(reader_.ReadMessageWithin(m, 5000));
    EXPECT_EQ(m.GetId(), KpxMsg::VerifyUpdate);
    writer_.WriteMessage(KpxMessage(KpxMsg::VerifyAck));
    EXPECT_TRUE(reader_.ReadMessageWithin(m, 5000));
    EXPECT_EQ(m.GetId(), which ? KpxMsg::UpdateApplication : KpxMsg::UpdateBios);
    return m;
  }
  // The length includes the two-byte counter, so a full 256-byte block shows as 258 and an empty
  // one as 2.
  std::vector<std::pair<WORD, WORD>> Blocks() {  // counter, payload length
    std::vector<std::pair<WORD, WORD>> out;
    for (auto& m : Received(KpxMsg::UpdateBlock)) out.emplace_back(m.GetWord(0), m.GetLength());
    return out;
  }
  std::size_t HostEnds() { return Received(KpxMsg::UpdateEnd).size(); }

  BoardDeviceFile reader_, writer_;
  UpdateSession session_;
};

TEST_F(Session, ImagesGoInBlocksAndAShortOrEmptyLastBlockEndsTheUpdate) {
  // A block shorter than the block size ends the image. 512 bytes fill two blocks exactly, so an
  // empty third one is needed; 1000 bytes at 998 per block leave 2, which with the counter gives
  // length 4.
  struct Case {
    int which;
    std::size_t size;
    WORD block_size;
    std::vector<std::pair<WORD, WORD>> blocks;
  } cases[] = {
      {0, 512, 256, {{0, 258}, {1, 258}, {2, 2}}},  // 2 x block size: an empty third block
      {1, 384, 256, {{0, 258}, {1, 130}}},          // 1.5 x block size
      {0, 0, 256, {{0, 2}}},                        // an empty image
      {1, 1000, 999, {{0, 1000}, {1, 4}}},          // block size clamped to 998
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    board_.forget_received();
    // The image not being sent must exist too, or the session fails; its 10 bytes differ from
    // every size under test, so sending the wrong file would show.
    NameImages(Image("bios", c.which ? 10 : c.size), Image("app", c.which ? c.size : 10));
    KpxMessage request = Request(c.which, c.block_size);
    board_.forget_received();
    EXPECT_EQ(session_.RunUpdate(reader_, writer_, request), c.which ? 129 : 128);
    // Once the 138 is the latest message received, the blocks sent before it are in the log and
    // can be compared.
    ASSERT_TRUE(board_.wait_received([](auto& r) { return !r.empty() && r.back().message.GetId() == 138; }, 5000ms));
    EXPECT_EQ(Blocks(), c.blocks);
    EXPECT_EQ(HostEnds(), 1u);
    EXPECT_EQ(board_.snapshot().images[c.which], Bytes(c.size));
  }
}

TEST_F(Session, ANakRestartsTheDownloadFromCounterZeroAndABoardEndNeedsNoHostEnd) {
  NameImages(Image("bios", 1024), Image("app", 10));
  // The refused block is the one with counter 2, so the counters run 0, 1, 2 and then 0 again.
  board_.nak_block(2, 7);
  KpxMessage request = Request(0, 256);
  board_.forget_received();
  EXPECT_EQ(session_.RunUpdate(reader_, writer_, request), 128);
  auto blocks = Blocks();
  // Guards the indexing below, which reads up to the fourth block.
  ASSERT_GE(blocks.size(), 4u);
  EXPECT_EQ(blocks[2].first, 2);
  EXPECT_EQ(blocks[3].first, 0);  // started over
  EXPECT_EQ(board_.snapshot().images[0], Bytes(1024));

  // The board ends the download at counter 1: blocks 0 and 1 are sent, the result is still 128,
  // and the host adds no 138 of its own.
  board_.end_at_block(1);
  request = Request(0, 256);
  board_.forget_received();
  EXPECT_EQ(session_.RunUpdate(reader_, writer_, request), 128);
  EXPECT_EQ(Blocks().size(), 2u);
  EXPECT_EQ(HostEnds(), 0u);
}

TEST_F(Session, MissingImagesEndTheSessionAtOnceWithNothingSent) {
  std::string present = Image("present", 10);
  std::string gone = (net_->net() / "gone").string();
  // The request is for the BIOS image in every pass, so the last two pairs show that a missing
  // application image fails a BIOS session as well.
  for (auto [bios, application] : {std::pair{gone, present}, std::pair{present, gone}, std::pair{present, std::string()}}) {
    NT_Reg key;
    key.Create(UpdateSession::kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
    // Removes the application path a previous pass stored, so that it cannot stand in for this
    // pass's image.
    plat::RegDeleteValue(key.GetKey(), UpdateSession::kApplicationValue);
    NameImages(bios, application);
    // Built by hand, without the exchange in Request, so the board has no part in this session;
    // word 0 carries the block size.
    KpxMessage request(KpxMsg::UpdateBios);
    request.SetWord(0, 256);
    request.SetLength(2);
    board_.forget_received();
    EXPECT_EQ(session_.RunUpdate(reader_, writer_, request), -1);
    EXPECT_FALSE(std::filesystem::exists(gone));  // never created
  }
  // Nothing reached the board: the next thing it receives is this.
  writer_.WriteMessage(KpxMessage(KpxMsg::ReadTemperatures));
  ASSERT_TRUE(board_.wait_received([](auto& r) { return !r.empty(); }, 5000ms));
  EXPECT_EQ(board_.received().front().message.GetId(), KpxMsg::ReadTemperatures);
}

TEST_F(Session, ASilentBoardOrABlockSizeOfZeroFailsTheSessionWithinItsBound) {
  NameImages(Image("bios", 600), Image("app", 10));
  session_.SetAnswerWait(300);
  KpxMessage request = Request(0, 256);
  // Silenced only after Request, which needs two messages from the board.
  board_.silence(60s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session_.RunUpdate(reader_, writer_, request), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  board_.silence(0ms);

  board_.forget_received();
  // Calls the download directly with block size 0: it must fail with an abort as the first message
  // and no block sent.
  EXPECT_FALSE(session_.DownloadFile(reader_, writer_, Image("bios", 600).c_str(), 0));
  ASSERT_TRUE(board_.wait_received([](auto& r) { return !r.empty(); }, 5000ms));
  EXPECT_EQ(board_.received().front().message.GetId(), KpxMsg::UpdateAbort);
  EXPECT_TRUE(Received(KpxMsg::UpdateBlock).empty());
}

TEST_F(Session, AFailedDeviceWriteAbortsTheDownloadAndTheSessionGoesOn) {
  BoardDeviceFile closed;  // no handle: every write fails, the abort too
  EXPECT_FALSE(session_.DownloadFile(reader_, closed, Image("bios", 600).c_str(), 256));
}

TEST_F(Session, VerifyAnswersByTheApplicationImageAndReleasesTheWaiterWhenAnImageIsMissing) {
  std::string present = Image("present", 10);
  std::string gone = (net_->net() / "gone").string();
  // The answer follows the application image alone. A missing BIOS image still gets the agreeing
  // answer, yet the waiter is released with -1 in both missing cases.
  struct Case {
    std::string bios, application;
    WORD answer;
    bool wait_set;
  } cases[] = {
      {present, present, KpxMsg::VerifyAck, false},
      {gone, present, KpxMsg::VerifyAck, true},
      {present, gone, KpxMsg::VerifyRefusal, true},
  };
  for (auto& c : cases) {
    NameImages(c.bios, c.application);
    UpdateResult result;
    // The result and the named event are cleared for each row, as a value left from before would
    // pass for this row's outcome.
    result.Clear();
    NT_EVENT wait(UpdateSession::kWaitEvent, FALSE, FALSE, nullptr);
    wait.Reset();
    KpxMessage sent;
    // The callback keeps the answer in `sent` instead of writing it to the device, so the board
    // sees nothing.
    session_.VerifyUpdate([&](KpxMessage& m) { sent = m; });
    EXPECT_EQ(sent.GetId(), c.answer);
    // A zero time-out only polls: the event must already be set when VerifyUpdate returns.
    EXPECT_EQ(wait.Wait(0), c.wait_set ? 1 : 0);
    EXPECT_EQ(result.Read(), c.wait_set ? -1 : UpdateResult::kNone);
  }
}

}  // namespace
