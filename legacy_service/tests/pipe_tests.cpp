// The legacy request pipe against the Tessel driver simulator: each case sends one record over
// a real pipe instance and reads the reply a client would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "ZarvApi.h"
#include "event_reporting.h"
#include "legacy_pipe.h"
#include "legacy_test_support.h"
#include "msglib/servers.h"
#include "plat/beep.h"
#include "plat/clock.h"
#include "plat/eventlog.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "vltmsg.h"
#include "zarvsim/zarv_device.h"

namespace fs = std::filesystem;
using namespace legacy;
using namespace legacy_test;

namespace {

using Bytes = std::vector<BYTE>;

// Builds a request: the code at offset 0, zero at offset 4, where most replies carry their status,
// and the data words from offset 8. `size` must be at least 8 plus 4 for each word, so a 12-byte
// record takes exactly one.
Bytes record(DWORD code, std::initializer_list<DWORD> words = {}, DWORD size = kLegacyRequestSize) {
  Bytes b(size, 0);
  std::memcpy(b.data(), &code, 4);
  DWORD at = 8;
  for (DWORD w : words) {
    std::memcpy(b.data() + at, &w, 4);
    at += 4;
  }
  return b;
}
DWORD word_at(const Bytes& b, DWORD offset) {
  DWORD v = 0;
  // A reply too short for the word gives 0, which reads like a status of success; a test that must
  // tell the two apart checks the size as well.
  if (b.size() >= offset + 4) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Runs each test on a temporary machine with a simulated Tessel driver. The test thread plays the
// server and a second thread the client, one connection for each exchange().
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace("TESSEL");
    root_ = net_->root();
    // The driver is served before the calls that look for it, and the last check confirms that the
    // tests run against the Tessel driver.
    device_.emplace();
    device_->serve(root_);
    plat::eventlog::register_source(nullptr, kEventSource, VLTMSG_PATH);
    ASSERT_EQ(StartEventLogger(1, 0, nullptr), 0u);
    ASSERT_TRUE(OpenLegacyServer());
    ASSERT_EQ(ZarvDvrGetId(), ZARV_DRIVER_TESSEL);
  }
  void TearDown() override {
    // The log is drained while the machine it is written to still exists. The net goes last, since
    // the device serves from its root.
    logger_drained();
    plat::clock::set_scale(1);
    device_->stop();
    device_.reset();
    net_.reset();
  }

  // One connection served by ProcessLegacyRequest: what the client got back (empty: no reply).
  Bytes exchange(const Bytes& request) {
    // The instance exists before the client thread starts, so the client finds a pipe to open.
    HANDLE pipe = NpCreatePipe(kLegacyPipeName, plat::FILE_FLAG_OVERLAPPED);
    EXPECT_NE(pipe, plat::INVALID_HANDLE_VALUE);
    Bytes reply(4000, 0);
    DWORD got = 0;
    std::thread client([&] {
      if (!plat::pipes::transact(kLegacyPipeName, request.data(), static_cast<DWORD>(request.size()), reply.data(),
                                 static_cast<DWORD>(reply.size()), &got, 20000))
        got = 0;
    });
    // The client may connect between the creation of the pipe and this call. ConnectNamedPipe then
    // returns FALSE with ERROR_PIPE_CONNECTED, which is as good as a connection.
    if (!plat::ConnectNamedPipe(pipe, nullptr)) {
      EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    }
    ProcessLegacyRequest(pipe);
    // The client thread writes `reply` and `got`, so both may be read only after the join. A
    // failed exchange leaves `got` at 0 and the reply empty.
    client.join();
    reply.resize(got);
    return reply;
  }
  // Callers take next_record() before they act, so that entries from set-up and earlier steps are
  // left out.
  std::vector<DWORD> logged_since(DWORD first) {
    EXPECT_TRUE(logger_drained());
    return ids(entries(root_, first));
  }
  void set_watchdog_value(DWORD value) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&value);
    ASSERT_EQ(plat::registry::write_value(root_, kWatchdogKeyPath, kWatchdogValueName, plat::REG_DWORD, {b, b + 4}), 0);
  }
  // Reads the registry directly, not through the service's own functions. A missing key or value
  // gives an empty result, distinct from a stored 0.
  std::optional<DWORD> watchdog_value() {
    HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kWatchdogKeyPath, 0, plat::KEY_READ, &key) != 0) return {};
    DWORD v = 0, type = 0, size = 4;
    LONG r = plat::RegQueryValueEx(key, kWatchdogValueName, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    plat::RegCloseKey(key);
    if (r != 0) return {};
    return v;
  }
  size_t beeps() { return plat::beeps::read_sounds(root_).size(); }

  std::optional<plat::testkit::TempNet> net_;
  fs::path root_;
  std::optional<zarvsim::ZarvDevice> device_;
};

