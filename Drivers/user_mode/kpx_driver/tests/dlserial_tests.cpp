/*
 * Checks SLIP framing in both directions and the small records that carry modem data. Encode and
 * Decode wrap the byte-pointer interface in vectors: Decode feeds a line in pieces, copies each
 * delivered frame out and frees its pool buffer. The decoder keeps an unfinished frame in a pool
 * buffer between calls, so two tests compare the pool's in-use count before and after.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dlserial.h"

namespace {

using Bytes = std::vector<BYTE>;

// The 0 that SlipEncode returns for a packet that does not fit becomes an empty vector, which
// cannot be mistaken for a frame: even an empty packet encodes to two END bytes.
Bytes Encode(const Bytes& packet, DWORD capacity = 2 * PacketBuffer::kCapacity) {
  Bytes out(capacity);
  DWORD n = SlipEncode(packet.data(), static_cast<DWORD>(packet.size()), out.data(), capacity);
  out.resize(n);
  return out;
}

// Feeds the line bytes in pieces of `chunk` and returns the frames delivered.
std::vector<Bytes> Decode(SlipDecoder& decoder, const Bytes& line, std::size_t chunk = 1 << 20) {
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    decoder.Feed(line.data() + at, std::min(chunk, line.size() - at), [&](PacketBuffer* frame) {
      frames.emplace_back(frame->ReadPosition(), frame->ReadPosition() + frame->Length());
      PacketBufferPool::Free(frame, "test", __LINE__);
    });
  }
  return frames;
}

TEST(Slip, EncodingEscapesEndAndEscAndFramesWithEnd) {
  EXPECT_EQ(Encode({0x01, 0xC0, 0xDB, 0x41}), (Bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x41, 0xC0}));
  EXPECT_EQ(Encode({}), (Bytes{0xC0, 0xC0}));
  // The worst case of a 2047-byte packet fits a 4096-byte frame buffer; one byte more does not.
  EXPECT_EQ(Encode(Bytes(2047, 0xC0), 4096).size(), 4096u);
  EXPECT_TRUE(Encode(Bytes(2048, 0xDB), 4096).empty());
  EXPECT_TRUE(Encode({0x01}, 2).empty());
}

TEST(Slip, DecodingTable) {
  Bytes big(kSlipFrameMax, 0x55);
  Bytes exact = {0xC0};
  exact.insert(exact.end(), big.begin(), big.end());
  exact.push_back(0xC0);
  Bytes oversize = {0xC0};
  oversize.insert(oversize.end(), big.begin(), big.end());
  // 0x56 is the byte too many: the whole frame is dropped, 0x57 is skipped on the way to the END,
  // and 0x05 shows that decoding has picked up again.
  oversize.insert(oversize.end(), {0x56, 0x57, 0xC0, 0x05, 0xC0});

  struct Case {
    const char* what;
    Bytes line;
    std::vector<Bytes> frames;
    DWORD dropped;
  } cases[] = {
      {"escapes", {0xC0, 0x41, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0x41, 0xC0, 0xDB}}, 0},
      {"empty frames", {0xC0, 0xC0, 0xC0, 0xC0}, {}, 0},
      {"bad escape drops to the next END", {0xC0, 0x01, 0xDB, 0x41, 0x02, 0xC0, 0xC0, 0x03, 0xC0}, {{0x03}}, 1},
      {"bad escape by END", {0xC0, 0x01, 0xDB, 0xC0, 0xC0, 0x04, 0xC0}, {{0x04}}, 1},
      {"bytes before the first END", {0x41, 0x42, 0xC0, 0x43, 0xC0}, {{0x41, 0x42}, {0x43}}, 0},
      {"unfinished frame is held", {0xC0, 0x41, 0x42}, {}, 0},
      {"exactly the longest frame", exact, {big}, 0},
      {"oversize frame", oversize, {{0x05}}, 1},
      {"escape past the longest frame", [] {
         // The frame is already full when the escape pair arrives. The pair decodes to one more
         // byte, so the limit has to hold on that path as well.
         Bytes b = {0xC0};
         b.insert(b.end(), kSlipFrameMax, 0x55);
         b.insert(b.end(), {0xDB, 0xDC, 0xC0, 0x06, 0xC0});
         return b;
       }(), {{0x06}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlipDecoder decoder;
    EXPECT_EQ(Decode(decoder, c.line), c.frames);
    EXPECT_EQ(decoder.Dropped(), c.dropped);
  }
}

TEST(Slip, RandomPacketsRoundTripInAnyChunking) {
  const int in_use = PacketBufferPool::InUseCount();
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<Bytes> packets(1 + random() % 8);
    Bytes line;
    for (Bytes& p : packets) {
      // Sizes start at 1 because an empty frame is not delivered and would be missing from the
      // result.
      p.resize(1 + random() % 1100);
      // About one byte in four is forced to 0xC0 or 0xDB, so with pieces of 1 to 600 bytes a cut
      // can fall inside an escape pair.
      for (BYTE& b : p) b = random() % 4 ? static_cast<BYTE>(random()) : (random() % 2 ? 0xC0 : 0xDB);
      Bytes framed = Encode(p);
      ASSERT_FALSE(framed.empty());
      line.insert(line.end(), framed.begin(), framed.end());
    }
    SlipDecoder decoder;
    EXPECT_EQ(Decode(decoder, line, 1 + random() % 600), packets);
    EXPECT_EQ(decoder.Dropped(), 0u);
  }
  EXPECT_EQ(PacketBufferPool::InUseCount(), in_use);
}

TEST(Slip, ResetGivesTheHeldFrameBack) {
  const int in_use = PacketBufferPool::InUseCount();
  SlipDecoder decoder;
  EXPECT_TRUE(Decode(decoder, {0xC0, 0x41}).empty());
  EXPECT_EQ(PacketBufferPool::InUseCount(), in_use + 1);
  decoder.Reset();
  EXPECT_EQ(PacketBufferPool::InUseCount(), in_use);
  // A leftover 0x41 would make this frame {0x41, 0x42}.
  EXPECT_EQ(Decode(decoder, {0x42, 0xC0}), (std::vector<Bytes>{{0x42}}));
}

TEST(ModemRecords, DataRecordsAreKindLengthAndBytes) {
  BYTE record[kModemRecordMax];
  Bytes data(600, 0x11);
  EXPECT_EQ(BuildModemDataRecord(data.data(), 600, record), kModemRecordMax);  // capped at 512
  EXPECT_TRUE(IsModemDataRecord(record, kModemRecordMax));
  EXPECT_EQ(BuildModemDataRecord(data.data(), 3, record), 11u);
  // Two little-endian DWORDs, kind 8 and length 3, come before the data: 4 + 4 + 3 = 11 bytes. A
  // record passes as data when its size matches that sum exactly, so 10 and 12 both fail.
  EXPECT_EQ(Bytes(record, record + 11), (Bytes{8, 0, 0, 0, 3, 0, 0, 0, 0x11, 0x11, 0x11}));
  EXPECT_TRUE(IsModemDataRecord(record, 11));
  EXPECT_FALSE(IsModemDataRecord(record, 10));  // shorter than its length says
  EXPECT_FALSE(IsModemDataRecord(record, 12));
  EXPECT_FALSE(IsModemDataRecord(record, 4));
  record[0] = 5;
  EXPECT_FALSE(IsModemDataRecord(record, 11));
  EXPECT_EQ(ModemRecordKind(record, 11), 5u);
  // Three bytes cannot hold the four-byte kind, so it reads as 0.
  EXPECT_EQ(ModemRecordKind(record, 3), 0u);
}

}  // namespace
