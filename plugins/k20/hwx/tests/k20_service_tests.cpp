// Tavrix.HWX in the running service: a client's request 1002 reaches the simulated device, and a
// condition the device raises reaches the event plug-in.
#include <gtest/gtest.h>

#include <cstring>

#include "k20sim/k20_device.h"
#include "msglib/zrvobject.h"
#include "plat/pipes.h"
#include "service_harness.h"

namespace {

using namespace svctest;

constexpr const char* kPipe = "\\\\.\\pipe\\VLT_ZRV";

class K20ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.serve(machine_.root());
    machine_.add_plugin(TAVRIX_HWX, "Tavrix.HWX");
    machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
    machine_.start_process({"process"});
    ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe(kPipe, 100); }));
  }
  void TearDown() override {
    machine_.stop_process();
    device_.stop();
  }
  Machine machine_;
  k20sim::K20Device device_;
};

TEST_F(K20ServiceTest, CurrentValuesAndEventsGoThroughTheService) {
  device_.set_reading(k20sim::plus5, 507);
  device_.set_fan_running(false);  // state 62, recoded to 1 for clients
  ZrvObject client;
  ASSERT_TRUE(client.OpenPipe(kPipe));
  EXPECT_EQ(transact(client, 1000, 0).message.argument, 8u);
  EXPECT_EQ(transact(client, 1004, 8).message.argument, 0u);
  Reply current = transact(client, 1002, 9);
  ASSERT_EQ(current.error, 0u);
  EXPECT_EQ(current.message.argument, 0u);
  std::string bytes = current.payload();
  ASSERT_EQ(bytes.size(), 32u);
  std::int32_t words[8];
  std::memcpy(words, bytes.data(), 32);
  const std::int32_t expected[8] = {3500, 3300, 507, 1200, -1200, 280, 280, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;

  // The fan stopped above: event 29, asserted, value 1 (data bytes sum to 2).
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() >= 2; }));
  EXPECT_EQ(machine_.plugin_log("e.EVX")[1], "event 29 8 2");
  // Thermal 1 past its upper fatal and upper warning thresholds: events 1, then 2, with 91.00.
  device_.set_reading(k20sim::thermal1, 9100);
  ASSERT_TRUE(wait_for([&] { return machine_.plugin_log("e.EVX").size() >= 4; }));
  // 9100 = 0x238C: 1 + 0x8C + 0x23.
  EXPECT_EQ(machine_.plugin_log("e.EVX")[2], "event 1 8 176");
  EXPECT_EQ(machine_.plugin_log("e.EVX")[3], "event 2 8 176");
}

}  // namespace
