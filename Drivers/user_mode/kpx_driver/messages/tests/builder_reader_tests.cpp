// Golden layouts of the builders, their bounds, and the list readers over good and malformed lists.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "KpxBuilders.h"
#include "KpxReaders.h"

namespace {

using Bytes = std::vector<BYTE>;

// Checks the builders and the list readers against payloads put together by hand. The small
// helpers append little-endian words, floats and counted strings to a byte vector, which serves
// either as the expected payload of a built message or, wrapped by reply(), as input to a reader.
// The builder tests compare whole records and probe the exact size limits. The reader tests cover
// rounding, searching, cut outputs and lists whose counts or lengths claim more than is there.
Bytes used(const KpxMessage& m) { return Bytes(m.Data() + 4, m.Data() + 4 + m.GetLength()); }

// Writes the low byte first and drops anything above 16 bits, independently of the code under
// test.
void le16(Bytes& b, unsigned v) {
  b.push_back(static_cast<BYTE>(v));
  b.push_back(static_cast<BYTE>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
void flt(Bytes& b, float f) { le32(b, std::bit_cast<std::uint32_t>(f)); }
// A counted string is a length word and the characters, with no terminator: "Status" takes 2 + 6 =
// 8 bytes.
void str(Bytes& b, const std::string& s) {
  le16(b, static_cast<unsigned>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// A reply as the board would send it: id, the given payload, its length.
KpxMessage reply(WORD id, const Bytes& payload) {
  KpxMessage m(id);
  // The copy has no bound of its own, so a test must not pass more than 1000 payload bytes.
  std::memcpy(m.Payload(0), payload.data(), payload.size());
  m.SetLength(static_cast<WORD>(payload.size()));
  return m;
}

// Each row pairs a built message with the id and payload it must have. Expected bytes come from
// the helpers or literals, never from the builders, so a layout change shows up as a mismatch.
TEST(KpxBuilders, GoldenLayouts) {
  struct Case {
    const char* what;
    KpxMessage message;
    WORD id;
    Bytes payload;
  };
  const BYTE value10[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 0x0102 has two different bytes, so swapped byte order would show: it must appear as 02 01.
  const WORD items[3] = {7, 0x0102, 9};
  const DWORD u32 = 0x11223344;
  const WORD u16 = 0xBEEF;
  const BYTE u8 = 0x5A;

  // Builds a list with one item. The length argument matters for kind 4 only, which is why the
  // rows for the other kinds pass 0.
  auto item = [](int kind, const void* value, int n) {
    KpxMessage m = KpxMakeList(KpxMsg::AddStatusItem);
    EXPECT_TRUE(KpxAppendStatusItem(m, 0x0304, kind, "Status", n, value));
    return m;
  };
  // The part that is the same for each kind: entry count 1, item id, kind and counted name. The
  // value is appended per kind below.
  auto head = [](unsigned kind) {
    Bytes b;
    le16(b, 1);
    le16(b, 0x0304);
    le16(b, kind);
    str(b, "Status");
    return b;
  };
  Bytes kind4 = head(4);
  // Kind 4 alone has a length word in front of its value, because the other kinds have a width
  // fixed by the kind.
  le16(kind4, 10);
  kind4.insert(kind4.end(), value10, value10 + 10);
  Bytes kind0 = head(0);
  kind0.push_back(u8);
  Bytes kind1 = head(1);
  le16(kind1, u16);
  Bytes kind2 = head(2);
  le32(kind2, u32);
  Bytes kind3 = head(3);
  le32(kind3, u32);

  Bytes alert;
  le16(alert, 0x0708);
  le16(alert, 3);
  alert.insert(alert.end(), {'a', 'b', 'c'});
  Bytes alert_empty;
  // An alert without data still carries its code and a zero count, 4 bytes in all.
  le16(alert_empty, 9);
  le16(alert_empty, 0);
  Bytes user;
  str(user, "admin");
  str(user, "Modified");
  str(user, "pw");
  user.push_back('A');
  // Three zero counts for the null strings, then the closing byte, 7 bytes in all.
  Bytes user_nulls{0, 0, 0, 0, 0, 0, 'A'};
  Bytes del_items;
  le16(del_items, 3);
  for (WORD w : items) le16(del_items, w);
  Bytes del_user;
  str(del_user, "admin");
  Bytes temps;
  // Two entries under one count, which checks that the second append starts where the first ended
  // and raises the count to 2.
  le16(temps, 2);
  str(temps, "On Board");
  for (float f : {15.0f, 40.0f, 50.0f, 6.0f, 40.0f}) flt(temps, f);
  str(temps, "Remote");
  for (float f : {1.5f, 2.5f, 3.5f, 4.5f, 5.5f}) flt(temps, f);
  Bytes volts;
  le16(volts, 1);
  str(volts, "Minus 5 Volts");
  flt(volts, -3.0f);
  flt(volts, -7.0f);

  // The same values as in `temps`, this time through the builder, so both sides must give
  // identical bytes.
  KpxMessage t = KpxMakeList(KpxMsg::SetTemperatureThresholds);
  KpxAppendTemperatureThreshold(t, "On Board", 15.0f, 40.0f, 50.0f, 6.0f, 40.0f);
  KpxAppendTemperatureThreshold(t, "Remote", 1.5f, 2.5f, 3.5f, 4.5f, 5.5f);
  KpxMessage v = KpxMakeList(KpxMsg::SetVoltageThresholds);
  KpxAppendVoltageThreshold(v, "Minus 5 Volts", -3.0f, -7.0f);

  const Case cases[] = {
      {"status item kind 4", item(4, value10, 10), 2, kind4},
      {"status item kind 0", item(0, &u8, 0), 2, kind0},
      {"status item kind 1", item(1, &u16, 0), 2, kind1},
      {"status item kind 2", item(2, &u32, 0), 2, kind2},
      {"status item kind 3", item(3, &u32, 0), 2, kind3},
      {"agent alert", KpxMakeAgentAlert(0x0708, "abc", 3), 4, alert},
      {"empty agent alert", KpxMakeAgentAlert(9, nullptr, 0), 4, alert_empty},
      {"begin update", KpxMakeBeginUpdate(1), 10, {1, 0}},
      {"user", KpxMakeUser("admin", "Modified", "pw"), 16, user},
      {"user of null strings", KpxMakeUser(nullptr, nullptr, nullptr), 16, user_nulls},
      {"delete items", KpxMakeDeleteStatusItems(items, 3), 17, del_items},
      {"delete no items", KpxMakeDeleteStatusItems(nullptr, 0), 17, {0, 0}},
      {"delete user", KpxMakeDeleteUser("admin"), 18, del_user},
      {"clear reboot status", KpxMakeClearRebootStatus(), 37, {1, 0}},
      {"verify refusal", KpxMakeVerifyRefusal(), 67, {0, 0}},
      {"host state", KpxMakeHostState(KpxHostState::Unloaded), 49, {5, 0}},
      {"temperature thresholds", t, 52, temps},
      {"voltage thresholds", v, 55, volts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.GetId(), c.id);
    EXPECT_EQ(used(c.message), c.payload);
    // Nothing past the length.
    KpxMessage clean(c.id);
    // An empty vector may return a null data pointer, which must not be handed to memcpy.
    if (!c.payload.empty()) std::memcpy(clean.Payload(0), c.payload.data(), c.payload.size());
    clean.SetLength(static_cast<WORD>(c.payload.size()));
    // Compares the full record. Stray bytes that a builder left behind the length would pass the
    // payload check above but fail here.
    EXPECT_TRUE(clean == c.message);
  }
  EXPECT_EQ(item(4, value10, 10).GetLength(), 26);  // entry count 2, item 2 + 2 + (2 + 6) + 2 + 10
}

// 7 and -1 lie on either side of the accepted range 0 to 4. The refusal is a false result rather
// than an exception, and the count stays 0.
TEST(KpxBuilders, StatusItemsOfAnUnknownKindAddNothing) {
  KpxMessage m = KpxMakeList(KpxMsg::AddStatusItem);
  EXPECT_FALSE(KpxAppendStatusItem(m, 1, 7, "x", 0, nullptr));
  EXPECT_FALSE(KpxAppendStatusItem(m, 1, -1, "x", 0, nullptr));
  EXPECT_EQ(used(m), (Bytes{0, 0}));
}

// Each limit is tried with the largest input that fits and the first that does not, along with
// negative counts and a null pointer behind a nonzero count.
TEST(KpxBuilders, OversizedInputThrowsAndBuildsNothing) {
  std::string name(995, 'n');
  std::vector<BYTE> data(997, 1);
  std::vector<WORD> ids(499, 1);
  // 996 data bytes plus the code and count words fill the payload exactly: 996 + 4 = 1000.
  EXPECT_NO_THROW(KpxMakeAgentAlert(1, data.data(), 996));
  EXPECT_THROW(KpxMakeAgentAlert(1, data.data(), 997), MemoryException);
  EXPECT_THROW(KpxMakeAgentAlert(1, data.data(), -1), MemoryException);
  // 499 ids need 2 + 998 = 1000 bytes, and one more would need 1002.
  EXPECT_NO_THROW(KpxMakeDeleteStatusItems(ids.data(), 499));
  ids.push_back(1);
  EXPECT_THROW(KpxMakeDeleteStatusItems(ids.data(), 500), MemoryException);
  EXPECT_THROW(KpxMakeDeleteStatusItems(ids.data(), -2), MemoryException);
  EXPECT_THROW(KpxMakeUser(name.c_str(), "abc", ""), MemoryException);  // 2+995 + 2+3 + 2 + 1
  EXPECT_NO_THROW(KpxMakeUser(name.c_str() + 2, nullptr, nullptr));         // 995 + 2 + 2 + 1
  // The name would fit alone, but its count word brings it to 1001 bytes.
  EXPECT_THROW(KpxMakeDeleteUser(std::string(999, 'u').c_str()), MemoryException);

  KpxMessage items = KpxMakeList(KpxMsg::AddStatusItem);
  // This entry takes 2 + 2 + 3 + 2 + 900 = 909 bytes, so the list is 911 long and 89 bytes remain.
  ASSERT_TRUE(KpxAppendStatusItem(items, 1, 4, "a", 900, data.data()));
  KpxMessage before = items;
  // The second entry would need 2 + 2 + 3 + 2 + 90 = 99 bytes. Its id, kind and name still fit and
  // are written to the draft before the value is refused, so this checks that the draft is thrown
  // away.
  EXPECT_THROW(KpxAppendStatusItem(items, 2, 4, "b", 90, data.data()), MemoryException);
  EXPECT_THROW(KpxAppendStatusItem(items, 2, 4, "b", -5, data.data()), MemoryException);
  EXPECT_THROW(KpxAppendStatusItem(items, 2, 4, "b", 5, nullptr), MemoryException);
  EXPECT_TRUE(items == before);  // a refused entry leaves the message as it was

  KpxMessage temps = KpxMakeList(KpxMsg::SetTemperatureThresholds);
  int added = 0;
  try {
    // Appends until the payload is full; the exception is the expected way out of the loop.
    for (;; ++added) KpxAppendTemperatureThreshold(temps, "On Board", 1, 2, 3, 4, 5);
  } catch (const MemoryException&) {
  }
  // An entry takes 2 + 8 + 5 * 4 = 30 bytes behind the 2-byte count, so 33 fit and end at 992. The
  // 34th finds only 8 bytes left.
  EXPECT_EQ(added, (1000 - 2) / 30);
  // Count and length must describe the 33 accepted entries, with no trace of the refused one.
  EXPECT_EQ(temps.GetWord(0), added);
  EXPECT_EQ(temps.GetLength(), 2 + 30 * added);
}

// Depends on the string table behind plat::LoadStringA: ids 1805 and 4002 must have text there and
// id 2 must not.
TEST(KpxBuilders, TextReplyLoadsFromTheStringTable) {
  KpxMessage known = KpxMakeTextReply(1805, nullptr);
  EXPECT_EQ(known.GetId(), 30);
  EXPECT_EQ(known.GetWord(0), 1805);
  EXPECT_EQ(known.GetWord(2), 11);
  // 11 characters behind 4 bytes of id and count. The terminator is not counted.
  EXPECT_EQ(known.GetLength(), 15);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(known.Payload(4)), 11), "Server hung");

  KpxMessage unknown = KpxMakeTextReply(2, nullptr);
  EXPECT_EQ(unknown.GetWord(0), 2);
  // A missing string still yields a reply that names the requested id, with a zero count and no
  // text.
  EXPECT_EQ(unknown.GetWord(2), 0);
  EXPECT_EQ(unknown.GetLength(), 4);

  KpxMessage version = KpxMakeTextReply(4002, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.Payload(4)), version.GetWord(2)), "Veltro Orvanta 4.0");
}

TEST(KpxBuilders, ForwardedRecordsUnwrapToTheirFirst996PayloadBytes) {
  KpxMessage inner(KpxMsg::Indication);
  // The values run from 1 to 251 and are never 0, so the four payload bytes lost in wrapping can
  // be told apart as zeros. The period of 251 also makes a shifted copy visible.
  for (std::size_t i = 0; i < 1000; ++i) *inner.Payload(i) = static_cast<BYTE>(i % 251 + 1);
  inner.SetLength(1000);

  KpxMessage forwarded = KpxWrapForwarded(inner);
  EXPECT_EQ(forwarded.GetId(), 8192);
  // The wrapper's own length stays 0. The inner length travels inside the payload as part of the
  // copied header.
  EXPECT_EQ(forwarded.GetLength(), 0);
  EXPECT_EQ(std::memcmp(forwarded.Payload(0), inner.Data(), 1000), 0);

  KpxMessage back = KpxUnwrapForwarded(forwarded);
  EXPECT_EQ(back.GetId(), 26);
  // The inner length comes back as 1000, although only the first 996 payload bytes survived.
  EXPECT_EQ(back.GetLength(), 1000);
  EXPECT_EQ(std::memcmp(back.Payload(0), inner.Payload(0), 996), 0);
  for (std::size_t i = 996; i < 1000; ++i) EXPECT_EQ(*back.Payload(i), 0) << i;

  KpxMessage copy = KpxMakeIndicationCopy(inner);
  EXPECT_TRUE(copy == inner);
  KpxMessage not_an_indication = KpxMakeIndicationCopy(forwarded);
  // A message with another id gives an empty indication, not a copy of its payload.
  EXPECT_TRUE(not_an_indication == KpxMessage(KpxMsg::Indication));
}

// ---- readers

Bytes temperature_list(std::initializer_list<std::pair<const char*, float>> entries) {
  Bytes b;
  le16(b, static_cast<unsigned>(entries.size()));
  for (auto& [name, value] : entries) {
    str(b, name);
    flt(b, value);
    // The second value differs from those under test, so a reader that took it by mistake would
    // fail.
    flt(b, -99.0f);
  }
  return b;
}

// Like the temperature list, but with one float per entry.
Bytes voltage_list(std::initializer_list<std::pair<const char*, float>> entries) {
  Bytes b;
  le16(b, static_cast<unsigned>(entries.size()));
  for (auto& [name, value] : entries) {
    str(b, name);
    flt(b, value);
  }
  return b;
}

// Fixes the truncation rule: whole units and the digits of the fraction are cut separately and
// then added, with the fraction's digits taken as a magnitude.
TEST(KpxReaders, ReadingsTruncateAsTheBoardLibraryAlwaysHas) {
  struct Case {
    float value;
    int tenths_of_degree;
    int hundredths_of_volt;
  };
  // 20.3f is slightly below 20.3, so its fraction gives 2 tenths or 29 hundredths: 202 and 2029.
  // For -12.05f the tenths digit is 0, hence -120, while the voltage drops the sign, hence 1205.
  // In -0.5f the whole part is 0 and only the magnitude 5 remains. NaN, infinity and 3e9f do not
  // convert to an int and read as 0.
  const Case cases[] = {
      {5.02f, 50, 501},   {-12.05f, -120, 1205}, {12.0f, 120, 1200}, {39.9f, 399, 3990},
      {25.0f, 250, 2500}, {20.3f, 202, 2029},    {0.0f, 0, 0},       {-0.5f, 5, 50},
      {NAN, 0, 0},        {INFINITY, 0, 0},      {3e9f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(KpxReadTemperature(reply(58, temperature_list({{"On Board", c.value}})), 0), c.tenths_of_degree);
    EXPECT_EQ(KpxReadVoltage(reply(68, voltage_list({{"Plus 5 Volts", c.value}})), "Plus 5 Volts"),
              c.hundredths_of_volt);
  }
}

TEST(KpxReaders, FindEntriesByIndexAndByNamePrefix) {
  KpxMessage temps = reply(58, temperature_list({{"On Board", 25.0f}, {"Remote", 39.9f}}));
  EXPECT_EQ(KpxReadTemperature(temps, 0), 250);
  EXPECT_EQ(KpxReadTemperature(temps, 1), 399);
  // An index equal to the count is already past the end, and a negative index is refused in the
  // same way.
  EXPECT_EQ(KpxReadTemperature(temps, 2), 0);
  EXPECT_EQ(KpxReadTemperature(temps, -1), 0);
  EXPECT_EQ(KpxReadTemperature(reply(58, temperature_list({{"On Board", 25.0f}})), 1), 0);

  // The order matters: the longer "Plus 12 Volts Aux" stands before "Plus 12 Volts" to show that
  // the first prefix match wins, and the empty name hides the entry behind it.
  KpxMessage volts = reply(68, voltage_list({{"Plus 5 Volts", 5.02f},
                                              {"Plus 12 Volts Aux", 12.5f},
                                              {"Plus 12 Volts", 12.0f},
                                              {"Minus 12", -12.05f},
                                              {"", 1.0f},
                                              {"Minus 5 Volts", -5.0f}}));
  EXPECT_EQ(KpxReadVoltage(volts, "Plus 12 Volts"), 1250);  // the first entry that begins with it
  EXPECT_EQ(KpxReadVoltage(volts, "Plus 5"), 501);
  EXPECT_EQ(KpxReadVoltage(volts, "Minus 12 Volts"), 0);  // an entry name shorter than the wanted one
  EXPECT_EQ(KpxReadVoltage(volts, "Minus 5 Volts"), 0);   // behind an empty name: the search has ended
  EXPECT_EQ(KpxReadVoltage(volts, "Nothing"), 0);

  Bytes vt;
  le16(vt, 3);
  str(vt, "Plus 5 Volts");
  flt(vt, 3.0f);
  flt(vt, 7.0f);
  str(vt, "Minus 5 Volts");
  flt(vt, -3.0f);
  flt(vt, -7.0f);
  str(vt, "");
  flt(vt, 1.0f);
  flt(vt, 2.0f);
  KpxMessage thresholds = reply(75, vt);
  float low = 0, high = 0;
  EXPECT_TRUE(KpxReadVoltageThresholds(thresholds, "Minus 5 Volts", &low, &high));
  EXPECT_EQ(low, -3.0f);
  EXPECT_EQ(high, -7.0f);
  // "Plus" is enough to match the first entry, so low goes back from -3 to 3.
  EXPECT_TRUE(KpxReadVoltageThresholds(thresholds, "Plus", &low, &high));
  EXPECT_EQ(low, 3.0f);
  // No name begins with this text, and the search ends at the entry with the empty name.
  EXPECT_FALSE(KpxReadVoltageThresholds(thresholds, "Plus 12 Volts", &low, &high));
}

TEST(KpxReaders, TemperatureThresholdEntriesEndWithTheWantedOne) {
  KpxMessage m = KpxMakeList(KpxMsg::TemperatureThresholds);
  KpxAppendTemperatureThreshold(m, "On Board", 15, 40, 50, 6, 41);
  KpxAppendTemperatureThreshold(m, "Remote", 1, 2, 3, 4, 5);
  // Room for three characters and the terminator, so "Remote" must be cut.
  char name[4];
  float v[5] = {-1, -1, -1, -1, -1};
  EXPECT_TRUE(KpxReadTemperatureThreshold(m, 1, name, sizeof name, &v[0], &v[1], &v[2], &v[3], &v[4]));
  EXPECT_STREQ(name, "Rem");  // cut to the buffer
  // Entry 0 was written to the outputs first, and entry 1 must have replaced all five values.
  EXPECT_EQ(std::vector<float>(v, v + 5), (std::vector<float>{1, 2, 3, 4, 5}));
  // A null name with size 0 skips the name but not the values.
  EXPECT_TRUE(KpxReadTemperatureThreshold(m, 0, nullptr, 0, &v[0], &v[1], &v[2], &v[3], &v[4]));
  EXPECT_EQ(std::vector<float>(v, v + 5), (std::vector<float>{15, 40, 50, 6, 41}));

  KpxMessage one = KpxMakeList(KpxMsg::TemperatureThresholds);
  KpxAppendTemperatureThreshold(one, "On Board", 15, 40, 50, 6, 41);
  float untouched[5] = {-1, -1, -1, -1, -1};
  // The index is checked against the count before any entry is read, so the -1 markers must
  // survive.
  EXPECT_FALSE(KpxReadTemperatureThreshold(one, 1, name, sizeof name, &untouched[0], &untouched[1],
                                           &untouched[2], &untouched[3], &untouched[4]));
  EXPECT_EQ(std::vector<float>(untouched, untouched + 5), (std::vector<float>(5, -1)));
}

Bytes status_list(std::initializer_list<std::tuple<unsigned, unsigned, const char*, Bytes>> entries) {
  Bytes b;
  le16(b, static_cast<unsigned>(entries.size()));
  for (auto& [id, kind, name, value] : entries) {
    le16(b, id);
    le16(b, kind);
    str(b, name);
    // The value carries its own length for each kind, so a reader can step over it without knowing
    // the kind.
    le16(b, static_cast<unsigned>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
  }
  return b;
}

TEST(KpxReaders, StatusItemSearchLeavesTheLastEntryExamined) {
  KpxMessage items = reply(70, status_list({{1, 2, "First", {1, 2, 3, 4}}, {0x0005, 4, "Second item", {9, 8, 7}}}));
  WORD kind = 0;
  char name[7];
  BYTE value[2] = {};
  // Only the low 16 bits of the wanted id count, so 0x10005 matches item 5. The name is cut to 6
  // characters and the value to 2 of its 3 bytes.
  EXPECT_TRUE(KpxReadStatusItem(items, 0x10005, &kind, name, sizeof name, value, sizeof value));  // as 16 bits
  EXPECT_EQ(kind, 4);
  EXPECT_STREQ(name, "Second");
  EXPECT_EQ(value[0], 9);
  EXPECT_EQ(value[1], 8);

  EXPECT_TRUE(KpxReadStatusItem(items, 1, &kind, name, sizeof name, value, sizeof value));
  EXPECT_EQ(kind, 2);
  EXPECT_STREQ(name, "First");

  // No entry has id 3, so the search runs to the end and returns FALSE with the second entry in
  // the outputs.
  EXPECT_FALSE(KpxReadStatusItem(items, 3, &kind, name, sizeof name, value, sizeof value));
  EXPECT_EQ(kind, 4);  // the outputs hold the last entry examined
  EXPECT_STREQ(name, "Second");

  char canary[2] = {'x', 'y'};
  EXPECT_FALSE(KpxReadStatusItem(items, 1, &kind, canary, 0, value, sizeof value));
  EXPECT_FALSE(KpxReadStatusItem(items, 1, &kind, canary, -4, value, sizeof value));
  EXPECT_EQ(canary[0], 'x');  // a name size below 1 is refused before anything is written
}

TEST(KpxReaders, MalformedListsReadNothingOutOfBounds) {
  // Counts that promise more than the reply holds, names longer than the payload, lengths past
  // the used length: each reader reports "not there" and writes within the caller's buffers.
  Bytes huge_count = voltage_list({{"Plus 5 Volts", 5.0f}});
  // Sets the count to 65535 although only one entry follows.
  huge_count[0] = huge_count[1] = 0xFF;
  Bytes long_name;
  le16(long_name, 1);
  // The name claims 65535 bytes, of which 20 are present.
  le16(long_name, 0xFFFF);
  long_name.insert(long_name.end(), 20, 'P');
  Bytes cut_value = status_list({{1, 4, "Item", Bytes(8, 7)}});
  // The value length still says 8, but only 5 bytes remain inside the used length.
  for (int i = 0; i < 3; ++i) cut_value.pop_back();  // the value runs past the length

  KpxMessage counted = reply(68, huge_count);
  EXPECT_EQ(KpxReadVoltage(counted, "Plus 5 Volts"), 500);  // entries before the end still count
  EXPECT_EQ(KpxReadVoltage(counted, "Minus"), 0);
  // Index 300 is below the false count, so the reader starts walking. The entry has one float
  // where a temperature entry has two, and the missing second one ends the reading with 0.
  EXPECT_EQ(KpxReadTemperature(reply(58, huge_count), 300), 0);
  EXPECT_EQ(KpxReadVoltage(reply(68, long_name), "P"), 0);
  // The claimed name length fails before any comparison, so even the matching prefix "P" gives
  // FALSE.
  EXPECT_FALSE(KpxReadVoltageThresholds(reply(75, long_name), "P", nullptr, nullptr));
  float f[5] = {};
  char name[8];
  EXPECT_FALSE(KpxReadTemperatureThreshold(reply(74, long_name), 0, name, sizeof name, &f[0], &f[1], &f[2],
                                           &f[3], &f[4]));

  WORD kind = 99;
  BYTE value[16] = {};
  EXPECT_FALSE(KpxReadStatusItem(reply(70, cut_value), 1, &kind, name, sizeof name, value, sizeof value));
  EXPECT_EQ(kind, 99);  // the cut entry never reached the outputs

  // The used length bounds the reader even when the payload beyond it holds a valid list.
  KpxMessage short_length = reply(58, temperature_list({{"On Board", 25.0f}}));
  // The full list takes 20 bytes. A length of 5 ends inside the name, so the reader gives 0 though
  // the rest is still in the record.
  short_length.SetLength(5);
  EXPECT_EQ(KpxReadTemperature(short_length, 0), 0);

  // A list that claims a length past the payload reads at most the 1000 bytes.
  KpxMessage full(70);
  full.SetWord(0, 0xFFFF);
  // Writes 124 entries of 8 bytes, the last one ending at offset 994.
  for (std::size_t at = 2; at + 8 <= 1000; at += 8) {
    full.SetWord(at, 5);
    full.SetWord(at + 2, 4);
    full.SetWord(at + 4, 0);  // empty name
    full.SetWord(at + 6, 0);  // empty value
  }
  full.SetLength(0xFFFF);
  // Id 6 never matches, so the reader goes on past the 124 entries. It takes three zero words from
  // the last 6 bytes, and the value length at offset 1000 then throws, which the reader turns into
  // FALSE.
  EXPECT_FALSE(KpxReadStatusItem(full, 6, &kind, name, sizeof name, value, sizeof value));
  // The first entry matches, so the false count and length do no harm.
  EXPECT_TRUE(KpxReadStatusItem(full, 5, &kind, name, sizeof name, value, sizeof value));
}

}  // namespace
