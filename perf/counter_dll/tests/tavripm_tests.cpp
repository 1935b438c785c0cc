// TavriPM loaded as the performance library loads it, against the monitoring service running
// Tavrix.HWX over the simulated K20 device.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "k20sim/k20_device.h"
#include "plat/modules.h"
#include "plat/perflib.h"
#include "plat/pipes.h"
#include "plat/testing/service_harness.h"

namespace {

using namespace svctest;

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\TavriPM\\Performance";
constexpr DWORD kFirstCounter = 1000;
constexpr DWORD kFirstHelp = 1001;

struct Dll {
  Dll() {
    HMODULE module = plat::LoadLibrary(TAVRIPM_PATH);
    EXPECT_NE(module, nullptr);
    open = reinterpret_cast<plat::PM_OPEN_PROC>(plat::GetProcAddress(module, "OpenProc"));
    collect = reinterpret_cast<plat::PM_COLLECT_PROC>(plat::GetProcAddress(module, "CollectProc"));
    close = reinterpret_cast<plat::PM_CLOSE_PROC>(plat::GetProcAddress(module, "CloseProc"));
  }
  plat::PM_OPEN_PROC open = nullptr;
  plat::PM_COLLECT_PROC collect = nullptr;
  plat::PM_CLOSE_PROC close = nullptr;
};

Dll& dll() {
  static Dll loaded;
  return loaded;
}

struct Collected {
  DWORD result = 0;
  DWORD bytes = 0;
  DWORD objects = 0;
  std::ptrdiff_t advanced = 0;
  std::vector<BYTE> data;
};

Collected collect(const char16_t* name, DWORD space = 1024) {
  Collected c;
  c.data.assign(space, 0xEE);
  void* cursor = c.data.data();
  c.bytes = space;
  c.result = dll().collect(name, &cursor, &c.bytes, &c.objects);
  c.advanced = static_cast<BYTE*>(cursor) - c.data.data();
  c.data.resize(c.bytes);
  return c;
}

DWORD word_at(const std::vector<BYTE>& data, std::size_t offset) {
  DWORD w = 0;
  std::memcpy(&w, data.data() + offset, 4);
  return w;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class TavriPMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admit_own_group();
    device_.serve(machine_.root());
    set_reading(2534, 3012, 507, 1187, -1190, 331, 329);
    device_.set_fan_running(true);
    set_value(kKey, "First Counter", plat::REG_DWORD, &kFirstCounter, 4);
    set_value(kKey, "First Help", plat::REG_DWORD, &kFirstHelp, 4);
  }
  void TearDown() override {
    while (opened_-- > 0) dll().close();
    machine_.stop_process();
    device_.stop();
  }
  // The service with the K20 plug-in, or with a hardware plug-in of another driver type only.
  void start_service(bool with_k20 = true) {
    if (with_k20)
      machine_.add_plugin(TAVRIX_HWX, "Tavrix.HWX");
    else
      machine_.add_plugin(FIXTURE_HWX, "other.HWX", "mask=1\n");
    machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
    restart_service();
  }
  // Requests are served while plug-ins still load: wait until the event plug-in has been
  // initialised, which comes after the hardware plug-ins.
  void restart_service() {
    const std::size_t lines = machine_.plugin_log("e.EVX").size();
    machine_.start_process({"process"});
    ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() > lines; }));
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe(kPipe, 100); }));
  }
  DWORD open() {
    DWORD result = dll().open(nullptr);
    if (result == 0) ++opened_;
    return result;
  }
  void set_reading(int t1, int t2, int p5, int p12, int m12, int s1, int s2) {
    const int values[] = {t1, t2, p5, p12, m12, s1, s2};
    for (int i = 0; i < 7; ++i) device_.set_reading(static_cast<k20sim::Sensor>(i), values[i]);
  }

  Machine machine_;
  k20sim::K20Device device_;
  int opened_ = 0;
};