TEST_F(PipeTest, ReplyIsAsLongAsTheRequestAndLongerRequestsGetNone) {
  device_->set_dvm(4, 253);
  struct Case {
    DWORD code;
    DWORD size;
    size_t reply_size;
  } cases[] = {
      {LEGACY_GET_DVM, 12, 12},
      {LEGACY_GET_DVM, 208, 208},
      {LEGACY_GET_DRIVER_TYPE, 12, 12},
      {LEGACY_GET_BOARD_STATE, 208, 3076},  // not a board: the state reply with status 1
      {LEGACY_GET_BOARD_STATE, 12, 3076},
  };
  for (const Case& c : cases) {
    Bytes reply = exchange(record(c.code, {4}, c.size));
    EXPECT_EQ(reply.size(), c.reply_size) << std::hex << c.code << " " << std::dec << c.size;
  }
  Bytes reply = exchange(record(LEGACY_GET_DVM, {4}, 12));
  EXPECT_EQ(word_at(reply, 4), 0u);
  EXPECT_EQ(word_at(reply, 8), 253u);
  // The state reply has its status at offset 0, not at offset 4 like the others.
  EXPECT_EQ(word_at(exchange(record(LEGACY_GET_BOARD_STATE)), 0), 1u);

  DWORD first = next_record(root_);
  // One byte more than the 208 accepted above: the read fails, the client gets nothing, and
  // exactly one entry is logged.
  EXPECT_TRUE(exchange(record(LEGACY_GET_DVM, {4}, 209)).empty());
  EXPECT_EQ(logged_since(first), std::vector<DWORD>{VLT_PIPE_READ_FAILED});
}

TEST_F(PipeTest, TesselCodes) {
  device_->set_dvm(2, 1205);
  device_->set_answer(0x8001E0F0, {0, true, {}});    // echoes its input
  device_->set_answer(0x814, {1168, false, {}});    // fails with its own error
  // word8 is the first data word of the reply, checked only where given. A refused request keeps
  // the caller's word beside status 1, as the 0x11 of the supply mask shows.
  struct Case {
    const char* name;
    Bytes request;
    DWORD code, status;
    std::optional<DWORD> word8;
  } cases[] = {
      {"driver type", record(LEGACY_GET_DRIVER_TYPE), ZARV_DRIVER_TESSEL, 0, {}},
      {"one channel", record(LEGACY_GET_DVM, {2}), LEGACY_GET_DVM, 0, 1205},
      {"no such channel", record(LEGACY_GET_DVM, {99}), LEGACY_GET_DVM, 1, 99},
      {"passed through", record(0x8001E0F0, {0x1234}), 0x8001E0F0, 0, 0x1234},
      {"driver's error", record(0x814), 0x814, 1168, {}},
      {"events refused", record(LEGACY_GET_EVENT), LEGACY_GET_EVENT, 1, {}},
      {"error log refused", record(LEGACY_GET_ERROR_LOG), LEGACY_GET_ERROR_LOG, 1, {}},
      {"supply mask refused", record(LEGACY_MASK_OFF_SUPPLY, {0x11}), LEGACY_MASK_OFF_SUPPLY, 1, 0x11},
      {"power-off flag refused", record(LEGACY_POWER_OFF_AT_REBOOT, {1}), LEGACY_POWER_OFF_AT_REBOOT, 1, 1},
      {"board request", record(LEGACY_REBOOT_SERVER), LEGACY_REBOOT_SERVER, 1168, {}},
  };
  // The driver's own 1168 as status, instead of the 1 of a refusal, shows that this request was
  // passed on.
  device_->set_answer(LEGACY_REBOOT_SERVER, {1168, false, {}});
  // Drops what set-up sent to the driver, so that the loop below sees only controls caused by the
  // cases.
  device_->forget_controls();
  for (const Case& c : cases) {
    Bytes reply = exchange(c.request);
    ASSERT_EQ(reply.size(), c.request.size()) << c.name;
    EXPECT_EQ(word_at(reply, 0), c.code) << c.name;
    EXPECT_EQ(word_at(reply, 4), c.status) << c.name;
    if (c.word8) {
      EXPECT_EQ(word_at(reply, 8), *c.word8) << c.name;
    }
  }
  // A refusal must happen before the driver is asked: status 1 alone would not show that, so the
  // four refused codes must also be absent here.
  for (const auto& seen : device_->controls_seen()) {
    EXPECT_NE(seen.code, LEGACY_GET_EVENT);
    EXPECT_NE(seen.code, LEGACY_GET_ERROR_LOG);
    EXPECT_NE(seen.code, LEGACY_MASK_OFF_SUPPLY);
    EXPECT_NE(seen.code, LEGACY_POWER_OFF_AT_REBOOT);
    if (seen.code == 0x8001E0F0) {
      // The whole data area is passed on, not just the one word that was filled in.
      EXPECT_EQ(seen.input.size(), kLegacyDataSize);
    }
  }
  EXPECT_FALSE(device_->snapshot().power_off_at_reboot.has_value());
}

