// The board message record, its cursor, conversions, pairing table and catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "KpxMessage.h"

namespace {

using Bytes = std::vector<BYTE>;

// Skips the 4-byte header, two bytes of id and two of length, so offset 0 here is the first
// payload byte; n may be at most 1000.
Bytes payload_bytes(const KpxMessage& m, std::size_t n) { return Bytes(m.Data() + 4, m.Data() + 4 + n); }

TEST(KpxMessage, NewRecordsAreZeroedAndCopiesMoveAllBytes) {
  KpxMessage empty;
  EXPECT_EQ(empty.GetId(), 0);
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_EQ(payload_bytes(empty, 1000), Bytes(1000, 0));

  KpxMessage made(KpxMsg::HostState);
  EXPECT_EQ(made.GetId(), 49);
  EXPECT_EQ(made.GetLength(), 0);
  EXPECT_EQ(made.Data()[0], 49);  // little-endian header
  EXPECT_EQ(made.Data()[1], 0);

  // 0x0203 is stored low byte first, as 03 02. The length covers 515 bytes, so the mark at offset
  // 999 lies outside the used part and shows that a copy takes the whole record, not only the used
  // bytes.
  made.SetLength(0x0203);
  *made.Payload(999) = 0x5A;
  KpxMessage copy = made;
  EXPECT_EQ(std::memcmp(copy.Data(), made.Data(), kKpxMessageSize), 0);
  EXPECT_EQ(copy.Data()[2], 0x03);
  EXPECT_EQ(copy.Data()[3], 0x02);
  EXPECT_EQ(*copy.Payload(999), 0x5A);
}

TEST(KpxMessage, PayloadOffsetsAreBounded) {
  KpxMessage m;
  EXPECT_NO_THROW(*m.Payload(999) = 1);
  try {
    m.Payload(1000);
    FAIL() << "offset 1000 must throw";
  } catch (const MemoryException& e) {
    EXPECT_STREQ(e.GetName(), "MemoryException");
    EXPECT_EQ(e.Code(), 0u);
    EXPECT_STREQ(e.Text(), "");
  }
  EXPECT_THROW(m.Payload(65535), MemoryException);
  EXPECT_THROW(m.SetWord(999, 1), MemoryException);  // the field's second byte is past the end
  // 998 is the last offset at which a two-byte field fits: it fills bytes 998 and 999.
  EXPECT_NO_THROW(m.SetWord(998, 0x1234));
  EXPECT_EQ(m.GetWord(998), 0x1234);
}

TEST(KpxMessage, WireHoldsLengthPlusFourBytesAndFromBytesRestoresTheRecord) {
  KpxMessage m(KpxMsg::HostState);
  m.SetWord(0, 5);
  m.SetLength(2);
  ASSERT_EQ(m.Wire().size(), 6u);
  EXPECT_EQ(Bytes(m.Wire().begin(), m.Wire().end()), (Bytes{49, 0, 2, 0, 5, 0}));
  EXPECT_TRUE(KpxMessage::FromBytes(m.Wire()) == m);

  KpxMessage claims_too_much(7);
  // The header may claim any length; UsedLength caps it at the 1000 payload bytes, so Wire never
  // runs past the record (4 + 1000 bytes).
  claims_too_much.SetLength(4000);
  EXPECT_EQ(claims_too_much.UsedLength(), 1000u);
  EXPECT_EQ(claims_too_much.Wire().size(), kKpxMessageSize);
}

TEST(KpxMessage, CheckedConversionsRefuseAnotherId) {
  KpxMessage reply(KpxMsg::TemperatureReadings);
  // The addresses are compared because a conversion gives back the same record, not a copy.
  EXPECT_EQ(&KpxConvert<KpxMsg::TemperatureReadings>(reply), &reply);
  try {
    KpxConvert<KpxMsg::StatusItems>(reply);
    // The handler for MemoryException stands first, so that a bounds failure is told apart from
    // the conversion's own exception with code 1.
    FAIL() << "another id must throw";
  } catch (const MemoryException&) {
    FAIL() << "not a memory failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), 1u);
    EXPECT_EQ(e.Reason(), 0u);
  }

  for (WORD id : {WORD(128), WORD(129)}) {
    KpxMessage request(id);
    EXPECT_NO_THROW(KpxConvertUpdateRequest(request));
    EXPECT_NO_THROW(KpxCheckUpdateRequest(request));
  }
  // Both functions refuse the same id but differ in the code they throw: 1 from the conversion, 0
  // from the check.
  KpxMessage other(KpxMsg::UpdateAbort);
  try {
    KpxConvertUpdateRequest(other);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), 1u);
  }
  try {
    KpxCheckUpdateRequest(other);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), 0u);
  }

  const std::set<WORD> converted{1,  3,  4,  10, 13, 19, 22, 23, 24, 25, 26, 27, 30, 36, 38, 44,
                                 48, 49, 53, 55, 57, 58, 60, 65, 70, 73, 74, 75, 132, 133, 8192};
  // The counter is wider than WORD; a WORD would wrap from 0xFFFF to 0 and the loop would never
  // end.
  for (unsigned id = 0; id <= 0xFFFF; ++id)
    EXPECT_EQ(KpxHasConversion(static_cast<WORD>(id)), converted.count(static_cast<WORD>(id)) == 1) << id;
}

