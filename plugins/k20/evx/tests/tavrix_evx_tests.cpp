// Tavrix.EVX loaded into this program, which stands in for the service (service_fixture.cpp).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "plat/eventlog.h"
#include "plat/message_table.h"
#include "plat/modules.h"
#include "plat/testing/temp_machine.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;

using EvtInitFn = DWORD (*)();
using EvtProcessEventFn = int (*)(DWORD, const void*, DWORD);

// The payload must be exactly eight bytes, because EvtProcessEvent ignores an event whose length
// differs from its own record.
struct EventData {
  DWORD asserted;
  std::int32_t value;
};

// One temporary machine and the plug-in, loaded and initialised once for the whole program
// (modules are never unloaded).
class Plugin {
 public:
  static Plugin& get() {
    // Built on the first call, and C++ makes that first construction safe even when threads race
    // for it.
    static Plugin plugin;
    return plugin;
  }
  // Passes pointer and length through unchanged, so a test can also send malformed payloads; the
  // overload below builds a well-formed one.
  int process(DWORD id, const void* data, DWORD length) { return process_(id, data, length); }
  int process(DWORD id, DWORD asserted, std::int32_t value) {
    EventData data{asserted, value};
    return process_(id, &data, sizeof data);
  }
  HMODULE module = nullptr;
  DWORD init_result = 0;
  fs::path root;

 private:
  ~Plugin() = default;
  Plugin() {
    root = net_.root();
    // net_ has a default initialiser, so it is constructed before this body runs: the temporary
    // machine is already in place when the module loads and EvtInit registers its source.
    module = plat::LoadLibrary(TAVRIX_EVX);
    // After a failed load process_ stays null. SetUp asserts on the module first, which ends the
    // test before process() could call through it.
    if (module == nullptr) return;
    auto init = reinterpret_cast<EvtInitFn>(plat::GetProcAddress(module, "EvtInit"));
    process_ = reinterpret_cast<EvtProcessEventFn>(plat::GetProcAddress(module, "EvtProcessEvent"));
    if (init != nullptr) init_result = init();
  }
  plat::testkit::TempNet net_{"EVXTEST"};
  EvtProcessEventFn process_ = nullptr;
};

class TavrixEvx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(plugin().module, nullptr) << "load failed";
    // The record outlives each test, so calls left by an earlier one are dropped here; the failure
    // switch is reset for the same reason.
    fixture::take();
    fixture::fail_message_text(false);
  }
  static Plugin& plugin() { return Plugin::get(); }
};

// What each event must raise, written from the sensor order and condition kinds rather than
// copied row by row: ids 4s+1..4s+4 are upper fatal, upper warning, lower fatal, lower warning
// of sensor s; warnings are numbered 0x80000001 on, fatal ones 0xC0000010 on, two per sensor;
// cleared texts follow their asserted ones by 0x1E.
struct Expected {
  std::string name;
  bool fatal;
  DWORD asserted_message, asserted_trap, cleared_message, cleared_trap;
};

Expected expected_for(DWORD id) {
  // These two have no upper or lower side, so they are spelled out. Their message ids continue the
  // series: seven sensors use 0x80000001 to 0x8000000E and 0xC0000010 to 0xC000001D.
  if (id == 29) return {"Fan Failure", true, 0xC000001E, 21, 0xC000003C, 22};
  if (id == 30) return {"Chassis Door Warning", false, 0x8000000F, 65, 0x8000002D, 66};
  static const char* sensors[] = {"Thermal1", "Thermal2", "+12", "+5", "-12", "CPU1 Voltage", "CPU2 Voltage"};
  static const char* kinds[] = {"Upper Fatal", "Upper Warning", "Lower Fatal", "Lower Warning"};
  // Id 7 gives s = 1 and k = 2, "Thermal2 Lower Fatal": message 0xC0000010 + 2 + 1 = 0xC0000013
  // with trap 60, and cleared message 0xC0000031 with trap 25.
  const DWORD s = (id - 1) / 4, k = (id - 1) % 4;
  const bool fatal = k == 0 || k == 2;
  const bool lower = k >= 2;
  const DWORD message = (fatal ? 0xC0000010 : 0x80000001) + 2 * s + (lower ? 1 : 0);
  DWORD trap, cleared_trap;
  if (s <= 1) {  // temperatures: upper fatal 24, upper warning 23, either lower 60
    trap = k == 0 ? 24 : k == 1 ? 23 : 60;
    cleared_trap = 25;
  } else if (s <= 4) {
    trap = 50;
    cleared_trap = 51;
  } else {
    trap = 55;
    cleared_trap = 56;
  }
  return {std::string(sensors[s]) + " " + kinds[k], fatal, message, trap, message + 0x1E, cleared_trap};
}

