// The Tessel driver simulator through "\\.\ZARV", as a program reaches it with CreateFile and
// DeviceIoControl.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/io.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "zarvsim/control.h"
#include "zarvsim/zarv_device.h"

namespace {

using namespace std::chrono_literals;
using namespace zarvsim;
using Bytes = std::vector<std::uint8_t>;

// Packs the values in host byte order, as the device does, so inputs and expected outputs can be
// written as numbers.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Waits until `condition` holds, at most 5 s.
bool eventually(const std::function<bool()>& condition) {
  // For states reached on another thread, such as a control that has begun to wait. The condition
  // is tested before the clock, so one that already holds succeeds at once, and the steady clock
  // keeps changes of the system time out of the limit.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Result {
  bool ok;
  DWORD error;  // the last error after a failure
  Bytes out;    // what the call returned, as many bytes as it said
};

// Gives each test its own temporary root and a fresh device at its power-on values, served before
// the body runs and stopped after it.
class ZarvSimTest : public ::testing::Test {
 protected:
  void SetUp() override { device_.serve(root_); }
  void TearDown() override { device_.stop(); }

  HANDLE open() {
    HANDLE handle = plat::CreateFile("\\\\.\\ZARV", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                     plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    // An EXPECT, because a fatal assertion can't be used in a function that returns a value.
    EXPECT_NE(handle, plat::INVALID_HANDLE_VALUE);
    return handle;
  }
  // One control with one buffer for input and output, of max(input, out_size) bytes.
  static Result control(HANDLE handle, std::uint32_t code, Bytes in, std::uint32_t out_size) {
    Bytes buffer = in;
    // The output may be longer than the input, as with 4 bytes in and 200 out, so the buffer must
    // have room for both.
    buffer.resize(std::max<std::size_t>(in.size(), out_size));
    DWORD returned = 0;
    BOOL ok = plat::DeviceIoControl(handle, code, buffer.data(), static_cast<DWORD>(in.size()), buffer.data(),
                                    out_size, &returned, nullptr);
    // Read straight after the call, before another call can replace the last error.
    DWORD error = ok ? 0 : plat::GetLastError();
    // Cut to the returned length, so comparing `out` checks the length as well as the bytes. After
    // a failure it is empty.
    buffer.resize(ok ? returned : 0);
    return Result{ok != 0, error, buffer};
  }
  Result control(std::uint32_t code, Bytes in, std::uint32_t out_size) {
    HANDLE handle = open();
    Result result = control(handle, code, std::move(in), out_size);
    plat::CloseHandle(handle);
    return result;
  }

  // Members are built in this order and destroyed in reverse: root_ comes from net_, and the
  // device goes while its root still exists.
  plat::testkit::TempNet net_{"TESSEL1"};
  std::filesystem::path root_ = net_.root();
  ZarvDevice device_;
};

// Every control of the table with its sizes: what it answers at power-on, and 122 for a buffer
// shorter than its record; longer buffers (the legacy pipe's 200-byte area) are fine.
TEST_F(ZarvSimTest, EveryControlAnswersItsRecordAndRefusesShortBuffers) {
  Bytes supplies = {0x07, 0, 0, 0, 0};
  Bytes requirements = words({400, 400, 400, 400, 0, 300, 300, 300, 300});
  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes in;
    std::uint32_t out_size;
    DWORD error;  // 0: success with `out`
    Bytes out;
  };
  // The short rows sit just under the minimum, such as 3 of 4 bytes, 63 of 64 or 8195 of 8196.
  // Rows with 200 bytes expect the plain record back, not a filled buffer. The event control
  // appears only with a short buffer: with a full one and no event queued it would block the loop.
  const Case cases[] = {
      {"dvm +5 V", ctl_get_dvm, words({0}), 4, 0, words({500})},
      {"dvm on-board temperature", ctl_get_dvm, words({4}), 4, 0, words({250})},
      {"dvm remote temperature", ctl_get_dvm, words({17}), 4, 0, words({280})},
      {"dvm in a 200-byte area", ctl_get_dvm, words({6}), 200, 0, words({305})},
      {"dvm no such channel", ctl_get_dvm, words({32}), 4, plat::ERROR_INVALID_PARAMETER, {}},
      {"dvm without channel", ctl_get_dvm, {}, 4, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"dvm short output", ctl_get_dvm, words({0}), 3, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"security switch", ctl_security_switch, words({0}), 4, 0, words({0})},
      {"security switch, 200 bytes", ctl_security_switch, Bytes(200), 200, 0, words({0})},
      {"security switch short", ctl_security_switch, {}, 3, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"power switch", ctl_power_switch, words({0}), 4, 0, words({1})},
      {"ups", ctl_ups_status, words({0}), 4, 0, words({0})},
      {"ups short", ctl_ups_status, {}, 2, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"supplies", ctl_power_supply_status, Bytes(5), 5, 0, supplies},
      {"supplies short", ctl_power_supply_status, Bytes(4), 4, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"requirements", ctl_power_requirements, Bytes(36), 36, 0, requirements},
      {"requirements short", ctl_power_requirements, Bytes(32), 32, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"disks", ctl_installed_disks, Bytes(64), 64, 0, Bytes(64)},
      {"disks short", ctl_installed_disks, Bytes(63), 63, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"power-off, flag and zero byte", ctl_power_off_at_reboot, {1, 0, 0, 0, 0}, 5, 0, {}},
      {"power-off, u32", ctl_power_off_at_reboot, words({0}), 4, 0, {}},
      {"power-off short", ctl_power_off_at_reboot, {1, 0, 0}, 3, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"watchdog", ctl_watchdog, words({1}), 4, 0, {}},
      {"watchdog short", ctl_watchdog, {1}, 1, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"disk control", ctl_disk_control, Bytes(8, 0x5A), 8, 0, {}},
      {"disk control short", ctl_disk_control, Bytes(7), 7, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"error log, none left", ctl_get_error_log, Bytes(8196), 8196, plat::ERROR_NO_MORE_ITEMS, {}},
      {"error log short", ctl_get_error_log, Bytes(8195), 8195, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"event short", ctl_get_event, Bytes(11), 11, plat::ERROR_INSUFFICIENT_BUFFER, {}},
      {"mask off supply 1 (echoed)", ctl_mask_off_supply, words({0x11}), 4, 0, words({0x11})},
      {"a code nobody configured", 0x814, Bytes(200), 200, plat::ERROR_INVALID_FUNCTION, {}},
  };
  HANDLE handle = open();
  for (const auto& c : cases) {
    // Names the row in a failure message, since the checks below are the same lines for each row.
    SCOPED_TRACE(c.what);
    Result r = control(handle, c.code, c.in, c.out_size);
    EXPECT_EQ(r.ok, c.error == 0);
    EXPECT_EQ(r.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  plat::CloseHandle(handle);
  // Rows refused for their size count too, because the device logs a control before it looks at
  // the buffers.
  EXPECT_EQ(device_.controls_seen().size(), std::size(cases)) << "every control is in the call log";
}

// The table's codes need read and write access (bits 14 and 15 of the code); a handle opened
// for reading alone, as a presence check does, gets 5 for them.
TEST_F(ZarvSimTest, ControlsNeedTheAccessTheirCodeNames) {
  // Each handle has one of the two rights and lacks the other, so the table's codes must be
  // refused on both. The path is in lower case here, so the name is also shown to match regardless
  // of case.
  for (DWORD access : {plat::GENERIC_READ, plat::GENERIC_WRITE}) {
    HANDLE handle = plat::CreateFile("\\\\.\\zarv", access, plat::FILE_SHARE_READ, nullptr, plat::OPEN_EXISTING,
                                     plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(control(handle, ctl_get_dvm, words({0}), 4).error, plat::ERROR_ACCESS_DENIED);
    // If the access check let this through, the control would wait for an event that never comes.
    EXPECT_EQ(control(handle, ctl_get_event, Bytes(12), 12).error, plat::ERROR_ACCESS_DENIED);
    // Bits 14 and 15 are clear in this code, so it gets past the access check; the device then
    // refuses it as a code nobody configured.
    EXPECT_EQ(control(handle, 0x00220000, {}, 0).error, plat::ERROR_INVALID_FUNCTION) << "needs no access";
    plat::CloseHandle(handle);
  }
  // One for each handle: the 0x00220000 control. The four refused for access stopped in the
  // session.
  EXPECT_EQ(device_.controls_seen().size(), 2u) << "refused ones never reach the driver";
}

// Sets each reading to something other than its power-on value, so an answer built from the
// defaults would be caught.
TEST_F(ZarvSimTest, ReadingsAndStatusesAreWhatTheTestSet) {
  device_.set_dvm(4, 452);
  device_.set_supply_status({0x1F, 0xAA, 0x04, 0xBB, 0xCC});
  // Nine different words, so a mistake in their order within the record would show.
  Requirements r;
  r.required = {500, 510, 520, 530};
  r.unused = 7;
  r.per_supply = {300, 301, 302, 303};
  device_.set_requirements(r);
  device_.set_security_switch(1);
  device_.set_power_switch(0);
  device_.set_ups_status(1);
  std::array<std::uint8_t, disks_size> disks{};
  // The first and last bytes are set, to show that all 64 are carried.
  disks[0] = 3;
  disks[63] = 0x80;
  device_.set_installed_disks(disks);

  HANDLE handle = open();
  EXPECT_EQ(control(handle, ctl_get_dvm, words({4}), 4).out, words({452}));
  EXPECT_EQ(control(handle, ctl_power_supply_status, Bytes(5), 5).out, (Bytes{0x1F, 0xAA, 0x04, 0xBB, 0xCC}));
  EXPECT_EQ(control(handle, ctl_power_requirements, Bytes(36), 36).out,
            words({500, 510, 520, 530, 7, 300, 301, 302, 303}));
  EXPECT_EQ(control(handle, ctl_security_switch, words({0}), 4).out, words({1}));
  EXPECT_EQ(control(handle, ctl_power_switch, words({0}), 4).out, words({0}));
  EXPECT_EQ(control(handle, ctl_ups_status, words({0}), 4).out, words({1}));
  EXPECT_EQ(control(handle, ctl_installed_disks, Bytes(64), 64).out, Bytes(disks.begin(), disks.end()));
  plat::CloseHandle(handle);
}

// Values the program writes to the driver can be seen only in the snapshot, where each stays empty
// until its control arrives.
TEST_F(ZarvSimTest, WrittenFlagsAndDiskControlAreKept) {
  auto s = device_.snapshot();
  EXPECT_FALSE(s.power_off_at_reboot);
  EXPECT_FALSE(s.watchdog);
  EXPECT_FALSE(s.disk_control);
  HANDLE handle = open();
  // The five-byte form: the flag as a word and one more byte, which is ignored.
  ASSERT_TRUE(control(handle, ctl_power_off_at_reboot, {1, 0, 0, 0, 0}, 5).ok);
  ASSERT_TRUE(control(handle, ctl_watchdog, words({1}), 4).ok);
  ASSERT_TRUE(control(handle, ctl_disk_control, {1, 2, 3, 4, 5, 6, 7, 8}, 8).ok);
  s = device_.snapshot();
  EXPECT_EQ(s.power_off_at_reboot, 1u);
  EXPECT_EQ(s.watchdog, 1u);
  EXPECT_EQ(s.disk_control, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(control(handle, ctl_power_off_at_reboot, words({0}), 4).ok);  // the 4-byte form
  // A written 0 replaces the 1 and is not the same as never written.
  EXPECT_EQ(device_.snapshot().power_off_at_reboot, 0u);
  plat::CloseHandle(handle);
}

// Entries come out oldest first, and reading one removes it whichever handle asks.
TEST_F(ZarvSimTest, ErrorLogGivesEachEntryOnceThenFails) {
  device_.add_error_log({1, 2, 3});
  device_.add_error_log(Bytes(9000, 0xEE), 9000);  // cut to 8192 bytes, the count word kept
  HANDLE reader = open(), other = open();
  Result first = control(reader, ctl_get_error_log, Bytes(8196), 8196);
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.out.size(), error_log_record_size);
  // The count word 3, then the three bytes; the rest of the record is zero, starting at offset 4 +
  // 3 = 7.
  EXPECT_EQ(Bytes(first.out.begin(), first.out.begin() + 7), (Bytes{3, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(first.out[7], 0);
  Result second = control(other, ctl_get_error_log, Bytes(8196), 8196);  // the log is the device's
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(Bytes(second.out.begin(), second.out.begin() + 4), words({9000}));
  // The data fills the record to its last byte, because 8192 of the 9000 bytes were kept.
  EXPECT_EQ(second.out.back(), 0xEE);
  Result none = control(reader, ctl_get_error_log, Bytes(8196), 8196);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, plat::ERROR_NO_MORE_ITEMS);
  plat::CloseHandle(reader);
  plat::CloseHandle(other);
}

// The event control waits in the driver until an event is there; events wait for a reader.
TEST_F(ZarvSimTest, EventWaitBlocksUntilAnEventIsInjected) {
  HANDLE handle = open();
  // The call blocks, so it runs on a thread of its own while the test watches the device.
  auto waiting = std::async(std::launch::async, [&] { return control(handle, ctl_get_event, Bytes(12), 12); });
  // Without this the event could be injected before the control arrives, and the test would pass
  // without any wait having happened.
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 1; }));
  // Still blocked after 20 ms, so the wait was not answered with an empty success.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  device_.inject(Event{3, 2, 0});
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  Result r = waiting.get();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, words({3, 2, 0}));

  // Injected before anyone waits: kept and given in order, one per wait, codes above 14 too.
  device_.inject(Event{15, 0, 0});
  device_.inject(Event{2, 1, 7});
  // Both events are already queued, so these calls return at once and can run on the test's own
  // thread.
  EXPECT_EQ(control(handle, ctl_get_event, Bytes(12), 12).out, words({15, 0, 0}));
  EXPECT_EQ(control(handle, ctl_get_event, Bytes(12), 12).out, words({2, 1, 7}));
  // One went to the waiting control and two came from the queue.
  EXPECT_EQ(device_.snapshot().events_delivered, 3u);
  plat::CloseHandle(handle);
}

// A silent device holds a waiting caller only until the caller gives up: its handle closed, its
// thread ended, or the simulator gone; an event injected after a caller left reaches the next.
TEST_F(ZarvSimTest, AnAbandonedEventWaitEndsAndLosesNoEvent) {
  HANDLE closed = open();
  auto by_close = std::async(std::launch::async, [&] { return control(closed, ctl_get_event, Bytes(12), 12); });
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 1; }));
  // The handle is closed while another thread is inside a control on it; that call must come back
  // as aborted.
  plat::CloseHandle(closed);
  ASSERT_EQ(by_close.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(by_close.get().error, plat::ERROR_OPERATION_ABORTED);

  // Gives the thread a pointer to the handle. The thread function has to be a lambda without
  // captures to serve as a plain function pointer, and the variable outlives the thread.
  struct Wait {
    HANDLE handle;
  } wait{open()};
  HANDLE thread = plat::CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        control(static_cast<Wait*>(arg)->handle, ctl_get_event, Bytes(12), 12);
        return 1;
      },
      &wait, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 1; }));
  ASSERT_TRUE(plat::TerminateThread(thread, 7));
  ASSERT_EQ(plat::WaitForSingleObject(thread, 5000), plat::WAIT_OBJECT_0);
  plat::CloseHandle(thread);
  // The snapshot counts only live callers, so this reaches 0 once the ended thread's wait is known
  // to be dead, with no event needed.
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 0; }));

  // Only abandoned waits can be left in the device now. The event must pass over them and stay
  // queued for the control that follows.
  device_.inject(Event{9, 0, 0});
  EXPECT_EQ(control(wait.handle, ctl_get_event, Bytes(12), 12).out, words({9, 0, 0}));

  auto by_stop = std::async(std::launch::async, [&] { return control(wait.handle, ctl_get_event, Bytes(12), 12); });
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 1; }));
  // Stopping the device ends the wait with an error of its own, different from that of a closed
  // handle. TearDown stops it a second time, which does no harm.
  device_.stop();
  ASSERT_EQ(by_stop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(by_stop.get().error, plat::ERROR_GEN_FAILURE);
  plat::CloseHandle(wait.handle);
}

// Goes through the ways a test can bend the answers: counted and lasting faults, a fault on one
// channel, held controls and configured codes.
TEST_F(ZarvSimTest, InjectedFailuresAndConfiguredAnswers) {
  HANDLE handle = open();
  // A waiting event control fails first, then the later ones, as many as asked.
  auto waiting = std::async(std::launch::async, [&] { return control(handle, ctl_get_event, Bytes(12), 12); });
  // The control must be waiting before the fault is set, because this part is about faults that
  // reach waits already begun.
  ASSERT_TRUE(eventually([&] { return device_.snapshot().events_waiting == 1; }));
  // Of the two failures the waiting control takes one and the next control the other, so the third
  // gets its event.
  device_.fail_control(ctl_get_event, plat::ERROR_GEN_FAILURE, 2);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(control(handle, ctl_get_event, Bytes(12), 12).error, plat::ERROR_GEN_FAILURE);
  // Queued first, so that the control below finds an event and doesn't block.
  device_.inject(Event{1, 1, 0});
  EXPECT_TRUE(control(handle, ctl_get_event, Bytes(12), 12).ok) << "two failures, then events again";

  // For ever until cleared.
  device_.fail_control(ctl_ups_status, 1117, 0);
  // Three in a row, to tell a count of 0 from a single failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(control(handle, ctl_ups_status, words({0}), 4).error, 1117u);
  device_.clear_fault(ctl_ups_status);
  EXPECT_TRUE(control(handle, ctl_ups_status, words({0}), 4).ok);

  // One DVM channel fails, the others read.
  device_.fail_dvm(5, 1117);
  EXPECT_EQ(control(handle, ctl_get_dvm, words({5}), 4).error, 1117u);
  EXPECT_TRUE(control(handle, ctl_get_dvm, words({4}), 4).ok);
  // Error 0 removes the channel's fault, and its reading comes back.
  device_.fail_dvm(5, 0);
  EXPECT_TRUE(control(handle, ctl_get_dvm, words({5}), 4).ok);

  // Held controls wait until released.
  device_.hold_control(ctl_get_dvm);
  auto held = std::async(std::launch::async, [&] { return control(handle, ctl_get_dvm, words({0}), 4); });
  // Makes sure the control has been parked before the test checks that it stays blocked.
  ASSERT_TRUE(eventually([&] { return device_.snapshot().held_controls == 1; }));
  EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
  device_.release_control(ctl_get_dvm);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  // After the release the normal answer arrives, here the power-on value of channel 0.
  EXPECT_EQ(held.get().out, words({500}));

  // Codes outside the table: as configured (status and bytes, or an echo), else 1.
  device_.set_answer(0x814, Answer{0, false, {9, 8, 7}});
  // The buffer has room for 200 bytes, but only the three configured ones are returned.
  EXPECT_EQ(control(handle, 0x814, Bytes(200), 200).out, (Bytes{9, 8, 7}));
  device_.set_answer(0x814, Answer{31, false, {}});
  EXPECT_EQ(control(handle, 0x814, Bytes(200), 200).error, 31u);
  // Replaces the echo this code has from the start.
  device_.set_answer(ctl_mask_off_supply, Answer{1117, false, {}});
  EXPECT_EQ(control(handle, ctl_mask_off_supply, words({0x12}), 4).error, 1117u);
  device_.forget_answer(0x814);
  EXPECT_EQ(control(handle, 0x814, Bytes(200), 200).error, plat::ERROR_INVALID_FUNCTION);
  plat::CloseHandle(handle);

  std::vector<Bytes> masked;
  for (const auto& seen : device_.controls_seen())
    if (seen.code == ctl_mask_off_supply) masked.push_back(seen.input);
  // The control was answered with an error and is still logged with its input, so a test can check
  // what a program tried to send.
  EXPECT_EQ(masked, (std::vector<Bytes>{words({0x12})}));
}

