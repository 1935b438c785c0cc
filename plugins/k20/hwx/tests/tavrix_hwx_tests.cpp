// Tavrix.HWX loaded as the service loads it, against the K20 simulator on a temporary machine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "k20sim/k20_device.h"
#include "plat/testing/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using k20sim::control_code;

using ZrvInitFn = DWORD (*)();
using ZrvGetEventFn = DWORD (*)(DWORD*, void*, DWORD, DWORD*);
using ZrvStatusFn = DWORD (*)(HANDLE, DWORD, void*, DWORD, DWORD*);
using ZrvIoControlFn = DWORD (*)(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*);
using ZrvOpenFn = HANDLE (*)();
using ZrvCloseHandleFn = void (*)(HANDLE);

// Clock scale of the plug-in: its 5000 ms semaphore wait takes 100 ms.
constexpr const char* kClockScale = "50";

// What one ZrvGetEvent returned. The result starts at a value that is not success, and the last
// two fields are the two halves of the 8-byte data block.
struct Event {
  DWORD result = 0xFFFFFFFF;
  DWORD id = 0;
  DWORD length = 0;
  std::uint32_t asserted = 0;
  std::int32_t value = 0;
};

// What one ZrvIoControl returned; the buffer keeps its full requested size, and only length tells
// how much of it the plug-in reported.
struct Control {
  DWORD result;
  DWORD length;
  std::vector<std::uint8_t> out;
};

