#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Trelgate.h"
#include "plat/registry.h"
#include "plat/testing/pipe_stand_in.h"
#include "plat/testing/temp_machine.h"

namespace {

class Trelgate : public ::testing::Test {
 protected:
  // Each entry keeps its NUL and one more NUL ends the list, so {"A", "B"} is stored as A, NUL, B,
  // NUL, NUL.
  void SetModems(const std::vector<std::string>& entries) {
    std::vector<BYTE> data;
    for (const std::string& e : entries) data.insert(data.end(), e.c_str(), e.c_str() + e.size() + 1);
    data.push_back(0);
    ASSERT_EQ(plat::registry::write_value(net_.root(), plat::settings::kKey, "Modems", plat::REG_MULTI_SZ, data), 0);
  }
  // The initial text would show up in a comparison if the call reported success without writing
  // the buffer.
  std::string First(int size = 31) {
    char buffer[64] = "untouched";
    return GetFirstAvailableModem(buffer, size) ? buffer : "";
  }

  plat::testkit::TempNet net_{"LOCAL", {"SRV2"}};
};

TEST_F(Trelgate, NoSettingMeansNoModem) { EXPECT_EQ(First(), ""); }

TEST_F(Trelgate, TheFirstListedModemWhoseServerTakesAClient) {
  // SRV2 runs no modem server, UNKNOWN is no machine; entries without a machine or a modem are
  // not modems.
  SetModems({"SRV2:MODEM1", "UNKNOWN:MODEM1", ":MODEM9", "LOCAL", "LOCAL:MODEM2", "LOCAL:MODEM3"});
  EXPECT_EQ(First(), "");
  plat::testkit::PipeStandIn server("\\\\.\\pipe\\ModemServer", 1024, [](HANDLE) {});
  EXPECT_EQ(First(), "LOCAL:MODEM2");
}

TEST_F(Trelgate, EntriesLongerThanTheBufferAreSkipped) {
  SetModems({"LOCAL:A-MODEM-NAME-THAT-IS-FAR-TOO-LONG", "LOCAL:SHORT"});
  plat::testkit::PipeStandIn server("\\\\.\\pipe\\ModemServer", 1024, [](HANDLE) {});
  // The first entry has 39 characters, more than 31, so the search moves on; "LOCAL:SHORT" has 11
  // and fails at 10.
  EXPECT_EQ(First(31), "LOCAL:SHORT");
  EXPECT_EQ(First(10), "");
  char buffer[4];
  EXPECT_EQ(GetFirstAvailableModem(nullptr, 31), 0);
  EXPECT_EQ(GetFirstAvailableModem(buffer, 0), 0);
}

}  // namespace