// The whole 728-byte object for a known reading, word by word.
TEST_F(TavriPMTest, DataBlockOfAKnownReading) {
  start_service();
  ASSERT_EQ(open(), 0u);
  Collected c = collect(nullptr);
  ASSERT_EQ(c.result, 0u);
  ASSERT_EQ(c.bytes, 728u);
  EXPECT_EQ(c.objects, 1u);
  EXPECT_EQ(c.advanced, 728);

  std::vector<DWORD> expected = {728, 664, 64, kFirstCounter, 0, kFirstHelp, 0, 100, 15, 0, 0, 0, 0, 0, 0, 0};
  for (DWORD k = 0; k < 15; ++k) {
    DWORD type = k == 14 ? 0x00010000u : k % 2 ? 0x40030403u : 0x20020400u;
    std::vector<DWORD> definition = {40, kFirstCounter + 2 * (k + 1), 0, kFirstHelp + 2 * (k + 1), 0, 0, 100, type, 4,
                                     4 * (k + 1)};
    expected.insert(expected.end(), definition.begin(), definition.end());
  }
  std::vector<DWORD> block = {64, 2534, 10000, 3012, 10000, 507, 10000, 1187, 10000, 1190, 10000, 331, 10000, 329, 10000, 1};
  expected.insert(expected.end(), block.begin(), block.end());
  ASSERT_EQ(expected.size() * 4, 728u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(word_at(c.data, 4 * i), expected[i]) << "offset " << 4 * i;

  // The fan reported stopped: the count goes to 0.
  device_.set_fan_running(false);
  EXPECT_EQ(word_at(collect(nullptr).data, 724), 0u);

  // Decoded as a viewer shows it: -12 V as 11.90, the fan count as it is.
  plat::perflib::Block decoded;
  ASSERT_EQ(plat::perflib::decode(plat::perflib::wrap("HOST", {}, c.data, 1), &decoded), 0u);
  ASSERT_EQ(decoded.objects.size(), 1u);
  EXPECT_DOUBLE_EQ(*plat::perflib::shown_value(decoded.objects[0], 8), 11.90);
  EXPECT_DOUBLE_EQ(*plat::perflib::shown_value(decoded.objects[0], 0), 25.34);
  EXPECT_EQ(plat::perflib::shown_value(decoded.objects[0], 1), std::nullopt);
  EXPECT_DOUBLE_EQ(*plat::perflib::shown_value(decoded.objects[0], 14), 1);
}

TEST_F(TavriPMTest, ValueNamesAndBufferSpace) {
  start_service();
  ASSERT_EQ(open(), 0u);
  struct Case {
    const char16_t* name;
    bool data;
  };
  const Case cases[] = {{nullptr, true},  {u"", true},         {u"Global", true},  {u"Costly", false},
                        {u"Foreign", false}, {u"1000", true}, {u"238 1000 2", true}, {u"10000", false},
                        {u"1002", false}, {u"x1000", false}};
  for (const Case& k : cases) {
    Collected c = collect(k.name);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.bytes, k.data ? 728u : 0u) << (k.name ? plat::perflib::to_utf8(k.name) : "NULL");
    EXPECT_EQ(c.objects, k.data ? 1u : 0u);
    EXPECT_EQ(c.advanced, k.data ? 728 : 0);
  }
  Collected short_space = collect(nullptr, 727);
  EXPECT_EQ(short_space.result, 234u);
  EXPECT_EQ(short_space.bytes, 0u);
  EXPECT_EQ(short_space.objects, 0u);
  EXPECT_EQ(short_space.advanced, 0);
  EXPECT_EQ(collect(nullptr, 728).bytes, 728u);
}

// Nested opens share one open; the indexes are offset once in the process.
TEST_F(TavriPMTest, OpensCountAndOffsetOnce) {
  start_service();
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(open(), 0u);
  dll().close();
  dll().close();
  opened_ = 0;
  ASSERT_EQ(open(), 0u);
  Collected c = collect(u"Global");
  EXPECT_EQ(word_at(c.data, 12), kFirstCounter);
  EXPECT_EQ(word_at(c.data, 64 + 4), kFirstCounter + 2);
}

TEST_F(TavriPMTest, MissingKeyIsTheRegistryError) {
  HKEY services = nullptr;
  ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TavriPM", 0,
                               plat::KEY_ALL_ACCESS, &services), 0);
  ASSERT_EQ(plat::RegDeleteKey(services, "Performance"), 0);
  plat::RegCloseKey(services);
  EXPECT_EQ(open(), 2u);
  EXPECT_EQ(collect(nullptr).bytes, 0u);
}

// Without the K20 plug-in the service refuses the open: 1, no data, and no connection left
// behind by repeated tries.
TEST_F(TavriPMTest, RefusedOpenLeavesNoConnection) {
  start_service(false);
  ASSERT_EQ(open(), 1u);
  std::size_t before = open_descriptors();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open(), 1u);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(collect(nullptr).bytes, 0u);
}

// A failed request is no data, never zeros with the fan running; the next one reads again.
TEST_F(TavriPMTest, FailedReadingIsNoData) {
  start_service();
  ASSERT_EQ(open(), 0u);
  device_.fail_next_control(k20sim::ctl_current_values, 170);
  Collected failed = collect(nullptr);
  EXPECT_EQ(failed.result, 0u);
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(failed.objects, 0u);
  device_.short_next_control(k20sim::ctl_current_values, 31);
  // The plug-in passes on only whole records; whatever it answers, a short one is never data.
  Collected shortened = collect(nullptr);
  if (shortened.bytes != 0) {
    EXPECT_EQ(word_at(shortened.data, 668), 2534u);
  }
  Collected again = collect(nullptr);
  ASSERT_EQ(again.bytes, 728u);
  EXPECT_EQ(word_at(again.data, 668), 2534u);
}

// After the service restarts, the next collection opens the connection again.
TEST_F(TavriPMTest, ReconnectsAfterTheServiceRestarts) {
  start_service();
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(collect(nullptr).bytes, 728u);
  machine_.stop_process();
  EXPECT_EQ(collect(nullptr).bytes, 0u);  // the lost connection is dropped
  EXPECT_EQ(collect(nullptr).bytes, 0u);  // and cannot be opened while the service is away
  device_.set_reading(k20sim::thermal1, 4100);
  restart_service();
  Collected c = collect(nullptr);
  ASSERT_EQ(c.bytes, 728u);
  EXPECT_EQ(word_at(c.data, 668), 4100u);
}

}  // namespace