// Each test prepares the simulator first and calls load() afterwards, because ZrvInit opens the
// device and reads its BIOS log. Log entries and injected preload failures set after load() would
// come too late.
class TavrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("K20BOX");
    ::setenv("ZARVEL_CLOCK_SCALE", kClockScale, 1);
    device_.serve(net_->root());
    device_.set_enable_mask(0);  // conditions come from the test alone
  }
  void TearDown() override {
    device_.stop();  // ends any read still waiting in the plug-in
    net_.reset();
  }

  // Loads a fresh instance of the plug-in (a copy of the module, so that every test starts
  // from ZrvInit) and initialises it.
  DWORD load() {
    // The counter outlives the single test, so each copy has its own file name. Loading one path
    // twice would return the module already loaded, with its state from the earlier test.
    static int copies = 0;
    fs::path copy = net_->net() / ("Tavrix-" + std::to_string(++copies) + ".HWX");
    fs::copy_file(TAVRIX_HWX, copy);
    // RTLD_LOCAL keeps the exports of one copy from resolving symbols in later ones; RTLD_NOW
    // makes an unresolved symbol fail here and not in the middle of a test.
    module_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << ::dlerror();
    // Returns the same 0 as a refused ZrvInit; the recorded failure above tells the two apart.
    if (!module_) return 0;
    init_ = bind<ZrvInitFn>("ZrvInit");
    get_event_ = bind<ZrvGetEventFn>("ZrvGetEvent");
    status_ = bind<ZrvStatusFn>("ZrvStatus");
    io_control_ = bind<ZrvIoControlFn>("ZrvIoControl");
    open_ = bind<ZrvOpenFn>("ZrvOpen");
    close_ = bind<ZrvCloseHandleFn>("ZrvCloseHandle");
    return init_();
  }
  template <class F>
  F bind(const char* name) {
    // Looks the name up in this copy's handle, so the pointer belongs to the instance just loaded.
    auto f = reinterpret_cast<F>(::dlsym(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // One ZrvGetEvent, bounded: a call still blocked after 5 s fails the test and is ended by
  // taking the device away.
  Event get_event(DWORD size = 8) {
    auto call = std::async(std::launch::async, [this, size] {
      Event e;
      // Larger than any size passed here and zeroed, so copying out 8 bytes stays in bounds even
      // when the plug-in is told the buffer holds 4.
      std::uint8_t buffer[16] = {};
      e.result = get_event_(&e.id, buffer, size, &e.length);
      std::memcpy(&e.asserted, buffer, 4);
      std::memcpy(&e.value, buffer + 4, 4);
      return e;
    });
    if (call.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "ZrvGetEvent still blocked";
      device_.stop();
    }
    // Joins the worker thread. After a timeout this returns only because stopping the device ends
    // the read.
    return call.get();
  }

  Control control(HANDLE handle, DWORD code, std::vector<std::uint8_t> in, DWORD out_size,
                  std::uint8_t fill = 0xAA) {
    // Length and buffer start with recognisable junk: a length of 0 or a zero byte in the output
    // was therefore written by the plug-in and not left over from here.
    Control c{0, 0xDEAD, std::vector<std::uint8_t>(out_size, fill)};
    c.result = io_control_(handle, code, in.data(), static_cast<DWORD>(in.size()), c.out.data(), out_size, &c.length);
    return c;
  }

  // Optional because the temporary machine is built in SetUp and must be taken down by hand, after
  // the device that is served from its root.
  std::optional<plat::testkit::TempNet> net_;
  k20sim::K20Device device_;
  void* module_ = nullptr;
  ZrvInitFn init_ = nullptr;
  ZrvGetEventFn get_event_ = nullptr;
  ZrvStatusFn status_ = nullptr;
  ZrvIoControlFn io_control_ = nullptr;
  ZrvOpenFn open_ = nullptr;
  ZrvCloseHandleFn close_ = nullptr;
};

// Packs the values as consecutive 4-byte words in host order: eight values make a 32-byte sensor
// record, one value a 4-byte argument.
std::vector<std::uint8_t> words(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The index counts words, not bytes: index 7 reads bytes 28 to 31. The caller must pass a vector
// that long, as nothing is checked here.
std::int32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  std::int32_t w;
  std::memcpy(&w, bytes.data() + 4 * index, 4);
  return w;
}

// Distinct readings, each inside its thresholds, and a state word that recodes to 1.
void set_distinct_readings(k20sim::K20Device& device) {
  // Listed in the simulator's sensor order, which is also the word order of code 9. No two values
  // are equal, so a reading taken from the wrong sensor shows up.
  const std::int32_t readings[] = {3101, 3202, 503, 1204, -1205, 286, 287};
  for (int s = 0; s < k20sim::sensor_count; ++s) device.set_reading(k20sim::Sensor(s), readings[s]);
  device.set_state_word(62);
}

// Stopping the device before load() leaves ZrvInit nothing to open, and it must answer 0, the
// value that means no driver type.
TEST_F(TavrixTest, DeviceAbsentMeansNoPlugin) {
  device_.stop();
  EXPECT_EQ(load(), 0u);
}

// What each pending bit must deliver, in scan order, written from the mask layout and the
// event numbering rather than copied from the plug-in's table. A mask byte is one threshold
// kind (byte 3 Upper Fatal, 2 Lower Fatal, 1 Upper Warning, 0 Lower Warning) and its bits 0-6
// name the sensor; the event of sensor s (in event order) and kind k is 4s + k. Bit 7 is the
// fan (29), bit 15 the door (30), both with the state word; bit 23 is event 31 without a value.
// Bytes are scanned from 3 down to 0, the bits of a byte upwards; bit 31 names nothing.
struct ScanRow {
  int bit;
  DWORD id;
  std::int32_t value;
};
// Builds the expected table. Byte 3, bit 5 is thermal1 (s = 0) with kind 1: mask bit 29, event 1.
// Byte 2, bit 0 is plus12 (s = 2) with kind 3: mask bit 16, event 11. Seven sensors in four bytes
// plus three special rows make 31.
std::vector<ScanRow> scan_rows_by_rule(const std::array<std::int32_t, k20sim::sensor_count>& reading,
                                       std::int32_t state) {
  // Mask bit order within a byte, and the same sensors in event order.
  const k20sim::Sensor by_bit[] = {k20sim::plus12,   k20sim::plus5,    k20sim::slot1, k20sim::minus12,
                                   k20sim::thermal2, k20sim::thermal1, k20sim::slot2};
  const k20sim::Sensor by_event[] = {k20sim::thermal1, k20sim::thermal2, k20sim::plus12, k20sim::plus5,
                                     k20sim::minus12,  k20sim::slot1,    k20sim::slot2};
  // Indexed by byte number, so it reads from the lowest byte up although the loop below runs from
  // 3 down.
  const DWORD kind_of_byte[] = {4, 2, 3, 1};  // Lower Warning, Upper Warning, Lower Fatal, Upper Fatal
  std::vector<ScanRow> rows;
  for (int byte = 3; byte >= 0; --byte) {
    for (int b = 0; b < 7; ++b) {
      const k20sim::Sensor sensor = by_bit[b];
      // The position in by_event is the sensor number s. Both arrays hold the same seven sensors,
      // so the search always finds one.
      const DWORD s = static_cast<DWORD>(std::find(std::begin(by_event), std::end(by_event), sensor) - by_event);
      rows.push_back({8 * byte + b, 4 * s + kind_of_byte[byte], reading[sensor]});
    }
    // Bit 7 of a byte is scanned after its bits 0 to 6, so these rows are appended once the inner
    // loop is done. Byte 3 gets none.
    if (byte == 2) rows.push_back({23, 31, 0});
    if (byte == 1) rows.push_back({15, 30, state});
    if (byte == 0) rows.push_back({7, 29, state});
  }
  return rows;
}

TEST_F(TavrixTest, EveryScanRowGivesItsIdAssertedFlagAndValue) {
  ASSERT_EQ(load(), 8u);
  set_distinct_readings(device_);
  std::array<std::int32_t, k20sim::sensor_count> reading{};
  for (int sensor = 0; sensor < k20sim::sensor_count; ++sensor)
    reading[sensor] = device_.snapshot().values[sensor];
  const auto rows = scan_rows_by_rule(reading, 1);  // state word 62 is delivered as 1
  ASSERT_EQ(rows.size(), 31u);
  // The same bit is posted both as present and as cleared: id and value must be equal in both
  // passes, and only the asserted word may differ.
  for (bool asserted : {true, false}) {
    for (const ScanRow& row : rows) {
      SCOPED_TRACE(testing::Message() << "bit " << row.bit << " asserted " << asserted);
      // The first argument is the pending mask, the second the asserted mask. One bit at a time,
      // so each event can only come from its own row.
      device_.post(1u << row.bit, asserted ? 1u << row.bit : 0);
      Event e = get_event();
      EXPECT_EQ(e.result, 0u);
      EXPECT_EQ(e.id, row.id);
      EXPECT_EQ(e.length, 8u);
      EXPECT_EQ(e.asserted, asserted ? 1u : 0u);
      EXPECT_EQ(e.value, row.value);
    }
  }
  // All pending at once: they come in scan order.
  device_.post(0x7FFFFFFFu, 0x7FFFFFFFu);
  for (const ScanRow& row : rows) EXPECT_EQ(get_event().id, row.id) << "bit " << row.bit;
}

TEST_F(TavrixTest, PendingBitsDrainInScanOrderBeforeTheNextRead) {
  ASSERT_EQ(load(), 8u);
  set_distinct_readings(device_);
  // Both bits belong to thermal1. Bit 29 lies in byte 3 and comes first as event 1, asserted; bit
  // 5 lies in byte 0 and follows as event 4, cleared.
  device_.post((1u << 29) | (1u << 5), 1u << 29);
  Event first = get_event();
  device_.set_reading(k20sim::thermal1, 4444);  // after the read: not in the record being drained
  Event second = get_event();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.asserted, 1u);
  EXPECT_EQ(second.id, 4u);
  EXPECT_EQ(second.asserted, 0u);
  EXPECT_EQ(second.value, 3101);
  // Two events from one device read: the second call was served from the record kept by the first,
  // which is why it still carries 3101.
  EXPECT_EQ(device_.snapshot().reads_served, 1u);
  // The new reading is in the next record: the device's watch clears bit 29 (nothing is enabled).
  Event third = get_event();
  EXPECT_EQ(third.id, 1u);
  EXPECT_EQ(third.asserted, 0u);
  EXPECT_EQ(third.value, 4444);
  EXPECT_EQ(device_.snapshot().reads_served, 2u);
}

TEST_F(TavrixTest, BitThirtyOneAloneGives13OnceThenReadsAgain) {
  ASSERT_EQ(load(), 8u);
  device_.post(1u << 31, 1u << 31);
  // Bit 31 matches no table row, so the record yields no event. It must be dropped as well, or the
  // next call would give 13 again without reading the device.
  EXPECT_EQ(get_event().result, 13u);
  device_.post(1u << 29, 0);
  Event next = get_event();
  EXPECT_EQ(next.result, 0u);
  EXPECT_EQ(next.id, 1u);
  EXPECT_EQ(device_.snapshot().reads_served, 2u);
}

TEST_F(TavrixTest, StateWordIsRecodedForEventsAndForCode9) {
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  struct Row {
    std::uint32_t state;
    std::int32_t event_value, code9_value;
  };
  // The event and code 9 agree except for 191, which an event carries unchanged and code 9 returns
  // as 0. The 5 shows that a word outside the four known states passes through both.
  const Row rows[] = {{0, 3, 3}, {62, 1, 1}, {144, 2, 2}, {191, 191, 0}, {5, 5, 5}};
  set_distinct_readings(device_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    device_.set_state_word(row.state);
    // Fan and door pending in one record. The door's bit 15 is in byte 1, which is scanned before
    // byte 0 with the fan's bit 7.
    device_.post((1u << 7) | (1u << 15), 1u << 7);
    Event door = get_event();  // scanned before the fan
    Event fan = get_event();
    EXPECT_EQ(door.id, 30u);
    EXPECT_EQ(door.value, row.event_value);
    EXPECT_EQ(fan.id, 29u);
    EXPECT_EQ(fan.value, row.event_value);
    Control current = control(handle, 9, {}, 32);
    ASSERT_EQ(current.result, 0u);
    EXPECT_EQ(current.length, 32u);
    EXPECT_EQ(word_at(current.out, 7), row.code9_value);
    EXPECT_EQ(word_at(current.out, 0), 3101);  // words 0-6 as the device gave them
    EXPECT_EQ(word_at(current.out, 4), -1205);
  }
  close_(handle);
}

TEST_F(TavrixTest, SmallBufferGives234AndKeepsTheEvent) {
  ASSERT_EQ(load(), 8u);
  device_.post(1u << 29, 1u << 29);
  Event small = get_event(4);
  EXPECT_EQ(small.result, 234u);
  // On 234 the length is the size needed, not the size copied, and the bit stays pending for a
  // retry with a larger buffer.
  EXPECT_EQ(small.length, 8u);
  Event full = get_event(8);
  EXPECT_EQ(full.result, 0u);
  EXPECT_EQ(full.id, 1u);
}

TEST_F(TavrixTest, FailedAndShortReadsLeaveNoPendingBits) {
  ASSERT_EQ(load(), 8u);
  device_.fail_next_read(31);
  // The device's own error 31 is not passed on: a failed event read gives 13, just as the short
  // one below does.
  EXPECT_EQ(get_event().result, 13u);
  // 20 bytes are half of the 40-byte status record, yet enough to hold both mask words. Had the
  // plug-in kept them, the next event would be 1 from bit 29 and not 31.
  device_.short_next_read(20);
  device_.post((1u << 29) | (1u << 5), 1u << 29);
  EXPECT_EQ(get_event().result, 13u);
  device_.post(1u << 23, 0);
  Event next = get_event();
  EXPECT_EQ(next.result, 0u);
  EXPECT_EQ(next.id, 31u) << "nothing of the short record was kept";
}

TEST_F(TavrixTest, ControlCodesReachTheirDeviceControls) {
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  const auto record = words({9100, 9200, 550, 1320, -1080, 330, 340, 77});
  const auto word = words({0x2A});
  // An out_size of 0 marks a set. After a successful get, length is the number of bytes returned;
  // after 234 on a get it is the number needed.
  struct Row {
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD out_size;
    DWORD result;
    DWORD length;
    DWORD device_control;  // 0: none sent
    DWORD sent_size;
  };
  // Short input is refused with 122 for a threshold record but 234 for a watchdog word. The device
  // control cannot be computed from the client code: code 12 goes to 0x8001E048 and code 13 to the
  // lower 0x8001E044. Codes 0 and 19 lie just outside the range and give 13.
  const Row rows[] = {
      {0, {}, 32, 13, 0, 0, 0},
      {1, record, 0, 0, 0, control_code(0), 32},
      {2, record, 0, 0, 0, control_code(1), 32},
      {3, record, 0, 0, 0, control_code(2), 32},
      {4, record, 0, 0, 0, control_code(3), 32},
      {1, std::vector<std::uint8_t>(31), 0, 122, 0, 0, 0},
      {5, {}, 32, 0, 32, control_code(4), 32},
      {6, {}, 32, 0, 32, control_code(5), 32},
      {7, {}, 32, 0, 32, control_code(6), 32},
      {8, {}, 32, 0, 32, control_code(7), 32},
      {5, {}, 31, 234, 32, 0, 0},
      {9, {}, 512, 0, 32, control_code(8), 32},
      {10, word, 0, 0, 0, 0x8001E024, 4},
      {10, std::vector<std::uint8_t>(3), 0, 234, 0, 0, 0},
      {11, {}, 4, 0, 4, 0x8001E040, 4},
      {11, {}, 3, 234, 4, 0, 0},
      {12, {}, 4, 0, 4, 0x8001E048, 4},
      {13, words({0x3F}), 0, 0, 0, 0x8001E044, 4},
      {14, {}, 4, 0, 4, 0x8001E04C, 4},
      {15, word, 0, 0, 0, 0x8001E050, 4},
      {16, {}, 4, 0, 4, 0x8001E054, 4},
      {16, {}, 2, 234, 4, 0, 0},
      {19, {}, 32, 13, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " in " << row.in.size() << " out " << row.out_size);
    // Clears the simulator's record, so that whatever is seen afterwards was sent for this row.
    device_.forget_controls();
    Control c = control(handle, row.code, row.in, row.out_size);
    EXPECT_EQ(c.result, row.result);
    EXPECT_EQ(c.length, row.length);
    auto seen = device_.controls_seen();
    // A request refused for its code or its sizes must be refused before anything reaches the
    // device.
    if (row.device_control == 0) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, row.device_control);
    EXPECT_EQ(seen[0].input.size(), row.sent_size);
    // The device gets the same size for input and output, also for a set, where the client itself
    // offered no output buffer.
    EXPECT_EQ(seen[0].out_size, row.sent_size);
    bool get = row.out_size != 0;
    if (get)  // a get sends a zeroed buffer, whatever the client's buffer held
      EXPECT_EQ(seen[0].input, std::vector<std::uint8_t>(row.sent_size, 0));
    else
      EXPECT_TRUE(std::equal(seen[0].input.begin(), seen[0].input.end(), row.in.begin()));
  }
  // Round trips: each set lands where its own get reads it.
  for (DWORD kind = 0; kind < 4; ++kind) {
    // The first word differs by kind: code 3 stores 1002, and code 7 must read 1002 back.
    control(handle, 1 + kind, words({1000 + std::int32_t(kind), 2, 3, 4, 5, 6, 7, 0}), 0);
  }
  // Reads begin only after all four sets, so a set that landed in another kind's record would be
  // noticed.
  for (DWORD kind = 0; kind < 4; ++kind) EXPECT_EQ(word_at(control(handle, 5 + kind, {}, 32).out, 0), 1000 + std::int32_t(kind));
  control(handle, 10, words({45}), 0);
  control(handle, 13, words({0x21}), 0);
  EXPECT_EQ(word_at(control(handle, 11, {}, 4).out, 0), 45);
  EXPECT_EQ(word_at(control(handle, 12, {}, 4).out, 0), 0x21);
  close_(handle);
}