TEST(KpxPayloadCursor, PacksLittleEndianFieldsAndCountsWhatItWrote) {
  KpxMessage m(7);
  KpxPayloadCursor put(m, 2);
  // The null string and the null bytes add nothing, not even the 5 of the size argument. Count
  // covers only what this cursor wrote, 15 bytes, while the payload is used up to offset 2 + 15 =
  // 17.
  put.PutWord(0x0102).PutDword(0x03040506).PutByte(7).PutFloat(1.0f).PutCountedString("ab").PutString(nullptr).PutBytes(
      nullptr, 5);
  EXPECT_EQ(put.Count(), 2u + 4 + 1 + 4 + 2 + 2);
  EXPECT_EQ(payload_bytes(m, 17),
            (Bytes{0, 0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 7, 0x00, 0x00, 0x80, 0x3F, 2, 0, 'a', 'b'}));

  // Reads are bounded by the record's length, so it must be set before the fields can be read
  // back.
  m.SetLength(17);
  KpxPayloadCursor get(static_cast<const KpxMessage&>(m), 2);
  EXPECT_EQ(get.GetWord(), 0x0102);
  EXPECT_EQ(get.GetDword(), 0x03040506u);
  EXPECT_EQ(get.GetByte(), 7);
  EXPECT_EQ(get.GetFloat(), 1.0f);
  WORD n = get.GetWord();
  get.GetString(nullptr, n);  // a null destination stays where it was
  // Filled with x so that the final zero must come from GetString: it copies n = 2 characters and
  // ends the string in the third place.
  char text[3] = {'x', 'x', 'x'};
  get.GetString(text, n);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(get.Remaining(), 0u);
}

TEST(KpxPayloadCursor, WritesStopAtThePayloadEnd) {
  KpxMessage m(7);
  KpxPayloadCursor at998(m, 998);
  EXPECT_NO_THROW(at998.PutWord(0xFFFF));
  EXPECT_THROW(at998.PutByte(1), MemoryException);

  KpxPayloadCursor at999(m, 999);
  EXPECT_NO_THROW(at999.PutByte(1));
  EXPECT_THROW(at999.PutByte(1), MemoryException);

  KpxPayloadCursor late(m, 997);
  EXPECT_THROW(late.PutDword(1), MemoryException);
  EXPECT_EQ(late.Offset(), 997u);  // a refused field writes nothing
  EXPECT_EQ(late.Count(), 0u);
  // The two-byte count alone would fit in the 3 bytes left, but count and text need 5. The
  // unchanged offset shows that the whole field is checked before its count is written.
  EXPECT_THROW(late.PutCountedString("abc"), MemoryException);
  EXPECT_EQ(late.Offset(), 997u);

  // 999 characters and the two-byte count make 1001, one more than the payload holds.
  std::string big(999, 'x');
  KpxPayloadCursor start(m, 0);
  EXPECT_THROW(start.PutCountedString(big.c_str()), MemoryException);
  EXPECT_THROW(start.PutBytes(big.data(), 1001), MemoryException);
  EXPECT_THROW(KpxPayloadCursor(m, 1001), MemoryException);
}

