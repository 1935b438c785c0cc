// Board indications: the kinds, the log-level gate and the event-log entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Indications.h"
#include "KpxMessage.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "plat/eventlog.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"

namespace {

class Indications : public ::testing::Test {
 protected:
  void SetUp() override { net_.emplace("FIFTEEN-CHARS-X"); }

  static void SetLevel(std::optional<DWORD> level) {
    NT_SEC sec;
    NT_Reg key;
    key.Create("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL", plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS,
               sec.GetAttributes());
    if (level) key.SetDword(kIndicationLogLevelValue, *level);
  }
  static KpxMessage Indication(WORD reason) {
    KpxMessage m(KpxMsg::Indication);
    m.SetWord(0, reason);
    m.SetLength(2);
    return m;
  }
  // The entries written since the last call.
  std::vector<plat::eventlog::Record> NewEntries() {
    std::vector<plat::eventlog::Record> all;
    EXPECT_EQ(plat::eventlog::read_records(net_->root(), next_, &all), 0u);
    if (!all.empty()) next_ = all.back().record_number + 1;
    return all;
  }

  std::optional<plat::testkit::TempNet> net_;
  DWORD next_ = 1;
};

TEST_F(Indications, KindsAndEntriesFollowTheCodeAndTheLogLevel) {
  struct Case {
    std::optional<DWORD> level;  // nullopt: the value is missing
    WORD code;
    DWORD kind;                  // 1234: left as it was
    int site;                    // 0: no entry
  };
  const Case cases[] = {
      {std::nullopt, 1801, 9, 413}, {1, 1801, 9, 0},     {1, 1805, 17, 437},  {0, 1813, 5, 0},
      {0, 1802, 8, 0},              {2, 1800, 17, 363},  {2, 1799, 17, 500},  {3, 1815, 17, 500},
      {1, 1815, 17, 0},             {2, 0, 1234, 0},     {2, 1808, 12, 455},  {1, 1806, 17, 443},
      {2, 1811, 5, 473},            {1, 1813, 5, 485},
  };
  for (const Case& c : cases) {
    SetLevel(c.level);
    DWORD kind = 1234;
    GetReasonCode(Indication(c.code), &kind);
    EXPECT_EQ(kind, c.kind) << c.code;
    auto entries = NewEntries();
    if (c.site == 0) {
      EXPECT_TRUE(entries.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.code;
    const auto& e = entries[0];
    EXPECT_EQ(e.source, kIndicationSource);
    EXPECT_EQ(e.event_id, c.code);
    EXPECT_EQ(e.event_type, plat::EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(e.strings.size(), 1u);
    EXPECT_EQ(e.strings[0], "FIFTEEN-CHARS-X");  // a 15-character name whole
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "KRPAPI::GetReasonCode()@" + std::to_string(c.site));
  }
}

TEST_F(Indications, ReportIndicationWritesOnlyAboveTheThreshold) {
  SetLevel(2);
  ReportIndication(38, 1);
  auto entries = NewEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event_id, 38u);
  EXPECT_EQ(std::string(entries[0].data.begin(), entries[0].data.end()), "KRPAPI::GetReasonCode()@363");
  SetLevel(1);
  ReportIndication(38, 1);
  EXPECT_TRUE(NewEntries().empty());
}

}  // namespace
