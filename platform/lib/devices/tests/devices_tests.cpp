// Device handles against a device server on a temporary machine.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "plat/device_protocol.h"
#include "plat/devices.h"
#include "plat/io.h"
#include "plat/testing/temp_machine.h"
#include "sim/device_server.h"
#include "plat/sync.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr DWORD kEcho = 1;   // output = input reversed
constexpr DWORD kFail = 2;   // fails with 1117 (a device error of our choosing)
constexpr DWORD kHold = 3;   // answered when the test says so
constexpr DWORD kStall = 4;  // the handle's connection reads nothing more until the test lets it go

// What the device side saw and what it still has to answer, shared by the sessions.
struct Bench {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<sim::Reply> reads;
  std::deque<sim::Reply> held;
  std::vector<std::uint8_t> written;
  std::optional<DWORD> last_access;
  bool stalled = false;

  sim::Reply take(std::deque<sim::Reply>& queue) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return !queue.empty(); });
    if (queue.empty()) return {};
    auto reply = queue.front();
    queue.pop_front();
    return reply;
  }
};

class BenchSession : public sim::DeviceSession {
 public:
  explicit BenchSession(Bench& bench) : bench_(bench) {}
  void read(std::uint32_t, sim::Reply reply) override { queue(bench_.reads, reply); }
  void write(std::span<const std::uint8_t> data, sim::Reply reply) override {
    {
      std::lock_guard lock(bench_.mutex);
      bench_.written.assign(data.begin(), data.end());
    }
    reply.send(0);
  }
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
               sim::Reply reply) override {
    if (code == kEcho) {
      std::vector<std::uint8_t> out(in.rbegin(), in.rend());
      out.resize(std::min<std::size_t>(out.size(), out_size));
      reply.send(0, out);
    } else if (code == kFail) {
      reply.send(1117);
    } else if (code == kHold) {
      queue(bench_.held, reply);
    } else if (code == kStall) {
      {
        std::unique_lock lock(bench_.mutex);
        bench_.stalled = true;
        bench_.changed.wait_for(lock, 20s, [this] { return !bench_.stalled; });
      }
      reply.send(0);
    } else {
      sim::DeviceSession::control(code, in, out_size, reply);
    }
  }

 private:
  void queue(std::deque<sim::Reply>& q, sim::Reply reply) {
    std::lock_guard lock(bench_.mutex);
    q.push_back(reply);
    bench_.changed.notify_all();
  }
  Bench& bench_;
};

class DevicesTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }
  void serve(std::string_view name = "TAVRIX") {
    server_ = std::make_unique<sim::DeviceServer>(root_, name, [this](DWORD access, DWORD& error)
                                                      -> std::unique_ptr<sim::DeviceSession> {
      std::lock_guard lock(bench_.mutex);
      bench_.last_access = access;
      if (access == 0) {
        error = plat::ERROR_ACCESS_DENIED;
        return nullptr;
      }
      return std::make_unique<BenchSession>(bench_);
    });
  }
  HANDLE open(std::string_view name, DWORD flags = 0, DWORD access = plat::GENERIC_READ | plat::GENERIC_WRITE) {
    auto object = plat::devices::open(root_, name, access, flags);
    return object ? plat::handle_insert(object) : plat::INVALID_HANDLE_VALUE;
  }

  plat::testkit::TempNet net_{"DEVTEST"};
  fs::path root_ = net_.root();
  Bench bench_;
  std::unique_ptr<sim::DeviceServer> server_;
};