TEST_F(PipeTest, SevenReadingsInTheirPlaces) {
  const DWORD channels[kSensorChannels] = {0, 16, 1, 2, 3, 4, 17};
  // The values follow the place, not the channel, so a reading in the wrong place shows up:
  // channel 17 is last, gets 106 and must appear at offset 8 + 4 * 6 = 32.
  for (int i = 0; i < kSensorChannels; ++i) device_->set_dvm(channels[i], 100 + i);
  Bytes reply = exchange(record(LEGACY_READ_SENSORS));
  EXPECT_EQ(word_at(reply, 4), 0u);
  for (int i = 0; i < kSensorChannels; ++i)  // the Tessel driver has no channel 16: the library answers 0
    EXPECT_EQ(word_at(reply, 8 + 4 * i), channels[i] == 16 ? 0u : 100u + i) << i;

  // One failing channel fails the whole request. The driver's 87 becomes status 1, and channel 0,
  // which read 100 before, is left at 0 too.
  device_->fail_dvm(3, 87);
  reply = exchange(record(LEGACY_READ_SENSORS));
  EXPECT_EQ(word_at(reply, 4), 1u);
  EXPECT_EQ(word_at(reply, 8), 0u);  // nothing filled in
}

// A channel that answers only after the bound: status 1 after 10 s, and the late reading thread
// writes only its own block (the sanitizers see any use of the finished request).
TEST_F(PipeTest, ReadingsPastTheBoundFailAndTheLateThreadIsHarmless) {
  plat::clock::set_scale(100);  // 10 s in 100 ms
  device_->hold_control(zarvsim::ctl_get_dvm);
  auto started = std::chrono::steady_clock::now();
  Bytes reply = exchange(record(LEGACY_READ_SENSORS));
  // A little under the 100 ms that the bound takes at this scale, to allow for rounding; a reply
  // that did not wait for the bound would come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_EQ(reply.size(), kLegacyRequestSize);
  EXPECT_EQ(word_at(reply, 4), 1u);
  EXPECT_EQ(word_at(reply, 8), 0u);
  // Released only after the reply is in, so the reading thread is still held when its request
  // ends.
  device_->release_control(zarvsim::ctl_get_dvm);
  // The late thread finishes its reads (six reach the driver) and frees the block.
  EXPECT_TRUE(wait_for([&] {
    size_t reads = 0;
    for (const auto& c : device_->controls_seen()) reads += c.code == zarvsim::ctl_get_dvm;
    return reads == kSensorChannels - 1 && device_->snapshot().held_controls == 0;
  }));
  // Normal speed returns only after the late reads are done; the last request then has the full 10
  // s.
  plat::clock::set_scale(1);
  EXPECT_EQ(word_at(exchange(record(LEGACY_READ_SENSORS)), 4), 0u);  // the next request is served as usual
}

