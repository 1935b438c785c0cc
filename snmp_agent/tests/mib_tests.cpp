/*
 * Checks the MIB table from outside, by sending GET, GETNEXT and SET requests and comparing names,
 * types, values and error positions. The fixture resets the global values before each test, so
 * counts and texts start from nothing. Some tests then set detection flags, registry values or the
 * tick count, and read the result back through its identifier. The expected layout is written out
 * here instead of being taken from the table, so a changed entry shows up as a difference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "snmp_test_support.h"

namespace {
using namespace plat;
using namespace vltsnmp_test;
using vltsnmp::Values;

class Mib : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values and the flags are globals that outlive a test; without the reset, query counts
    // and texts would carry over.
    Values = vltsnmp::MibValues{};
    vltsnmp::SystemDetectionFlags = 0;
  }
  testkit::TempNet net_;
};

// Every variable in table order with its type: I for INTEGER, S for OCTET STRING.
struct Expected {
  std::vector<UINT> suffix;
  char type;
};
// Each item becomes group.n.0, so add(4, {{10, 'I'}}) expects 4.10.0 as an INTEGER. This list must
// be changed together with kTable, in the same order.
std::vector<Expected> expected_table() {
  std::vector<Expected> t;
  auto add = [&](UINT group, std::vector<std::pair<UINT, char>> items) {
    for (auto [n, type] : items) t.push_back({{group, n, 0}, type});
  };
  add(1, {{1, 'S'}, {2, 'S'}, {3, 'S'}, {4, 'I'}, {5, 'I'}, {6, 'I'}, {7, 'I'}});
  add(2, {{1, 'I'}, {2, 'S'}, {3, 'S'}, {4, 'S'}, {5, 'S'}, {6, 'S'}, {7, 'S'}});
  add(3, {{1, 'I'}, {2, 'I'}, {3, 'I'}, {4, 'S'}, {5, 'I'}});
  for (UINT n = 1; n <= 11; ++n) add(4, {{n, 'I'}});
  for (UINT n = 1; n <= 6; ++n) add(5, {{n, 'I'}});
  for (UINT n = 1; n <= 3; ++n) add(6, {{n, 'I'}});
  for (UINT n = 1; n <= 3; ++n) add(7, {{n, 'I'}});
  for (UINT n = 1; n <= 4; ++n) add(8, {{n, 'I'}});
  add(9, {{1, 'I'}});
  for (UINT n = 1; n <= 4; ++n) add(10, {{n, 'I'}});
  for (UINT n = 1; n <= 3; ++n) add(11, {{n, 'I'}});
  for (UINT n = 1; n <= 4; ++n) add(12, {{n, 'I'}});
  for (UINT n = 1; n <= 3; ++n) add(13, {{n, 'I'}});
  for (UINT n = 1; n <= 6; ++n) add(14, {{n, 'I'}});
  for (UINT n = 1; n <= 10; ++n) add(15, {{n, 'I'}});
  add(16, {{44, 'I'}});
  return t;
}

TEST_F(Mib, AWalkVisitsThe78VariablesInNumericOrderThenLeavesTheView) {
  auto table = expected_table();
  ASSERT_EQ(table.size(), 78u);
  Bindings b(std::vector<std::vector<UINT>>{std::vector<UINT>{}});  // the prefix itself
  for (const auto& e : table) {
    // The binding is reused: the name returned by one step is the question of the next, so one
    // wrong successor breaks the rest of the walk.
    auto r = query(SNMP_PDU_GETNEXT, b);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(b.suffix(0), e.suffix);
    EXPECT_EQ(b.type(0), e.type == 'I' ? ASN_INTEGER : ASN_OCTETSTRING) << e.suffix[0] << "." << e.suffix[1];
  }
  // The 79th step starts from 16.44.0, which has no successor, and yields the bare prefix with its
  // last number raised from 19 to 20.
  auto r = query(SNMP_PDU_GETNEXT, b);
  EXPECT_EQ(r.status, 0);
  auto after = prefix();
  after.back() = 20;
  EXPECT_EQ(std::vector<UINT>(b[0].name.ids, b[0].name.ids + b[0].name.idLength), after);

  // From before the view (a sibling of its last sub-identifier) the walk enters at 1.1.0.
  auto before = prefix();
  before.back() = 18;
  before.push_back(5);
  Bindings outside({before}, false);
  ASSERT_EQ(query(SNMP_PDU_GETNEXT, outside).status, 0);
  EXPECT_EQ(outside.suffix(0), (std::vector<UINT>{1, 1, 0}));
  EXPECT_EQ(outside.text(0), "Veltro Palomir");
}

TEST_F(Mib, ResolvesGetGetNextAndSetAgainstTheTable) {
  // In SNMP version 1, status 2 is noSuchName and 5 is genErr. 1.1 without the final 0 is no
  // variable, so GET refuses it, yet it sorts just before 1.1.0 and GETNEXT finds that.
  struct Case {
    BYTE type;
    std::vector<UINT> name;
    AsnInteger32 status;
    std::vector<UINT> result;  // the name afterwards
  } cases[] = {
      {SNMP_PDU_GET, {1, 1, 0}, 0, {1, 1, 0}},
      {SNMP_PDU_GET, {1, 1}, 2, {1, 1}},
      {SNMP_PDU_GET, {1, 1, 0, 5}, 2, {1, 1, 0, 5}},
      {SNMP_PDU_GET, {17, 1, 0}, 2, {17, 1, 0}},
      {SNMP_PDU_GETNEXT, {1, 1}, 0, {1, 1, 0}},
      {SNMP_PDU_GETNEXT, {1, 1, 0, 5}, 0, {1, 2, 0}},
      {SNMP_PDU_GETNEXT, {4, 9, 0}, 0, {4, 10, 0}},
      {SNMP_PDU_GETNEXT, {15, 10, 0}, 0, {16, 44, 0}},
      {SNMP_PDU_GETNEXT, {16}, 0, {16, 44, 0}},
      {SNMP_PDU_SET, {1, 1, 0}, 2, {1, 1, 0}},
      {SNMP_PDU_SET, {1, 5, 0}, 2, {1, 5, 0}},  // a refreshing variable
      {SNMP_PDU_SET, {4, 2, 0}, 2, {4, 2, 0}},
      {0xA2, {1, 1, 0}, 5, {1, 1, 0}},  // not a request this agent knows
      {0xA2, {1, 1}, 5, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.type) << " " << std::dec << c.name[0] << "."
                                      << (c.name.size() > 1 ? c.name[1] : 0));
    Bindings b({c.name});
    b[0].value.asnType = ASN_INTEGER;  // a SET with the right type is refused all the same
    auto r = query(c.type, b);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.index, c.status ? 1 : 0);
    EXPECT_EQ(b.suffix(0), c.result);
  }
  // 16.45 sorts after 16.44.0, so here Resolve runs off the end of the table, where the walk has
  // Generic finding no successor.
  Bindings past({{16, 45}});
  EXPECT_EQ(query(SNMP_PDU_GETNEXT, past).status, 0);
  EXPECT_EQ(past.suffix(0), (std::vector<UINT>{1, 3, 6, 1, 4, 1, VLTSNMP_ENTERPRISE, 1, 20}));
  EXPECT_EQ(get_number({16, 44, 0}), 9);
  EXPECT_EQ(get_text({1, 2, 0}), "Allows monitoring of Veltro System Marlow and Corvantis servers");
  EXPECT_EQ(get_text({1, 3, 0}), "4.01");
  EXPECT_EQ(get_number({1, 4, 0}), 308);
}

TEST_F(Mib, TheFirstFailingBindingStopsTheRequestAndEachCallCountsOnce) {
  // 1.99.0 lies between 1.7.0 and 2.1.0 and is no variable, so the second binding fails and the
  // third is not reached.
  Bindings b({{1, 1, 0}, {1, 99, 0}, {1, 3, 0}});
  auto r = query(SNMP_PDU_GET, b);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.index, 2);
  EXPECT_EQ(b.text(0), "Veltro Palomir");
  EXPECT_EQ(b.type(2), ASN_NULL) << "later bindings are untouched";
  EXPECT_EQ(get_number({1, 6, 0}), 2) << "the earlier call and this one";
  // This is the third call since the reset. The count goes up once per call and not per binding,
  // so both read 3.
  Bindings two({{1, 6, 0}, {1, 6, 0}});
  query(SNMP_PDU_GET, two);
  EXPECT_EQ(two.number(0), 3);
  EXPECT_EQ(two.number(1), 3);
}

TEST_F(Mib, TextsFollowTheDetectedSystem) {
  // The rows also fix the precedence: with 0x1, 0x2 and 0x4 all set the type follows 0x4, and with
  // 0x1 and 0x2 it follows 0x2. Hardware names are joined without a separator, 0x10000 first, then
  // 0x40000, then 0x20000.
  struct Case {
    DWORD flags;
    const char* type;
    const char* hardware;
    const char* service;
  } cases[] = {
      {0, "Unknown system type", "No supported server management hardware is installed",
       "Veltro Zarvel Service is NOT running"},
      {0x4 | 0x2000 | 0x40000, "Veltro Corvantis K20", "K20 built-in management hardware",
       "Veltro Zarvel Service Version 2.0 is RUNNING"},
      {0x1 | 0x1000 | 0x10000, "Veltro System Tessel", "Veltro Tessel Pelbus",
       "Veltro Zarvel Service Version 1.5 is RUNNING"},
      {0x2 | 0x1000 | 0x20000, "Veltro System Marlow or Corvantis server", "Brantel Module",
       "Veltro Zarvel Service Version 1.5 is RUNNING"},
      {0x1 | 0x2 | 0x4 | 0x2000 | 0x70000, "Veltro Corvantis K20",
       "Veltro Tessel PelbusK20 built-in management hardwareBrantel Module",
       "Veltro Zarvel Service Version 2.0 is RUNNING"},
      {0x1 | 0x2, "Veltro System Marlow or Corvantis server", "No supported server management hardware is installed",
       "Veltro Zarvel Service is NOT running"},
      {0x2000, "Unknown system type", "", "Veltro Zarvel Service Version 2.0 is RUNNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The cases share one test, so SetUp does not clear the texts between them.
    Values = vltsnmp::MibValues{};
    vltsnmp::SystemDetectionFlags = c.flags;
    vltsnmp::DescribeSystem();
    EXPECT_EQ(get_text({2, 3, 0}), c.type);
    EXPECT_EQ(get_text({2, 4, 0}), c.hardware);
    EXPECT_EQ(get_text({2, 5, 0}), c.service);
  }
}

// Stores exactly data.size() bytes and adds no terminator, so the caller chooses whether the
// registry value ends in NUL.
void set_text(const char* key, const char* name, DWORD type, const std::string& data) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
  RegSetValueEx(h, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  RegCloseKey(h);
}

TEST_F(Mib, InventoryTextsAreBoundedAndAlwaysTerminated) {
  constexpr const char* kSystem = "HARDWARE\\DESCRIPTION\\System";
  // A value that fills the whole 1024-byte buffer, without a NUL.
  set_text(kSystem, "Identifier", REG_BINARY, std::string(1024, 'I'));
  // Only the first string counts, and the BIOS date is appended to it. 1000 + 100 characters would
  // exceed the buffer, so 1023 - 1000 = 23 characters of the date remain.
  set_text(kSystem, "SystemBiosVersion", REG_MULTI_SZ, std::string(1000, 'V') + '\0' + "second" + '\0' + '\0');
  set_text(kSystem, "SystemBiosDate", REG_SZ, std::string(100, 'D'));
  set_text("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "Identifier", REG_SZ, std::string("x86 Family 6") + '\0');
  vltsnmp::TakeInventory();
  EXPECT_EQ(get_text({2, 2, 0}), std::string(1023, 'I'));
  EXPECT_EQ(get_text({2, 6, 0}), std::string(1000, 'V') + std::string(23, 'D')) << "the append stays within 1024";
  EXPECT_EQ(get_text({3, 4, 0}), "x86 Family 6");
  EXPECT_EQ(get_text({2, 7, 0}), "Microsoft Windows NT Version 3.51, Build 1057 ");
  EXPECT_EQ(get_number({3, 2, 0}), static_cast<LONG>(sysconf(_SC_NPROCESSORS_ONLN)));
  // No monitoring software here: the defaults of a machine without it.
  EXPECT_EQ(get_number({10, 1, 0}), 0);
  EXPECT_EQ(get_number({10, 2, 0}), 1);
  EXPECT_EQ(get_number({13, 2, 0}), 1);
  EXPECT_EQ(get_number({13, 3, 0}), 0);
  EXPECT_EQ(get_number({15, 4, 0}), 0);
}

TEST_F(Mib, MissingRegistryValuesLeaveEmptyTexts) {
  // The registry values were not set in this test, and an absent one must still answer as a valid,
  // empty text.
  vltsnmp::TakeInventory();
  EXPECT_EQ(get_text({2, 2, 0}), "");
  EXPECT_EQ(get_text({2, 6, 0}), "");
  EXPECT_EQ(get_text({3, 4, 0}), "");
}

TEST_F(Mib, RefreshedValues) {
  // The difference is 0xFFFFFF00 - 0xFFFFFE00 = 0x100 = 256. The clock may run on during the test,
  // hence a range with 60000 of slack instead of one exact value.
  clock::set_tick(0xFFFFFF00u);
  vltsnmp::TimeZeroReference = 0xFFFFFE00u;
  LONG uptime = get_number({1, 5, 0});
  EXPECT_GE(uptime, 256);  // across the tick count's wrap
  EXPECT_LT(uptime, 256 + 60000);

  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, settings::kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
  // 0x1D has bits 0, 2, 3 and 4 set and 0x80000000 adds bit 31, which makes five drives and covers
  // the highest bit of the mask.
  DWORD drives = 0x8000001D;
  RegSetValueEx(h, "LogicalDrives", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&drives), 4);
  RegCloseKey(h);
  EXPECT_EQ(get_number({5, 2, 0}), 5);

  // Byte counts above 2 GiB are held at the largest INTEGER instead of wrapping.
  for (UINT n : {2u, 3u, 7u, 8u, 9u, 10u}) {
    // LONG is signed, so a count of 2 GiB or more that was not held back could show up as
    // negative.
    LONG bytes = get_number({4, n, 0});
    EXPECT_GT(bytes, 0) << "4." << n;
  }
  EXPECT_EQ(get_number({4, 3, 0}), 0x7FFFFFFF) << "the address space is far above 2 GiB";
  LONG load = get_number({4, 11, 0});
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace
