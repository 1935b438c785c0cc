// The plug-in's shutdown, with its code linked in: it releases nothing while a call is inside,
// refuses calls afterwards, and closes each object once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "k20_plugin.h"
#include "k20sim/k20_device.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

extern "C" {
DWORD ZrvInit();
DWORD ZrvGetEvent(DWORD* eventId, void* buffer, DWORD bufferSize, DWORD* length);
DWORD ZrvIoControl(HANDLE handle, DWORD controlCode, const void* in, DWORD inLength, void* out, DWORD outSize,
                   DWORD* outLength);
HANDLE ZrvOpen();
}

namespace {

using namespace std::chrono_literals;

// First in this file: the plug-in's state is the process's, and a shut-down plug-in refuses calls.
TEST(TavrixShutdown, AFailedInitLeavesNothingOpen) {
  plat::testkit::TempNet net("K20BOX");
  k20sim::K20Device device;
  device.serve(net.root());
  std::array<std::uint8_t, 84> entry{};
  entry[0] = 6;
  // An entry in the device's log, so that a preloaded list could be left behind if the failing
  // init did not release it.
  device.add_log_entry(entry);
  std::size_t before = plat::handle_count();
  // One semaphore creation fails, which makes ZrvInit return 0 instead of 8; what it had opened by
  // then must be gone from the handle count.
  plat::semaphores::inject_creation_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ZrvInit(), 0u);
  EXPECT_EQ(plat::handle_count(), before) << "the device, an event or a semaphore stayed open";
  EXPECT_EQ(k20::plugin().log_head, nullptr) << "the log stayed";
  device.stop();
}

TEST(TavrixShutdown, WaitsForCallsInsideThenClosesEverythingOnce) {
  plat::testkit::TempNet net("K20BOX");
  k20sim::K20Device device;
  device.serve(net.root());
  device.set_enable_mask(0);
  std::array<std::uint8_t, 84> entry{};
  entry[0] = 6;
  device.add_log_entry(entry);

  std::size_t before = plat::handle_count();
  ASSERT_EQ(ZrvInit(), 8u);
  // Folds result and id into one number: a delivered event gives its id, while an error such as 13
  // would give 1013 and could not pass for an id.
  auto blocked = std::async(std::launch::async, [] {
    DWORD id = 0, length = 0;
    std::uint8_t buffer[8];
    DWORD result = ZrvGetEvent(&id, buffer, sizeof buffer, &length);
    return result == 0 ? id : 1000 + result;
  });
  // With the enable mask at 0 and nothing posted, only a blocked read explains the timeout. The
  // checks below depend on the call still being inside.
  ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

  EXPECT_FALSE(k20::shutdown()) << "the event read is still inside";
  DWORD length = 0;
  std::uint8_t out[32];
  // A shutdown that returned false has still begun: new calls are refused although the handles are
  // open.
  EXPECT_EQ(ZrvIoControl(nullptr, 9, nullptr, 0, out, sizeof out, &length), plat::ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZrvOpen(), nullptr);
  EXPECT_EQ(plat::handle_count(), before + 5) << "nothing was closed under the running read";

  // Bit 29 completes the blocked read as event 1, so the last call leaves and the next shutdown
  // can close everything.
  device.post(1u << 29, 1u << 29);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 1u);
  EXPECT_TRUE(k20::shutdown());
  EXPECT_EQ(plat::handle_count(), before);
  EXPECT_EQ(k20::plugin().log_head, nullptr);
  EXPECT_TRUE(k20::shutdown());  // again: nothing is closed twice
  EXPECT_EQ(plat::handle_count(), before);
  device.stop();
}

}  // namespace