TEST_F(DevicesTest, AbsentAndUnservedDevicesGive2) {
  EXPECT_EQ(plat::devices::open(root_, "TAVRIX", plat::GENERIC_READ, 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  serve();
  server_.reset();  // the socket file may remain behind a server that is gone
  EXPECT_EQ(plat::devices::open(root_, "TAVRIX", plat::GENERIC_READ, 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

// A signal (a timer's, say) that lands while the open waits for the server's answer neither fails
// the open nor cuts its wait short.
TEST_F(DevicesTest, ASignalDuringTheOpenDoesNotFailIt) {
  struct sigaction quiet{}, before{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: an interrupted recv returns EINTR
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &before), 0);
  // The server answers the open only after the signals have come.
  server_ = std::make_unique<sim::DeviceServer>(root_, "SLOW", [this](DWORD, DWORD&) -> std::unique_ptr<sim::DeviceSession> {
    std::this_thread::sleep_for(300ms);
    return std::make_unique<BenchSession>(bench_);
  });
  std::atomic<bool> opened{false};
  const pthread_t opener = pthread_self();
  std::thread signals([&] {
    for (int i = 0; i < 100 && !opened; ++i) {
      pthread_kill(opener, SIGUSR2);
      std::this_thread::sleep_for(20ms);
    }
  });
  HANDLE device = open("SLOW");
  opened = true;
  signals.join();
  sigaction(SIGUSR2, &before, nullptr);
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE) << plat::GetLastError();
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, NamesAreCaseInsensitiveAndOpenCarriesAccess) {
  serve("TAVRIX");
  HANDLE device = open("tavrix", 0, plat::GENERIC_READ);
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(bench_.last_access, plat::GENERIC_READ);
  // Share modes are not enforced: a second handle opens while the first is held.
  HANDLE second = open("TaVrIx");
  ASSERT_NE(second, plat::INVALID_HANDLE_VALUE);
  // The server can refuse an open; its reason reaches the caller.
  EXPECT_EQ(plat::devices::open(root_, "TAVRIX", 0, 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  plat::CloseHandle(device);
  plat::CloseHandle(second);
}

TEST_F(DevicesTest, ControlsCarryCodeInputOutputAndErrors) {
  serve();
  HANDLE device = open("TAVRIX");
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  // One buffer as input and output: the input is taken before the output is written.
  std::uint8_t buffer[8];
  std::iota(buffer, buffer + 8, 1);
  DWORD returned = 99;
  ASSERT_TRUE(plat::DeviceIoControl(device, kEcho, buffer, 8, buffer, 8, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(buffer[0], 8);
  EXPECT_EQ(buffer[7], 1);
  // An output smaller than the answer gets what fits.
  std::uint8_t small[3];
  ASSERT_TRUE(plat::DeviceIoControl(device, kEcho, buffer, 8, small, 3, &returned, nullptr));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(small[0], 1);
  // Buffers beyond one frame: a large output is fine, a large input is refused before sending.
  std::vector<std::uint8_t> big(100000);
  ASSERT_TRUE(plat::DeviceIoControl(device, kEcho, buffer, 8, big.data(), 100000, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_FALSE(plat::DeviceIoControl(device, kEcho, big.data(), 100000, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  // Device errors pass through; an unknown code is the server's "invalid function".
  EXPECT_FALSE(plat::DeviceIoControl(device, kFail, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), 1117u);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(plat::DeviceIoControl(device, 77, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_FUNCTION);
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, WritesNeedWriteAccessAndReachTheDevice) {
  serve();
  HANDLE reader = open("TAVRIX", 0, plat::GENERIC_READ);
  DWORD written = 5;
  EXPECT_FALSE(plat::WriteFile(reader, "ab", 2, &written, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  HANDLE writer = open("TAVRIX", 0, plat::GENERIC_WRITE);
  ASSERT_TRUE(plat::WriteFile(writer, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(bench_.written, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  std::uint8_t byte;
  DWORD read = 0;
  EXPECT_FALSE(plat::ReadFile(writer, &byte, 1, &read, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  plat::CloseHandle(reader);
  plat::CloseHandle(writer);
}

TEST_F(DevicesTest, OverlappedReadAndControlGoOnIndependently) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  plat::OVERLAPPED read_record{}, control_record{};
  read_record.hEvent = plat::CreateEvent(nullptr, TRUE, TRUE, nullptr);  // starting must reset it
  control_record.hEvent = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t data[40] = {};
  DWORD got = 0;
  ASSERT_FALSE(plat::ReadFile(device, data, sizeof data, &got, &read_record));
  ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  EXPECT_FALSE(plat::GetOverlappedResult(device, &read_record, &got, FALSE));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_INCOMPLETE);
  EXPECT_EQ(plat::WaitForSingleObject(read_record.hEvent, 0), plat::WAIT_TIMEOUT);
  sim::Reply read_reply = bench_.take(bench_.reads);
  ASSERT_TRUE(read_reply.live());

  // The control completes while the read still waits for data.
  std::uint8_t in[2] = {7, 9}, out[2] = {};
  ASSERT_FALSE(plat::DeviceIoControl(device, kEcho, in, 2, out, 2, nullptr, &control_record));
  ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  DWORD returned = 0;
  ASSERT_TRUE(plat::GetOverlappedResult(device, &control_record, &returned, TRUE));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(plat::WaitForSingleObject(control_record.hEvent, 0), plat::WAIT_OBJECT_0);
  EXPECT_FALSE(plat::GetOverlappedResult(device, &read_record, &got, FALSE));

  std::uint8_t record[40];
  std::iota(record, record + 40, 0);
  ASSERT_TRUE(read_reply.send(0, record));
  ASSERT_TRUE(plat::GetOverlappedResult(device, &read_record, &got, TRUE));
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(data[39], 39);
  EXPECT_EQ(plat::WaitForSingleObject(read_record.hEvent, 0), plat::WAIT_OBJECT_0);
  plat::CloseHandle(read_record.hEvent);
  plat::CloseHandle(control_record.hEvent);
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, FailedOverlappedControlLeavesItsError) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  plat::OVERLAPPED record{};
  ASSERT_FALSE(plat::DeviceIoControl(device, kFail, nullptr, 0, nullptr, 0, nullptr, &record));
  ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  DWORD returned = 5;
  EXPECT_FALSE(plat::GetOverlappedResult(device, &record, &returned, TRUE));
  EXPECT_EQ(plat::GetLastError(), 1117u);
  EXPECT_EQ(returned, 0u);
  plat::CloseHandle(device);
}

// A device that answers 997 ("still pending") has answered all the same: the operation ends
// with a device fault instead of leaving its waiter blocked for ever.
TEST_F(DevicesTest, AnAnswerOfPendingEndsTheOperationAsAFault) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  // The record and the buffer outlive the test should the wait never end.
  auto record = std::make_shared<plat::OVERLAPPED>();
  auto data = std::make_shared<std::array<std::uint8_t, 4>>();
  DWORD got = 0;
  EXPECT_FALSE(plat::ReadFile(device, data->data(), 4, &got, record.get()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  EXPECT_TRUE(bench_.take(bench_.reads).send(plat::ERROR_IO_PENDING));
  // Waited for on a thread of its own: without the fault, that wait would never end.
  struct Outcome {
    BOOL ok;
    DWORD error;
  };
  auto result = std::make_shared<std::promise<Outcome>>();
  auto waited = result->get_future();
  std::thread([result, device, record, data] {
    DWORD moved = 0;
    BOOL ok = plat::GetOverlappedResult(device, record.get(), &moved, TRUE);
    result->set_value({ok, plat::GetLastError()});
  }).detach();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the wait never ended";
  Outcome outcome = waited.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, plat::ERROR_GEN_FAILURE);
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, CancelIoAbortsAndDropsTheLateAnswer) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  plat::OVERLAPPED record{};
  std::uint8_t data[4] = {};
  ASSERT_FALSE(plat::ReadFile(device, data, 4, nullptr, &record));
  sim::Reply reply = bench_.take(bench_.reads);
  ASSERT_TRUE(plat::CancelIo(device));
  DWORD got = 7;
  EXPECT_FALSE(plat::GetOverlappedResult(device, &record, &got, TRUE));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
  // The server learns of the cancel, so its data can go to a later read instead.
  for (int i = 0; i < 500 && reply.live(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(reply.live());
  std::uint8_t late[4] = {1, 2, 3, 4};
  EXPECT_FALSE(reply.send(0, late));
  EXPECT_EQ(data[0], 0);
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, ServerGoneFailsWaitingAndLaterOperations) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  plat::OVERLAPPED record{};
  std::uint8_t data[4];
  ASSERT_FALSE(plat::ReadFile(device, data, 4, nullptr, &record));
  bench_.take(bench_.reads);
  server_.reset();
  DWORD got;
  EXPECT_FALSE(plat::GetOverlappedResult(device, &record, &got, TRUE));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_GEN_FAILURE);
  EXPECT_FALSE(plat::DeviceIoControl(device, kEcho, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_NE(plat::GetLastError(), 0u);
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, SynchronousReadWaitsForData) {
  serve();
  HANDLE device = open("TAVRIX");
  std::thread device_side([&] {
    sim::Reply reply = bench_.take(bench_.reads);
    std::uint8_t two[2] = {5, 6};
    reply.send(0, two);
  });
  std::uint8_t data[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(plat::ReadFile(device, data, 8, &got, nullptr));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(data[1], 6);
  device_side.join();
  plat::CloseHandle(device);
}

TEST_F(DevicesTest, LongMachinePathsStillReachTheDevice) {
  root_ /= std::string(120, 'm');
  fs::create_directories(root_);
  serve();
  HANDLE device = open("TAVRIX");
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  plat::CloseHandle(device);
}

}  // namespace

namespace {

TEST_F(DevicesTest, CreateFileReachesTheLocalMachinesDevice) {
  serve("TAVRIX");  // on the local machine of the test's net
  HANDLE device = plat::CreateFile("\\\\.\\tavrix", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                   plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  std::uint8_t in[1] = {4}, out[1] = {};
  DWORD returned = 0;
  EXPECT_TRUE(plat::DeviceIoControl(device, kEcho, in, 1, out, 1, &returned, nullptr));
  EXPECT_EQ(out[0], 4);
  plat::CloseHandle(device);
  EXPECT_EQ(plat::CreateFile("\\\\.\\NOSUCH", plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr),
            plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// The record and the buffer of the overlapped read belong to the test, not to the thread's
// stack: the read goes on after the thread has ended, and the handle's close completes it.
struct BlockedRead {
  HANDLE device;
  bool overlapped;
  plat::OVERLAPPED record{};
  std::uint8_t data[4] = {};
};

DWORD read_until_ended(void* parameter) {
  auto* blocked = static_cast<BlockedRead*>(parameter);
  DWORD got = 0;
  if (!blocked->overlapped) {
    std::uint8_t data[4];
    plat::ReadFile(blocked->device, data, sizeof data, &got, nullptr);
    return 1;
  }
  plat::ReadFile(blocked->device, blocked->data, sizeof blocked->data, &got, &blocked->record);
  plat::GetOverlappedResult(blocked->device, &blocked->record, &got, TRUE);
  return 1;
}

// A device read is a blocking point of the layer: a thread waiting there can be ended.
TEST_F(DevicesTest, TerminateThreadEndsAThreadBlockedOnTheDevice) {
  serve();
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped);
    HANDLE device = open("TAVRIX", overlapped ? plat::FILE_FLAG_OVERLAPPED : 0);
    BlockedRead blocked{device, overlapped};
    HANDLE thread = plat::CreateThread(nullptr, 0, read_until_ended, &blocked, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    sim::Reply reply = bench_.take(bench_.reads);
    ASSERT_TRUE(reply.live());
    ASSERT_TRUE(plat::TerminateThread(thread, 7));
    ASSERT_EQ(plat::WaitForSingleObject(thread, 5000), plat::WAIT_OBJECT_0);
    DWORD code = 0;
    plat::GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);
    if (!overlapped) {
      // The abandoned read's answer reaches nobody.
      for (int i = 0; i < 500 && reply.live(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(reply.live());
    }
    plat::CloseHandle(thread);
    plat::CloseHandle(device);
  }
}

}  // namespace

// Reads given up while the device answers them: every message the device sent reaches the
// handle once and in order, in the cancelled read, the read waiting then, or the next one.
TEST_F(DevicesTest, AnAnswerThatCrossesItsCancelGoesToTheNextRead) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  std::vector<WORD> sent, received;
  auto device_sends = [&](const sim::Reply& reply, WORD value) {
    std::uint8_t data[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 0};
    return reply.send(0, data);
  };
  // Issues a read; one that completes at once (a kept answer) is taken and another issued.
  auto issue = [&](plat::OVERLAPPED& record, std::uint8_t* data) {
    DWORD got = 0;
    while (plat::ReadFile(device, data, 4, &got, &record)) received.push_back(static_cast<WORD>(data[0] | data[1] << 8));
  };
  auto value = [](const std::uint8_t* data) { return static_cast<WORD>(data[0] | data[1] << 8); };
  for (WORD round = 1; round <= 200; ++round) {
    plat::OVERLAPPED first{};
    std::uint8_t data[4] = {};
    issue(first, data);
    sim::Reply reply = bench_.take(bench_.reads);
    bool taken = false;
    std::thread device_side([&] { taken = device_sends(reply, static_cast<WORD>(round * 2)); });
    plat::CancelIo(device);
    DWORD got = 0;
    bool completed = plat::GetOverlappedResult(device, &first, &got, TRUE);
    device_side.join();
    if (taken) sent.push_back(static_cast<WORD>(round * 2));
    if (completed) received.push_back(value(data));
    // A second read, answered by the device with a marker unless a crossed answer serves it.
    plat::OVERLAPPED second{};
    std::uint8_t next[4] = {};
    issue(second, next);
    sim::Reply marker = bench_.take(bench_.reads);
    if (device_sends(marker, static_cast<WORD>(round * 2 + 1))) sent.push_back(static_cast<WORD>(round * 2 + 1));
    ASSERT_TRUE(plat::GetOverlappedResult(device, &second, &got, TRUE));
    received.push_back(value(next));
  }
  // What is still kept comes out at once; the device's last marker ends the drain.
  plat::OVERLAPPED last{};
  std::uint8_t data[4] = {};
  issue(last, data);
  sim::Reply end = bench_.take(bench_.reads);
  if (device_sends(end, 0xFFFF)) sent.push_back(0xFFFF);  // else a late crossed answer served it
  DWORD got = 0;
  ASSERT_TRUE(plat::GetOverlappedResult(device, &last, &got, TRUE));
  received.push_back(value(data));
  EXPECT_EQ(received, sent);
  plat::CloseHandle(device);
}

// Threads that wait for answers take them from the socket themselves, whoever else waits: every
// answer still reaches the operation it belongs to. Here a thread waits for a read the device
// holds, others make controls on the same handle at once, and the read then completes.
TEST_F(DevicesTest, EveryAnswerReachesItsOwnWaiterWhileOthersWait) {
  serve();
  for (DWORD flags : {DWORD{0}, plat::FILE_FLAG_OVERLAPPED}) {
    SCOPED_TRACE(flags);
    HANDLE device = open("TAVRIX", flags);
    ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
    auto read_result = std::async(std::launch::async, [&] {
      std::uint8_t data[4] = {};
      DWORD got = 0;
      plat::OVERLAPPED record{};
      BOOL ok = plat::ReadFile(device, data, 4, &got, flags ? &record : nullptr);
      if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING) ok = plat::GetOverlappedResult(device, &record, &got, TRUE);
      return ok && got == 4 ? static_cast<int>(data[0]) : -1;
    });
    sim::Reply held_read = bench_.take(bench_.reads);
    ASSERT_TRUE(held_read.live());
    auto control = [&](std::uint8_t seed) {
      for (int round = 0; round < 200; ++round) {
        std::uint8_t in[3] = {seed, static_cast<std::uint8_t>(round), 0}, out[3] = {};
        DWORD returned = 0;
        plat::OVERLAPPED record{};
        BOOL ok = plat::DeviceIoControl(device, kEcho, in, 3, out, 3, &returned, flags ? &record : nullptr);
        if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING) ok = plat::GetOverlappedResult(device, &record, &returned, TRUE);
        if (!ok || returned != 3 || out[2] != seed || out[1] != static_cast<std::uint8_t>(round)) return false;
      }
      return true;
    };
    std::vector<std::future<bool>> controls;
    for (std::uint8_t seed = 1; seed <= 3; ++seed) controls.push_back(std::async(std::launch::async, control, seed));
    for (auto& c : controls) {
      ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(c.get());
    }
    EXPECT_EQ(read_result.wait_for(0s), std::future_status::timeout);  // still held by the device
    std::uint8_t record[4] = {42, 0, 0, 0};
    ASSERT_TRUE(held_read.send(0, record));
    ASSERT_EQ(read_result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read_result.get(), 42);
    plat::CloseHandle(device);
  }
}

// An overlapped operation that nobody waits for in GetOverlappedResult (its event is waited on
// instead) is completed by the handle's own reader, also after other threads have taken answers
// for themselves in the meantime.
TEST_F(DevicesTest, AnOperationWaitedOnByItsEventOnlyStillCompletes) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  plat::OVERLAPPED record{};
  record.hEvent = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t data[4] = {};
  ASSERT_FALSE(plat::ReadFile(device, data, 4, nullptr, &record));
  ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  sim::Reply held_read = bench_.take(bench_.reads);
  std::uint8_t in[1] = {5}, out[1] = {};
  DWORD returned = 0;
  ASSERT_TRUE(plat::DeviceIoControl(device, kEcho, in, 1, out, 1, &returned, nullptr));
  EXPECT_EQ(out[0], 5);
  std::uint8_t answer[4] = {9, 8, 7, 6};
  ASSERT_TRUE(held_read.send(0, answer));
  ASSERT_EQ(plat::WaitForSingleObject(record.hEvent, 10000), plat::WAIT_OBJECT_0);
  DWORD got = 0;
  EXPECT_TRUE(plat::GetOverlappedResult(device, &record, &got, FALSE));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(data[3], 6);
  plat::CloseHandle(record.hEvent);
  plat::CloseHandle(device);
}

namespace {
DWORD control_held(void* device) {
  DWORD returned = 0;
  plat::DeviceIoControl(static_cast<HANDLE>(device), kHold, nullptr, 0, nullptr, 0, &returned, nullptr);
  return 1;
}
}  // namespace

// A thread ended while it waits (and watches the socket) leaves the others waiting as before:
// another thread's answer, and the later ones, still reach it.
TEST_F(DevicesTest, AThreadEndedWhileWaitingLeavesTheOthersTheirAnswers) {
  serve();
  HANDLE device = open("TAVRIX");
  auto read_result = std::async(std::launch::async, [&] {
    std::uint8_t data[4] = {};
    DWORD got = 0;
    return plat::ReadFile(device, data, 4, &got, nullptr) && got == 4 ? static_cast<int>(data[0]) : -1;
  });
  sim::Reply held_read = bench_.take(bench_.reads);
  HANDLE thread = plat::CreateThread(nullptr, 0, control_held, device, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  sim::Reply held_control = bench_.take(bench_.held);
  ASSERT_TRUE(held_control.live());
  ASSERT_TRUE(plat::TerminateThread(thread, 7));
  ASSERT_EQ(plat::WaitForSingleObject(thread, 5000), plat::WAIT_OBJECT_0);
  plat::CloseHandle(thread);
  std::uint8_t in[1] = {3}, out[1] = {};
  DWORD returned = 0;
  ASSERT_TRUE(plat::DeviceIoControl(device, kEcho, in, 1, out, 1, &returned, nullptr));
  EXPECT_EQ(out[0], 3);
  std::uint8_t answer[4] = {11, 0, 0, 0};
  ASSERT_TRUE(held_read.send(0, answer));
  ASSERT_EQ(read_result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read_result.get(), 11);
  plat::CloseHandle(device);
}

namespace {
// Whether thread `tid` of this process is blocked in sendmsg.
bool sending_blocked(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return call >> number && number == SYS_sendmsg;
}
}  // namespace

// A request the server takes no more of (it has stopped reading and its queue is full) waits to
// be sent without the turn to read: another thread's answer still reaches it meanwhile (else the
// server, blocked in turn on answers nobody reads, and the handle would wait on each other), and
// every request is answered once the server reads again.
TEST_F(DevicesTest, ARequestThatCannotBeSentHoldsUpNoOtherAnswer) {
  serve();
  HANDLE device = open("TAVRIX", plat::FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, plat::INVALID_HANDLE_VALUE);
  auto read_result = std::async(std::launch::async, [&] {
    std::uint8_t data[4] = {};
    DWORD got = 0;
    return plat::ReadFile(device, data, 4, &got, nullptr) && got == 4 ? static_cast<int>(data[0]) : -1;
  });
  sim::Reply held_read = bench_.take(bench_.reads);
  ASSERT_TRUE(held_read.live());
  // Far more than the server's socket queues, so that a send blocks.
  constexpr int kRequests = 400;
  std::vector<plat::OVERLAPPED> records(kRequests);
  std::vector<std::uint8_t> in(kRequests), out(kRequests);
  std::atomic<pid_t> sender{0};
  auto sending = std::async(std::launch::async, [&] {
    sender = static_cast<pid_t>(::syscall(SYS_gettid));
    for (int i = 0; i < kRequests; ++i) {
      in[i] = static_cast<std::uint8_t>(i);
      BOOL ok = plat::DeviceIoControl(device, i == 0 ? kStall : kEcho, &in[i], 1, &out[i], 1, nullptr, &records[i]);
      if (ok || plat::GetLastError() != plat::ERROR_IO_PENDING) return false;
    }
    return true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(sender && sending_blocked(sender)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sending_blocked(sender)) << "the requests never filled the server's queue";
  std::uint8_t answer[4] = {77, 0, 0, 0};
  ASSERT_TRUE(held_read.send(0, answer));
  EXPECT_EQ(read_result.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(bench_.mutex);
    bench_.stalled = false;
    bench_.changed.notify_all();
  }
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(read_result.get(), 77);
  for (int i = 0; i < kRequests; ++i) {
    DWORD got = 0;
    ASSERT_TRUE(plat::GetOverlappedResult(device, &records[i], &got, TRUE)) << i;
    if (i > 0) {
      EXPECT_EQ(out[i], in[i]) << i;
    }
  }
  plat::CloseHandle(device);
}