// The control interface, through the client that tests of other programs use.
TEST_F(ZarvSimTest, TheControlClientDrivesAndReadsTheDevice) {
  // Serves the commands under the test's own root, where the client, given just that root, finds
  // them.
  ControlServer server(root_, "ZARV", device_);
  Client client(root_);
  client.inject(Event{5, 3, 0});
  client.set_dvm(6, 290);
  client.add_error_log({0xAB, 0xCD});
  // Numbers may be written in hex or decimal, even in one command.
  client.run("supplies 0x1f 0 0x04 0 0");
  client.run("requirements 500 300");
  client.run("ups 1");
  // A code outside the table: status 0 and the two bytes 1 and 2.
  client.run("answer 0x8001E0F0 0 1 2");
  // Nothing has written the flag yet, so the client turns "none" into an empty optional.
  EXPECT_FALSE(client.get("power-off"));

  HANDLE handle = open();
  // The event was injected through the client beforehand, so this doesn't block.
  EXPECT_EQ(control(handle, ctl_get_event, Bytes(12), 12).out, words({5, 3, 0}));
  EXPECT_EQ(control(handle, ctl_get_dvm, words({6}), 4).out, words({290}));
  Result log = control(handle, ctl_get_error_log, Bytes(8196), 8196);
  ASSERT_EQ(log.out.size(), error_log_record_size);
  // The count word 2, taken from the number of bytes given, then the bytes themselves.
  EXPECT_EQ(Bytes(log.out.begin(), log.out.begin() + 6), (Bytes{2, 0, 0, 0, 0xAB, 0xCD}));
  EXPECT_EQ(control(handle, ctl_power_supply_status, Bytes(5), 5).out, (Bytes{0x1F, 0, 4, 0, 0}));
  // The two-value form put 500 in the four required words and 300 in the four per supply, with the
  // unused word between them at 0.
  EXPECT_EQ(control(handle, ctl_power_requirements, Bytes(36), 36).out,
            words({500, 500, 500, 500, 0, 300, 300, 300, 300}));
  EXPECT_EQ(control(handle, 0x8001E0F0, Bytes(200), 200).out, (Bytes{1, 2}));
  ASSERT_TRUE(control(handle, ctl_power_off_at_reboot, words({1}), 4).ok);
  ASSERT_TRUE(control(handle, ctl_mask_off_supply, words({0x11}), 4).ok);
  client.fail(ctl_ups_status, 1117);
  EXPECT_EQ(control(handle, ctl_ups_status, words({0}), 4).error, 1117u);
  plat::CloseHandle(handle);

  EXPECT_EQ(client.get("power-off"), 1u);
  // Reads the device's state rather than sending a control, so the fault set on this code doesn't
  // affect it.
  EXPECT_EQ(client.get("ups"), 1u);
  EXPECT_EQ(client.get("delivered"), 1u);
  // Filtered by code: the other controls sent above are in the log but not in this answer.
  auto masked = client.calls(ctl_mask_off_supply);
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].input, words({0x11}));
  EXPECT_EQ(masked[0].out_size, 4u);

  // Mistakes are answered with errors and change nothing.
  for (const char* bad : {"event", "dvm 32 1", "supplies 1 2 3 4 5 6", "fail 1 2 0", "get nothing",
                          "requirements 1", "frobnicate"})
    EXPECT_THROW(client.run(bad), std::runtime_error) << bad;
  // The flag written through the driver is still 1 after the refused commands. The newline in the
  // searched text makes sure the value is exactly 1.
  EXPECT_NE(client.run("show").find("power-off 1\n"), std::string::npos);
}

}  // namespace
