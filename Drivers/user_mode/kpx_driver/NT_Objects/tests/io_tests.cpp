// Reads, writes and device controls through the file wrapper and overlapped records, on named
// pipes and a device of a temporary machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NT_Objects.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "sim/device_server.h"
#include "test_machine.h"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\NTOBJ_IO";

// A message-mode server instance with one connected client wrapped in NT_FILE.
class PipeIo : public TestMachine {
 protected:
  // The server instance must exist before the client can open the name. The client is thus already
  // there when ConnectNamedPipe runs, and ERROR_PIPE_CONNECTED counts as success.
  void Connect(DWORD client_flags) {
    server_ = plat::CreateNamedPipe(kPipe, plat::PIPE_ACCESS_DUPLEX, plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE,
                                    1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server_, plat::INVALID_HANDLE_VALUE);
    client_.Open(kPipe, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, client_flags,
                 nullptr);
    BOOL connected = plat::ConnectNamedPipe(server_, nullptr);
    ASSERT_TRUE(connected || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED);
    // A client end starts in byte mode whatever the server's mode is. Without this switch, reads
    // would not respect message boundaries.
    DWORD mode = plat::PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(plat::SetNamedPipeHandleState(client_.GetHandle(), &mode, nullptr, nullptr));
  }
  void TearDown() override {
    client_.Close();
    // The handle is null when Connect was never called and INVALID_HANDLE_VALUE when creating the
    // pipe failed. Neither may be closed.
    if (server_ && server_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(server_);
    TestMachine::TearDown();
  }
  void ServerSends(const std::string& message) {
    DWORD written = 0;
    ASSERT_TRUE(plat::WriteFile(server_, message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
  }

  HANDLE server_ = nullptr;
  NT_FILE client_;
};

// The message has ten bytes and the buffer four. The first read reports 4 and does not throw
// although more data remains; the other six bytes stay in the pipe for the next read.
TEST_F(PipeIo, AReadThatFillsTheBufferOfALongerMessageReturnsItsBytes) {
  Connect(0);
  ServerSends("0123456789");
  char buffer[4];
  DWORD read = 0;
  client_.Read(buffer, sizeof buffer, &read, nullptr, 0);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  char rest[16] = {};
  client_.Read(rest, sizeof rest, &read, nullptr, 0);
  EXPECT_EQ(std::string(rest, read), "456789");
}

TEST_F(PipeIo, AnOverlappedReadCompletesWithinItsWait) {
  Connect(plat::FILE_FLAG_OVERLAPPED);
  NT_OVLAP record("KPX_OVERLAPPED");
  // The message is sent before the read starts, so the two-second wait is only an upper bound.
  ServerSends("ready");
  char buffer[16] = {};
  DWORD read = 0;
  client_.Read(buffer, sizeof buffer, &read, &record, 2000);
  EXPECT_EQ(std::string(buffer, read), "ready");
}

TEST_F(PipeIo, ATimedOutReadIsTakenBackBeforeTheRecordIsUsedAgain) {
  Connect(plat::FILE_FLAG_OVERLAPPED);
  NT_OVLAP record("KPX_OVERLAPPED");
  char first[16];
  // The filling makes a stray write into this buffer visible at the end of the test. The count
  // likewise starts at 99, so that the 0 found later must have been stored by Read.
  std::memset(first, '-', sizeof first);
  DWORD read = 99;
  try {
    // Nothing has been sent, so the 30 milliseconds run out. The exception carries the pending
    // code, which is how a caller tells a timeout from a transfer that failed.
    client_.Read(first, sizeof first, &read, &record, 30);
    FAIL() << "the read did not time out";
  } catch (const NT_WIN32Exception& e) {
    EXPECT_STREQ(e.FileName(), "NT_FILE");
    EXPECT_EQ(e.Code(), plat::ERROR_IO_PENDING);
  }
  EXPECT_NE(static_cast<DWORD>(record.Internal), plat::ERROR_IO_PENDING);  // nothing goes on
  EXPECT_EQ(read, 0u);

  // A message that comes later goes to the next read, never into the abandoned buffer.
  ServerSends("late");
  char second[16] = {};
  client_.Read(second, sizeof second, &read, &record, 2000);
  EXPECT_EQ(std::string(second, read), "late");
  EXPECT_EQ(std::string(first, sizeof first), std::string(sizeof first, '-'));
}

TEST_F(PipeIo, AWriteGoesOutAsOneMessage) {
  Connect(0);
  DWORD written = 0;
  client_.Write("board", 5, &written, nullptr, 0);
  EXPECT_EQ(written, 5u);
  char buffer[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(plat::ReadFile(server_, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "board");
}

// Were the name given to the kernel event, both records would share one event and a completion on
// one would wake a waiter on the other.
TEST_F(PipeIo, RecordsOfOneNameHaveEventsOfTheirOwn) {
  NT_OVLAP one("KPX_OVERLAPPED");
  NT_OVLAP two("KPX_OVERLAPPED");
  ASSERT_NE(one.hEvent, two.hEvent);
  ASSERT_TRUE(plat::SetEvent(one.hEvent));
  EXPECT_EQ(two.Wait(0), 0);
  EXPECT_EQ(one.Wait(0), 1);
  EXPECT_EQ(one.Wait(0), 0);  // the wait reset it
}

TEST_F(PipeIo, FailedOpensAndTransfersThrowTheirErrors) {
  NT_FILE file;
  try {
    file.Open("\\\\.\\pipe\\NOBODY", plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    FAIL();
  } catch (const NT_WIN32Exception& e) {
    EXPECT_STREQ(e.FileName(), "NT_FILE");
    EXPECT_EQ(e.Code(), plat::ERROR_FILE_NOT_FOUND);
  }
  // A failed open leaves the wrapper with a null handle and not with INVALID_HANDLE_VALUE. The
  // read after it throws as well.
  EXPECT_EQ(file.GetHandle(), nullptr);
  char buffer[4];
  DWORD read = 0;
  EXPECT_THROW(file.Read(buffer, sizeof buffer, &read, nullptr, 0), NT_WIN32Exception);
}

}  // namespace

namespace {

// A device whose controls and reads are held until the test lets them go.
struct Held {
  // Guards the replies, which the device session adds while the test polls for them and removes
  // them.
  std::mutex mutex;
  std::vector<sim::Reply> replies;
  void add(sim::Reply reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  }
};

// Keeping the reply without sending it leaves the request pending. The session does not own the
// Held it points to, which must therefore outlive it.
struct HeldDevice : sim::DeviceSession {
  explicit HeldDevice(Held* held) : held_(held) {}
  void read(std::uint32_t, sim::Reply reply) override { held_->add(std::move(reply)); }
  void control(std::uint32_t, std::span<const std::uint8_t>, std::uint32_t, sim::Reply reply) override {
    held_->add(std::move(reply));
  }
  Held* held_;
};

class DeviceIo : public TestMachine {
 protected:
  void SetUp() override {
    TestMachine::SetUp();
    // The device has to be served before it can be opened. Sessions share the fixture's held_, so
    // Answer() finds their requests in one place.
    server_ = std::make_unique<sim::DeviceServer>(root(), "NTOBJDEV", [this](DWORD, DWORD&) {
      return std::make_unique<HeldDevice>(&held_);
    });
    device_.Open("\\\\.\\NTOBJDEV", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING,
                 plat::FILE_FLAG_OVERLAPPED, nullptr);
  }
  void TearDown() override {
    // The client closes first, then the server goes, and the machine's directory is removed last,
    // when neither uses it any more.
    device_.Close();
    server_.reset();
    TestMachine::TearDown();
  }
  // Answers the held requests with four bytes each, once there are any (bounded); how many.
  int Answer() {
    const std::uint8_t data[4] = {'L', 'A', 'T', 'E'};
    // Polls for about two seconds at most, and returns 0 when no request has arrived by then.
    for (int i = 0; i < 1000; ++i) {
      {
        // The lock lasts only for this inner block. If it were held during the sleep, add() could
        // not store the request that is being waited for.
        std::lock_guard lock(held_.mutex);
        if (!held_.replies.empty()) {
          for (auto& reply : held_.replies) reply.send(0, data);
          int answered = static_cast<int>(held_.replies.size());
          held_.replies.clear();
          return answered;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  // A second read on the same record gets the answer that follows the late one on the same
  // connection: once it is there, the late answer has been dealt with.
  std::string ReadAgain(NT_OVLAP& record) {
    // The read blocks until it is answered, so the answer has to come from another thread. The
    // read's wait of five seconds is longer than the polling in Answer().
    std::thread answer([this] { Answer(); });
    char buffer[4] = {};
    DWORD read = 0;
    device_.Read(buffer, sizeof buffer, &read, &record, 5000);
    answer.join();
    return std::string(buffer, read);
  }

  Held held_;
  std::unique_ptr<sim::DeviceServer> server_;
  NT_FILE device_;
};

// IoControl takes no wait time: a request that stays pending is cancelled and reported by an
// exception. The device still holds its reply, so Answer() finds exactly one and sends it to a
// request that nobody waits for. The dashes in the output show that these late bytes were not
// copied into the caller's buffer.
TEST_F(DeviceIo, APendingDeviceControlIsTakenBackBeforeItThrows) {
  NT_OVLAP record;
  char output[4] = {'-', '-', '-', '-'};
  DWORD returned = 0;
  EXPECT_THROW(device_.IoControl(0x22E004, nullptr, 0, output, sizeof output, &returned, &record), NT_WIN32Exception);
  EXPECT_EQ(static_cast<DWORD>(record.Internal), plat::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(Answer(), 1);
  EXPECT_EQ(ReadAgain(record), "LATE");
  EXPECT_EQ(std::string(output, 4), "----");
}

// The same check for a read, which is given up after 30 milliseconds. The record must be finished
// when the exception arrives, because the caller then reuses it, and its buffer may already be out
// of scope.
TEST_F(DeviceIo, ATimedOutDeviceReadLeavesNothingBehind) {
  NT_OVLAP record;
  char buffer[4] = {'-', '-', '-', '-'};
  DWORD read = 0;
  EXPECT_THROW(device_.Read(buffer, sizeof buffer, &read, &record, 30), NT_WIN32Exception);
  EXPECT_NE(static_cast<DWORD>(record.Internal), plat::ERROR_IO_PENDING);
  EXPECT_EQ(Answer(), 1);
  EXPECT_EQ(ReadAgain(record), "LATE");
  EXPECT_EQ(std::string(buffer, 4), "----");
}

}  // namespace