TEST_F(TavrixEvx, InitRegistersTheK20SourceAndServesDriverType8) {
  EXPECT_EQ(plugin().init_result, 8u);
  // Id 2 is a warning, so only a Notify call is expected.
  plugin().process(2, 1, 4100);
  auto calls = fixture::take();
  ASSERT_EQ(calls.notify.size(), 1u);
  ASSERT_NE(calls.notify[0].source, nullptr);
  // The handle Notify gets writes entries of the source "K20".
  const char* strings[] = {"x"};
  // The handle is opaque, so it is checked by its effect: an entry is written through it and read
  // back from the machine's log.
  ASSERT_TRUE(plat::ReportEvent(calls.notify[0].source, plat::EVENTLOG_WARNING_TYPE, 0, 0x80000001, nullptr, 1, 0,
                                strings, nullptr));
  std::vector<plat::eventlog::Record> records;
  ASSERT_EQ(plat::eventlog::read_records(plugin().root, 1, &records), 0u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().source, "K20");
}

TEST_F(TavrixEvx, EveryEventNotifiesItsAlertAndOnlyAssertedFatalOnesShutDown) {
  for (DWORD id = 1; id <= 30; ++id) {
    const Expected want = expected_for(id);
    // The value 2 checks that only exactly 1 counts as asserted; anything else must raise the
    // cleared alert and never a shutdown.
    for (DWORD asserted : {1u, 0u, 2u}) {
      SCOPED_TRACE("id " + std::to_string(id) + " asserted " + std::to_string(asserted));
      EXPECT_EQ(plugin().process(id, asserted, 1205), 0);
      auto calls = fixture::take();
      ASSERT_EQ(calls.notify.size(), 1u);
      const auto& n = calls.notify[0];
      EXPECT_EQ(n.group, "K20");
      EXPECT_EQ(n.event_name, want.name);
      EXPECT_EQ(n.message_id, asserted == 1 ? want.asserted_message : want.cleared_message);
      EXPECT_EQ(n.trap_number, asserted == 1 ? want.asserted_trap : want.cleared_trap);
      EXPECT_EQ(n.module, plugin().module);
      EXPECT_EQ(n.s1, "12.05");
      EXPECT_EQ(n.s2, std::nullopt);
      // The severity of a message id says whether its condition is fatal.
      EXPECT_EQ(want.asserted_message >> 30, want.fatal ? 3u : 2u);

      if (asserted == 1 && want.fatal) {
        ASSERT_EQ(calls.text.size(), 1u);
        const auto& t = calls.text[0];
        EXPECT_EQ(t.message_id, want.asserted_message);
        EXPECT_EQ(t.module, plugin().module);
        EXPECT_EQ(t.s1, "12.05");
        EXPECT_EQ(t.s2, std::nullopt);
        EXPECT_EQ(t.size, 250);
        ASSERT_EQ(calls.shutdown.size(), 1u);
        // The reason must be the text GetMessageText handed back, passed on unchanged.
        EXPECT_EQ(calls.shutdown[0].text, t.text);
        EXPECT_EQ(calls.shutdown[0].seconds, 15);
        EXPECT_EQ(calls.shutdown[0].flags, 12u);
      } else {
        EXPECT_TRUE(calls.text.empty());
        EXPECT_TRUE(calls.shutdown.empty());
      }
    }
  }
}

TEST_F(TavrixEvx, ShutdownCarriesTheFormattedAssertedText) {
  plugin().process(1, 1, 9050);
  auto calls = fixture::take();
  ASSERT_EQ(calls.shutdown.size(), 1u);
  // The line break differs from the stored text because formatting rewraps at 60 characters: the
  // first line has 51, and " condition." would make it 62.
  EXPECT_EQ(calls.shutdown[0].text,
            "The Thermal1 sensor has reported a temperature high\r\ncondition. The value reported is 90.50.\r\n");
}

TEST_F(TavrixEvx, ShutdownGoesAheadWithAnEmptyTextWhenNoneCanBeFormatted) {
  fixture::fail_message_text(true);
  // The fan failure is fatal, so it reaches the text lookup that was just made to fail.
  plugin().process(29, 1, 0);
  auto calls = fixture::take();
  ASSERT_EQ(calls.notify.size(), 1u);
  ASSERT_EQ(calls.shutdown.size(), 1u);
  // The reason is an empty string here, not null.
  EXPECT_EQ(calls.shutdown[0].text, "");
  EXPECT_EQ(calls.shutdown[0].flags, 12u);
}

