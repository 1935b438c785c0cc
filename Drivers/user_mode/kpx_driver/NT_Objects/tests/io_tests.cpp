// Reads and writes through the file wrapper and overlapped records, on named pipes of a
// temporary machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NT_Objects.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "test_machine.h"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\NTOBJ_IO";

// A message-mode server instance with one connected client wrapped in NT_FILE.
class PipeIo : public TestMachine {
 protected:
  void Connect(DWORD client_flags) {
    server_ = plat::CreateNamedPipe(kPipe, plat::PIPE_ACCESS_DUPLEX, plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE,
                                    1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server_, plat::INVALID_HANDLE_VALUE);
    client_.Open(kPipe, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, client_flags,
                 nullptr);
    BOOL connected = plat::ConnectNamedPipe(server_, nullptr);
    ASSERT_TRUE(connected || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED);
    DWORD mode = plat::PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(plat::SetNamedPipeHandleState(client_.GetHandle(), &mode, nullptr, nullptr));
  }
  void TearDown() override {
    client_.Close();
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
  std::memset(first, '-', sizeof first);
  DWORD read = 99;
  try {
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
  EXPECT_EQ(file.GetHandle(), nullptr);
  char buffer[4];
  DWORD read = 0;
  EXPECT_THROW(file.Read(buffer, sizeof buffer, &read, nullptr, 0), NT_WIN32Exception);
}

}  // namespace
