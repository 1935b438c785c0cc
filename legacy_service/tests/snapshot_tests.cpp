/*
 * Checks the values the service publishes and the texts it builds from raw readings. The first
 * test compares temperature conversions with fixed results. The second writes through the
 * snapshot's own functions and reads the words back through a separate mapping opened by name. The
 * third covers bit lists and channel readings. Only the second sets up a temporary machine and
 * shared state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "event_texts.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "snapshot.h"

using namespace legacy;

namespace {

TEST(Snapshot, FahrenheitWord) {
  // Results are whole degrees times ten, with the fraction dropped first: 253 is 25.3 C or 77.54
  // F, so 77 and then 770. Anything below zero gives 0.
  const std::vector<std::pair<LONG, DWORD>> cases = {
      {253, 770},           // 77.54 F
      {0, 320},
      {1000, 2120},
      {-178, 0},            // -0.04 F: below zero
      {-177, 0},            // 0.14 F
      {-5, 310},            // 31.1 F: a signed reading
      {-1000, 0},
      {0x7FFFFFFF, 3865470880},  // the largest reading still fits
  };
  for (const auto& [reading, word] : cases)
    EXPECT_EQ(FahrenheitTimesTen(static_cast<DWORD>(reading)), word) << reading;
}

TEST(Snapshot, StartupWordsSeenThroughTheNamedMapping) {
  plat::testkit::TempNet net("SNAP");
  ASSERT_TRUE(CreateSnapshot());
  SetSharedWord(kTemperature, 253);
  HANDLE mapping = plat::OpenFileMapping(plat::FILE_MAP_READ, FALSE, kSharedMemoryName);
  ASSERT_NE(mapping, nullptr);
  const auto* words = static_cast<const DWORD*>(plat::MapViewOfFile(mapping, plat::FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(words, nullptr);
  for (DWORD offset = 0; offset < kSharedMemorySize; offset += 4) {
    DWORD want = offset == kStarted || offset == kPowerSwitchOn ? 1 : offset == kTemperature ? 253 : 0;
    EXPECT_EQ(words[offset / 4], want) << "offset " << offset;
  }
  plat::UnmapViewOfFile(words);
  plat::CloseHandle(mapping);
  AttachSnapshot(nullptr);
}

TEST(EventTexts, NumberListsAndReadings) {
  // Bit 0 prints as 1, and bits past the given set are ignored: 0xFF lists five supplies but eight
  // fans.
  EXPECT_EQ(NumberList(0, kSupplyBits), " ");
  EXPECT_EQ(NumberList(5, kSupplyBits), " 1  3  ");
  EXPECT_EQ(NumberList(2, kSupplyBits), " 2  ");
  EXPECT_EQ(NumberList(0xFF, kSupplyBits), " 1  2  3  4  5  ");
  EXPECT_EQ(NumberList(0xFF, kFanBits), " 1  2  3  4  5  6  7  8  ");
  const std::vector<std::tuple<DWORD, LONG, std::string>> readings = {
      {6, 305, "3.05"}, {6, 5, "0.05"}, {0, 1200, "12.00"}, {7, 99, "0.99"},
      {4, 452, "45.2"}, {4, 0, "0.0"},  {13, 7, "0.7"},     {4, -25, "-2.5"},
      {9, 452, "?"},    {16, 500, "?"}, {17, 300, "?"}};
  for (const auto& [channel, reading, text] : readings)
    EXPECT_EQ(ReadingText(channel, static_cast<DWORD>(reading)), text) << channel << " " << reading;
}

}  // namespace