TEST_F(TavrixTest, DeviceErrorsPassThroughWithNothingReturned) {
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  const std::pair<DWORD, DWORD> codes[] = {{1, control_code(0)}, {9, control_code(8)}, {11, 0x8001E040},
                                           {13, 0x8001E044}};
  // Each error is armed for the one device control that the client code becomes; 1117 has to come
  // back unchanged, unlike errors of the event read.
  for (auto [code, device_control] : codes) {
    device_.fail_next_control(device_control, 1117);
    // The output size fits the code, 32 bytes for code 9, 4 for code 11 and none for the sets;
    // otherwise the size check would answer before the device could fail.
    Control c = control(handle, code, words({1, 2, 3, 4, 5, 6, 7, 8}), code == 9 ? 32 : code == 11 ? 4 : 0);
    EXPECT_EQ(c.result, 1117u) << code;
    EXPECT_EQ(c.length, 0u) << code;
  }
  close_(handle);
}

// Builds a raw 84-byte log entry: type in byte 0, date and time in bytes 2 to 7, data from byte 8.
// At most 76 data bytes fit. The single-digit minute and second show that the text does not pad
// them: 23:5:9.
std::array<std::uint8_t, 84> entry(std::uint8_t type, std::initializer_list<std::uint8_t> data = {}) {
  std::array<std::uint8_t, 84> e{};
  e[0] = type;
  e[2] = 99;  // year
  e[3] = 12;  // month
  e[4] = 31;  // day
  e[5] = 23;
  e[6] = 5;
  e[7] = 9;
  std::copy(data.begin(), data.end(), e.begin() + 8);
  return e;
}