TEST_F(PipeTest, Watchdog) {
  // The value must exist first, since a missing key or value takes the beeping path of the next
  // test.
  set_watchdog_value(0);
  struct Step {
    DWORD value;
    DWORD status;
    std::optional<DWORD> word8;
    std::optional<DWORD> period;
  } steps[] = {
      {99, 0, 0, 0}, {1, 0, {}, 120}, {99, 0, 1, 120}, {7, 1, {}, 120}, {0, 0, {}, 0}, {99, 0, 0, 0},
  };
  // The steps build on each other. 99 asks for the state and gets 0 or 1 in word 8; 1 stores a
  // period of 120 and 0 stores 0; 7 is turned down with status 1 and leaves the 120 from before.
  for (const Step& s : steps) {
    Bytes reply = exchange(record(LEGACY_WATCHDOG, {s.value}, 12));
    EXPECT_EQ(word_at(reply, 4), s.status) << s.value;
    if (s.word8) {
      EXPECT_EQ(word_at(reply, 8), *s.word8) << s.value;
    }
    EXPECT_EQ(watchdog_value(), s.period) << s.value;
  }
  EXPECT_EQ(beeps(), 0u);
}

TEST_F(PipeTest, WatchdogWithoutItsKeyOrValueBeeps) {
  plat::clock::set_scale(1000);
  EXPECT_FALSE(GetWatchdogEnabled());  // no key: one beep
  SetWatchdogPeriod(120);              // no key: one beep, nothing created
  EXPECT_EQ(beeps(), 2u);
  EXPECT_FALSE(watchdog_value().has_value());
  // Another value creates the key while the watchdog's own stays missing. That is the second kind
  // of failure, and its two beeps bring the total from 2 to 4.
  ASSERT_EQ(plat::registry::write_value(root_, kWatchdogKeyPath, "Other", plat::REG_DWORD, {1, 0, 0, 0}), 0);
  EXPECT_FALSE(GetWatchdogEnabled());  // no value: two beeps
  auto sounds = plat::beeps::read_sounds(root_);
  ASSERT_EQ(sounds.size(), 4u);
  for (const auto& s : sounds) {
    EXPECT_EQ(s.frequency, 220u);
    EXPECT_EQ(s.duration, 1000u);
  }
}

// Text fields that fill their 40 bytes, and random records: every reply is as long as its
// request and the server stays up.
TEST_F(PipeTest, HostileRecords) {
  LegacyRequest r{};
  r.code = LEGACY_GET_BOARD_STATE;
  // Leaves no NUL in any text field. The request is served by a direct call, because the check
  // below looks at the record itself after serving: the last byte of each field must have become a
  // NUL, leaving 39 letters of 40.
  std::memset(r.data, 'A', sizeof r.data);
  LegacyStateReply state{};
  ServeLegacyRequest(&r, &state);
  for (int field = 1; field <= kLegacyTextFields; ++field) EXPECT_EQ(std::strlen(r.text(field)), kLegacyTextSize - 1);

  // A fixed seed makes every run send the same records, so a failing index can be reproduced.
  std::mt19937 random(23);
  const DWORD codes[] = {LEGACY_GET_DRIVER_TYPE, LEGACY_GET_DVM, LEGACY_WATCHDOG, 0x8001E0F0, LEGACY_SET_CONSOLE};
  set_watchdog_value(0);
  for (int i = 0; i < 40; ++i) {
    Bytes b(1 + random() % kLegacyRequestSize);
    for (auto& byte : b) byte = static_cast<BYTE>(random());
    // Every second record of at least four bytes gets a known code, in turn: i = 0, 2, 4, 6, 8
    // pick entries 0 to 4, and i = 10 starts again. The others keep a random code.
    if (b.size() >= 4 && i % 2 == 0) std::memcpy(b.data(), &codes[i / 2 % 5], 4);
    if (b.size() >= 12 && codes[i / 2 % 5] == LEGACY_GET_DVM) b[8] &= 0x3F;
    Bytes reply = exchange(b);
    DWORD code = 0;
    // A record under four bytes holds only part of a code; the remaining bytes count as 0 when the
    // expected length is chosen.
    std::memcpy(&code, b.data(), std::min<size_t>(4, b.size()));
    EXPECT_EQ(reply.size(), code == LEGACY_GET_BOARD_STATE ? 3076u : b.size()) << i;
  }
  EXPECT_EQ(word_at(exchange(record(LEGACY_GET_DRIVER_TYPE)), 0), ZARV_DRIVER_TESSEL);
}

}  // namespace