TEST_F(TavrixEvx, ValueTextIsHundredthsWithTheirSign) {
  // The values -50, -1 and -99 have an integer part of 0, where a plain division would lose the
  // sign. INT_MIN has no positive counterpart in 32 bits, so its text cannot come from simply
  // negating it.
  const struct {
    std::int32_t value;
    const char* text;
  } cases[] = {
      {1205, "12.05"},  {-1185, "-11.85"}, {5, "0.05"},     {0, "0.00"},      {-100, "-1.00"},
      {-50, "-0.50"},   {-1, "-0.01"},     {-99, "-0.99"},  {100, "1.00"},    {3, "0.03"},
      {INT_MAX, "21474836.47"},            {INT_MIN, "-21474836.48"},
  };
  for (const auto& c : cases) {
    plugin().process(2, 1, c.value);
    auto calls = fixture::take();
    ASSERT_EQ(calls.notify.size(), 1u);
    EXPECT_EQ(calls.notify[0].s1, c.text) << c.value;
  }
}

TEST_F(TavrixEvx, EventsOutsideTheTableOrOfAnotherLengthAreIgnored) {
  EventData data{1, 9000};
  // 0 and 31 lie just outside the table at either end; the largest DWORD catches an index
  // calculation that wraps around.
  for (DWORD id : {0u, 31u, 32u, 0xFFFFFFFFu}) EXPECT_EQ(plugin().process(id, &data, sizeof data), 0) << id;
  // Nine bytes, so that even the longest length tried stays inside the array. It starts with
  // asserted = 1 and 9000 (0x2328, low byte first), which for id 1 would also cause a shutdown if
  // a wrong length were accepted.
  char longer[9] = {1, 0, 0, 0, 0x28, 0x23, 0, 0, 0};
  for (DWORD length : {0u, 4u, 7u, 9u}) EXPECT_EQ(plugin().process(1, longer, length), 0) << length;
  auto calls = fixture::take();
  EXPECT_TRUE(calls.notify.empty());
  EXPECT_TRUE(calls.text.empty());
  EXPECT_TRUE(calls.shutdown.empty());
}

// Each thread sends its own value, so text shared between calls could show up as a value that
// neither thread sent. SetUp has already loaded the plug-in, so both threads find it ready.
TEST_F(TavrixEvx, ConcurrentEventsEachCarryTheirOwnValue) {
  constexpr int kRounds = 200;
  auto run = [](std::int32_t value) {
    for (int i = 0; i < kRounds; ++i) Plugin::get().process(2, 1, value);
  };
  std::thread a(run, 1111), b(run, -2222);
  // Both threads must finish before take(), or later calls would be missing from the record and
  // spill into the next test.
  a.join();
  b.join();
  auto calls = fixture::take();
  for (const auto& n : calls.notify) EXPECT_TRUE(n.s1 == "11.11" || n.s1 == "-22.22") << *n.s1;
}

// The table travels in the plug-in's file, where the event-log viewer reads it without loading.
TEST_F(TavrixEvx, MessageTableIsReadableFromTheFile) {
  auto table = plat::msgtable::from_file(TAVRIX_EVX);
  ASSERT_TRUE(table.has_value());
  // Thirty events with one asserted and one cleared text each.
  EXPECT_EQ(table->messages().size(), 60u);
  for (DWORD id = 1; id <= 30; ++id) {
    const Expected want = expected_for(id);
    for (DWORD message : {want.asserted_message, want.cleared_message}) {
      DWORD error = 0;
      const std::string* text = table->find(message, 1, &error);
      ASSERT_NE(text, nullptr) << std::hex << message;
      EXPECT_TRUE(text->ends_with("\r\n")) << std::hex << message;
      // Only the fan texts and the door-closed text carry no value.
      const bool valueless = message == 0xC000001E || message == 0xC000003C || message == 0x8000002D;
      // Comparing the two flags checks both directions: a text with a value must hold %1, and a
      // text without one must not.
      EXPECT_EQ(text->find("%1") == std::string::npos, valueless) << std::hex << message;
    }
  }
  DWORD error = 0;
  // This is the text as stored, with %1 not yet replaced and its own line breaks, before any
  // formatting rewraps it.
  EXPECT_EQ(*table->find(0x80000001, 1, &error),
            "The Thermal1 sensor has reported a temperature high condition.\r\nThe value reported is %1.\r\n");
  EXPECT_EQ(*table->find(0x8000002D, 1, &error), "The chassis door has been closed.\r\n");
  EXPECT_EQ(*table->find(0xC000003C, 1, &error), "The system has recovered from the fan failure condition..\r\n");
}

}  // namespace
