// The data block round trip and the decoder's bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "plat/errors.h"
#include "plat/perflib.h"

namespace {

using namespace plat;

// One object without instances: a fraction, its base and a raw count.
std::vector<BYTE> object_bytes(DWORD fraction, DWORD base, DWORD count) {
  struct Layout {
    PERF_OBJECT_TYPE object;
    PERF_COUNTER_DEFINITION counters[3];
    PERF_COUNTER_BLOCK block;
    DWORD values[3];
  } o{};
  o.object = {sizeof o, offsetof(Layout, block), sizeof(PERF_OBJECT_TYPE), 1000, 0, 1001, 0, 100, 3, 0, -1, 0, 0, 0};
  const DWORD types[3] = {PERF_RAW_FRACTION, PERF_RAW_BASE, PERF_COUNTER_RAWCOUNT};
  for (DWORD k = 0; k < 3; ++k) o.counters[k] = {40, 1002 + 2 * k, 0, 1003 + 2 * k, 0, 0, 100, types[k], 4, 4 * (k + 1)};
  o.block.ByteLength = 16;
  o.values[0] = fraction, o.values[1] = base, o.values[2] = count;
  std::vector<BYTE> bytes(sizeof o);
  std::memcpy(bytes.data(), &o, sizeof o);
  return bytes;
}

TEST(PerfDataBlock, WrapsAndDecodes) {
  std::vector<BYTE> objects = object_bytes(static_cast<DWORD>(-1190), 10000, 7);
  std::vector<BYTE> more = object_bytes(2534, 10000, 0);
  objects.insert(objects.end(), more.begin(), more.end());
  SYSTEMTIME time{2026, 12, 6, 19, 7, 30, 0, 0};
  std::vector<BYTE> block = perflib::wrap("SRV1", time, objects, 2);
  // Signature and system name are 16-bit strings.
  EXPECT_EQ(std::memcmp(block.data(), u"PERF", 8), 0);
  perflib::Block decoded;
  ASSERT_EQ(perflib::decode(block, &decoded), 0u);
  EXPECT_EQ(decoded.system_name, u"SRV1");
  EXPECT_EQ(decoded.header.SystemTime.wYear, 2026);
  ASSERT_EQ(decoded.objects.size(), 2u);
  EXPECT_EQ(decoded.objects[0].counters[1].definition.CounterNameTitleIndex, 1004u);
  EXPECT_DOUBLE_EQ(*perflib::shown_value(decoded.objects[0], 0), -11.90);
  EXPECT_EQ(perflib::shown_value(decoded.objects[0], 1), std::nullopt);
  EXPECT_DOUBLE_EQ(*perflib::shown_value(decoded.objects[0], 2), 7);
  EXPECT_DOUBLE_EQ(*perflib::shown_value(decoded.objects[1], 0), 25.34);
}

// Every cut and every length pointing outside the bytes is refused, never read past.
TEST(PerfDataBlock, RefusesMalformedBlocks) {
  const std::vector<BYTE> good = perflib::wrap("H", {}, object_bytes(1, 2, 3), 1);
  perflib::Block decoded;
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<BYTE> shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(perflib::decode(shorter, &decoded), ERROR_INVALID_DATA) << cut;
  }
  const std::size_t object = perflib::wrap("H", {}, {}, 0).size();
  struct Patch {
    std::size_t offset;
    DWORD value;
  };
  const Patch patches[] = {
      {20, 0xFFFFFFFF},                 // total length
      {28, 2},                          // a second object that is not there
      {object + 4, 0xFFFF},             // definition length
      {object + 64 + 36, 600},          // counter offset outside its block
      {object + 64 + 32, 3},            // counter size
      {object + 40, 2},                 // instances
      {object + 64 + 40 * 3, 0x10000},  // counter block length
  };
  for (const Patch& p : patches) {
    std::vector<BYTE> bad = good;
    std::memcpy(bad.data() + p.offset, &p.value, 4);
    std::string why;
    EXPECT_EQ(perflib::decode(bad, &decoded, &why), ERROR_INVALID_DATA) << p.offset;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