// The text follows the 84-byte raw entry and is read up to its first zero byte, so this needs a
// successful reply; the fill pattern contains no terminator.
std::string text_of(const Control& c) { return std::string(reinterpret_cast<const char*>(c.out.data()) + 84); }

TEST_F(TavrixTest, BiosLogEntriesRewindAndPerConnectionCursors) {
  device_.add_log_entry(entry(1, {0x11}));
  device_.add_log_entry(entry(8, {0x34, 0x12}));
  ASSERT_EQ(load(), 8u);
  HANDLE a = open_(), b = open_();
  Control first = control(a, 17, {}, 512);
  ASSERT_EQ(first.result, 0u);
  std::string text = text_of(first);
  EXPECT_EQ(text, "Event Type ECCSINGLE (1), Logged: 12/31/99 23:5:9\n"
                  "Single bit error detected by ECC memory module.\nSimm ID = 0x11\n");
  // 88 is the 84-byte raw entry plus the four zero bytes that follow the text.
  EXPECT_EQ(first.length, text.size() + 88);
  EXPECT_TRUE(std::equal(first.out.begin(), first.out.begin() + 84, entry(1, {0x11}).begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(first.out.begin() + 84 + text.size(), first.out.begin() + 88 + text.size()),
            std::vector<std::uint8_t>(4, 0));

  // Too small: 234 with the size needed, and the cursor stays.
  Control small = control(a, 17, {}, 40);
  EXPECT_EQ(small.result, 234u);
  EXPECT_EQ(small.length, 88u + std::strlen("Event Type POST_ERROR (8), Logged: 12/31/99 23:5:9\n"
                                            "Error detected by the POST phase of system initialization.\n"
                                            "Error Code = 0x1234\n"));
  // Still the second entry, type 8: the refused call did not move the cursor. Only this successful
  // one does, which leaves connection a at the end of the log.
  EXPECT_EQ(control(a, 17, {}, 512).out[0], 8);
  EXPECT_EQ(control(a, 17, {}, 512).result, 1100u);
  // Asking again at the end gives the same 1100; the cursor does not wrap round to the first
  // entry.
  EXPECT_EQ(control(a, 17, {}, 512).result, 1100u);
  // The other connection has its own place.
  EXPECT_EQ(control(b, 17, {}, 512).out[0], 1);
  // Rewinds connection a alone: a starts over with type 1, while b goes on to type 8.
  EXPECT_EQ(control(a, 18, {}, 0).result, 0u);
  EXPECT_EQ(control(a, 17, {}, 512).out[0], 1);
  EXPECT_EQ(control(b, 17, {}, 512).out[0], 8);
  close_(a);
  close_(b);
  close_(nullptr);
}

TEST_F(TavrixTest, EmptyLogAndNullHandle) {
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  ASSERT_NE(handle, nullptr);
  // A log without entries gives 1065 for reading and rewinding alike, distinct from the 1100 at
  // the end of a log that has some.
  EXPECT_EQ(control(handle, 17, {}, 512).result, 1065u);
  EXPECT_EQ(control(handle, 18, {}, 0).result, 1065u);
  // A failed ZrvOpen leaves the connection with NULL: no crash, 6.
  EXPECT_EQ(control(nullptr, 17, {}, 512).result, 6u);
  EXPECT_EQ(control(nullptr, 18, {}, 0).result, 6u);
  close_(handle);
}

TEST_F(TavrixTest, PreloadFailingAtOnceStillInitialises) {
  device_.add_log_entry(entry(1));
  // The very first preload request fails, so the list stays empty although the device holds an
  // entry. That costs the log only: init still returns 8, and the log calls behave as for an empty
  // log.
  device_.fail_next_control(0x8001E058, 31);
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  EXPECT_EQ(control(handle, 18, {}, 0).result, 1065u);
  close_(handle);
}

TEST_F(TavrixTest, PreloadStopsAtAShortEntry) {
  device_.add_log_entry(entry(1));
  device_.add_log_entry(entry(8));
  // The first of the two entries arrives with 40 of its 84 bytes. The preload neither keeps it nor
  // goes on to the second, hence an empty log below.
  device_.short_next_control(0x8001E058, 40);
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  EXPECT_EQ(control(handle, 17, {}, 512).result, 1065u) << "half an entry is not kept";
  close_(handle);
}

TEST_F(TavrixTest, PreloadStopsAtItsBound) {
  for (int i = 0; i < 4100; ++i) device_.add_log_entry(entry(6));
  ASSERT_EQ(load(), 8u);
  // One request per entry: 4100 are available and the preload gives up after 4096. Without the
  // bound, a device that never returned the end marker would keep ZrvInit looping.
  EXPECT_EQ(device_.controls_seen().size(), 4096u);
}

TEST_F(TavrixTest, FormatterCoversEveryType) {
  struct Row {
    std::uint8_t type;
    std::initializer_list<std::uint8_t> data;
    const char* text;  // after the header line
  };
  // The bar separates the type name from the body, as the date line goes between them. Two-byte
  // codes are little-endian and printed without padding: 0xCD, 0xAB gives 0xabcd, and 0x02, 0x01
  // gives 0x102. The channel number is decimal. Type 255 cannot be listed, since it ends the log.
  const Row rows[] = {
      {1, {0xA1}, "ECCSINGLE (1)|Single bit error detected by ECC memory module.\nSimm ID = 0xa1\n"},
      {2, {2}, "ECCMULTI (2)|Multiple-bit error detected by ECC memory module.\nSimm ID = 0x2\n"},
      {3, {3}, "PARITY (3)|Parity error detected in parity memory.\nSimm ID = 0x3\n"},
      {4, {4}, "BUS_TIMEOUT (4)|Bus timeout caused by one of the bus masters.\nMaster ID = 0x4\n"},
      {5, {5}, "IO_CHANNEL_CHECK (5)|I/O channel check error.\nSlot Number = 0x5\n"},
      {6, {}, "SOFTWARE_NMI (6)|NMI generated by software.\n"},
      {7, {1, 0x10, 0x20},
       "POST_MEMORY_RESIZE (7)|Memory size adjustments made during the Power-On-Self-Test.\n"
       "Simm ID = 0x1, Original Size = 0x10, Current Size = 0x20\n"},
      {8, {0xCD, 0xAB},
       "POST_ERROR (8)|Error detected by the POST phase of system initialization.\nError Code = 0xabcd\n"},
      {9, {9}, "PCI_PARITY_ERROR (9)|Parity error on a transfer to/from a device on one of the PCI buses.\n"
               "PCI Bus ID = 0x9\n"},
      {10, {0x02, 0x01}, "PCI_SYSTEM_ERROR (10)|System error in the PCI subsystem.\nError Code = 0x102\n"},
      {11, {}, "UNKNOWN EVENT (11)|Unknown Event Type.\n"},
      {12, {}, "FAILSAFE_TIMEOUT (12)|Timeout of failsafe timer.\n"},
      {13, {}, "SINGLE_BIT_ERROR_DISABLED (13)|Error logging for single bit erros has been disabled.\n"},
      {14, {0xE}, "ERROR_LOGGING_DISABLED (14)|Error logging for a specific error has been disabled.\n"
                  "Error Type = 0xe\n"},
      {15, {}, "UNKNOWN EVENT (15)|Unknown Event Type.\n"},
      {16, {0x1F, 12}, "SYSTEM_ERROR_LIMIT_EXCEEDED (16)|System limit exceeded error has occured.\n"
                       "Fatal Type = 0x1f, Channel Number 12.\n"},
      {17, {}, "AYNCHRONOUS_SYSTEM_RESET (17)|System reset due to watchdog timer time-out.\n"},
      {18, {}, "SYSTEM_CONFIGURATION_INFO (18)|System configuration record.\n"},
      {19, {}, "HDD_DRIVE_INFO (19)|HDD driver parameters.\n"},
      {20, {}, "SYSTEM_RECONFIGURATION (20)|CU has altered the system configuration.\n"},
      {0, {}, "UNKNOWN EVENT (0)|Unknown Event Type.\n"},
      {254, {}, "UNKNOWN EVENT (254)|Unknown Event Type.\n"},
  };
  // Added in table order before load(), so the preload picks them all up and the loop below can
  // match replies to rows by position.
  for (const Row& row : rows) device_.add_log_entry(entry(row.type, row.data));
  ASSERT_EQ(load(), 8u);
  HANDLE handle = open_();
  for (const Row& row : rows) {
    std::string expected = row.text;
    auto bar = expected.find('|');
    // Puts the header together from the part before the bar: "PARITY (3)" becomes "Event Type
    // PARITY (3), Logged: 12/31/99 23:5:9", and the part after the bar follows on the next line.
    expected = "Event Type " + expected.substr(0, bar) + ", Logged: 12/31/99 23:5:9\n" + expected.substr(bar + 1);
    Control c = control(handle, 17, {}, 512);
    ASSERT_EQ(c.result, 0u);
    EXPECT_EQ(text_of(c), expected);
  }
  close_(handle);
}

TEST_F(TavrixTest, ControlCompletesWhileAnEventReadIsBlocked) {
  ASSERT_EQ(load(), 8u);
  auto blocked = std::async(std::launch::async, [this] { return get_event(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  HANDLE handle = open_();
  // An event read can block without limit, so it must not hold what serialises the control calls;
  // otherwise this one would time out.
  Control current = control(handle, 9, {}, 32);
  EXPECT_EQ(current.result, 0u);
  EXPECT_EQ(current.length, 32u);
  EXPECT_EQ(status_(handle, 0, nullptr, 0, nullptr), 0u);
  // Must come within the 5 s that get_event allows, or the read is ended and counted as a failure.
  device_.post(1u << 29, 1u << 29);
  EXPECT_EQ(blocked.get().id, 1u);
  close_(handle);
}

TEST_F(TavrixTest, HeldControlMakesOthersWaitThenGive170) {
  ASSERT_EQ(load(), 8u);
  HANDLE a = open_(), b = open_();
  device_.hold_control(control_code(8));
  auto held = std::async(std::launch::async, [&] { return control(a, 9, {}, 32); });
  // Polls for up to 5 s until the first call is held inside the device. Going on earlier could let
  // b's call run first and succeed.
  for (int i = 0; i < 500 && device_.snapshot().held_controls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(device_.snapshot().held_controls, 1u);
  // The second connection waits for the semaphore, 5000 ms scaled to 100 ms, and then gives up
  // with 170. Having its own handle does not help, as control calls of all connections share one
  // device.
  EXPECT_EQ(control(b, 11, {}, 4).result, 170u);
  EXPECT_EQ(status_(b, 0, nullptr, 0, nullptr), 170u);
  device_.release_control(control_code(8));
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(held.get().result, 0u);
  // Once the held call has finished, the connection that timed out works again, so giving up left
  // the semaphore usable.
  EXPECT_EQ(control(b, 11, {}, 4).result, 0u);
  close_(a);
  close_(b);
}

}  // namespace