TEST(KpxPayloadCursor, ReadsStopAtTheUsedLength) {
  KpxMessage m(7);
  m.SetLength(3);
  const KpxMessage& c = m;
  KpxPayloadCursor get(c, 0);
  EXPECT_NO_THROW(get.GetWord());
  // One byte is left of the three, too few for a word. The refused read consumes nothing, so the
  // GetByte that follows still gets that byte.
  EXPECT_THROW(get.GetWord(), MemoryException);
  EXPECT_NO_THROW(get.GetByte());
  char sink[8];
  EXPECT_THROW(get.GetString(sink, 1), MemoryException);
  // Reading zero bytes is allowed even with nothing left.
  EXPECT_NO_THROW(get.GetBytes(sink, 0));

  m.SetLength(60000);  // a length beyond the payload reads at most 1000 bytes
  KpxPayloadCursor all(c, 0);
  EXPECT_NO_THROW(all.Skip(1000));
  EXPECT_THROW(all.GetByte(), MemoryException);
}

TEST(ExpectedReply, PairsTheRequestsOfTheTableAndNothingElse) {
  // Request id first, reply id second. Several requests share a reply, such as 2 and 17 with 57,
  // so the id alone does not tell whose reply it is; MSGMAN adds a tag for that.
  const std::map<WORD, WORD> pairs{{2, 57},  {17, 57}, {4, 5},   {16, 61}, {18, 61}, {19, 13},
                                   {138, 13}, {24, 58}, {25, 68}, {31, 9},  {69, 70}, {72, 74},
                                   {73, 75}};
  for (unsigned id = 0; id <= 0xFFFF; ++id) {
    auto it = pairs.find(static_cast<WORD>(id));
    // 0 means that no reply is expected, and MSGMAN::PUT then returns without waiting. A stray
    // pair would make its requester wait for the reply time-out.
    EXPECT_EQ(ExpectedReply(static_cast<WORD>(id)), it == pairs.end() ? 0 : it->second) << id;
  }
}

TEST(KpxCatalogue, IsOrderedAndAgreesWithPairingAndConversions) {
  auto catalogue = KpxCatalogue();
  // An entry covers the ids first_id to last_id. The strict comparison demands ascending ranges
  // that neither touch the same id nor overlap.
  for (std::size_t i = 1; i < catalogue.size(); ++i) EXPECT_LT(catalogue[i - 1].last_id, catalogue[i].first_id);
  for (unsigned id = 0; id <= 0xFFFF; ++id) {
    WORD w = static_cast<WORD>(id);
    // This holds one way only: an id with a conversion needs a catalogue entry, but an entry need
    // not have a conversion.
    if (KpxHasConversion(w)) {
      EXPECT_NE(KpxFindMessage(w), nullptr) << id;
    }
    WORD reply = ExpectedReply(w);
    if (reply == 0) continue;
    const KpxCatalogueEntry* request = KpxFindMessage(w);
    const KpxCatalogueEntry* answer = KpxFindMessage(reply);
    // ASSERT rather than EXPECT, since both pointers are dereferenced below.
    ASSERT_NE(request, nullptr) << id;
    ASSERT_NE(answer, nullptr) << reply;
    // A request may have any direction except FromBoard, while its reply must be exactly
    // FromBoard.
    EXPECT_NE(request->direction, KpxDirection::FromBoard) << id;
    EXPECT_EQ(answer->direction, KpxDirection::FromBoard) << reply;
  }
  EXPECT_EQ(KpxFindMessage(135)->direction, KpxDirection::Both);
  // The catalogue has gaps; an id outside every range gives a null pointer.
  EXPECT_EQ(KpxFindMessage(142), nullptr);
  EXPECT_EQ(KpxFindMessage(KpxMsg::WakeConsole)->direction, KpxDirection::Internal);
}

}  // namespace
