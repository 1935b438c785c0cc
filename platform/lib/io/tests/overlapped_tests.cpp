// Overlapped records with real events: reset when an operation starts, set when it completes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

// Each test gets its own auto-reset event that is already signalled. A read that did not reset the
// event at its start would leave that old signal in place, and the tests would see it as a
// completion that never happened.
class Overlapped : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = CreateEvent(nullptr, FALSE, TRUE, nullptr);  // auto-reset, signalled beforehand
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override { CloseHandle(event_); }
  testkit::TempNet dir_{"LOCAL1"};
  HANDLE event_ = nullptr;
};

// One file read and two pipe reads all finish inside ReadFile. The checks are that such a read
// still resets and sets the event, and that its outcome can be fetched from the record afterwards.
TEST_F(Overlapped, EventFollowsEachOperationAndTheResultStaysReadable) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file is closed before CreateFile opens it.
  std::ofstream(dir_.net() / "f") << "abcdef";
  HANDLE file = CreateFile((dir_.net() / "f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE server = CreateNamedPipe(R"(\\.\pipe\ovl)", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                  1, 8000, 8000, 0, nullptr);
  HANDLE client = CreateFile(R"(\\.\pipe\ovl)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // The whole message is queued before the loop, so neither server read has to wait.
  ASSERT_TRUE(WriteFile(client, "0123456789", 10, &n, nullptr));
  // The order of the rows matters. The second row takes "0123" of the ten bytes and reports more
  // data; the third asks for 16 and gets the remaining "456789", hence 6.
  struct Case {
    HANDLE handle;
    DWORD size;
    BOOL ok;
    DWORD error;
    DWORD bytes;
  } cases[] = {
      {file, 4, TRUE, 0, 4},
      {server, 4, FALSE, ERROR_MORE_DATA, 4},  // a long message: the rest stays for the next read
      {server, 16, TRUE, 0, 6},
  };
  for (const auto& c : cases) {
    OVERLAPPED record{};
    record.hEvent = event_;
    char buf[16];
    EXPECT_EQ(ReadFile(c.handle, buf, c.size, &n, &record), c.ok);
    // The last error is compared just for a failed read, since a successful call need not set it.
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Completed inside the call: the event is set once (the earlier signal was reset at start).
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
    // The first wait consumed the auto-reset signal, so this one must time out.
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    DWORD transferred = 0;
    // The event is unsignalled by now, so although the last argument allows waiting, the answer
    // has to come from the finished record. The partial read gives FALSE here again, yet still
    // reports its 4 bytes.
    EXPECT_EQ(GetOverlappedResult(c.handle, &record, &transferred, TRUE), c.ok);  // at once
    EXPECT_EQ(transferred, c.bytes);
    ASSERT_TRUE(SetEvent(event_));  // signalled again before the next operation
  }
  for (HANDLE h : {file, client, server}) CloseHandle(h);
}

// Here the read starts on an empty pipe, so completion comes later, through the event or through
// the wait inside GetOverlappedResult.
TEST_F(Overlapped, APendingPipeReadSignalsItsEventWhenAMessageComes) {
  HANDLE server = CreateNamedPipe(R"(\\.\pipe\modem)", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                  1, 8000, 8000, 0, nullptr);
  // FILE_FLAG_OVERLAPPED lets a read on the empty pipe return as pending instead of blocking the
  // test's only thread, which still has to write the message.
  HANDLE client = CreateFile(R"(\\.\pipe\modem)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The record and the buffer belong to the pending read until it completes, so both are reused
  // below only after its result has been fetched.
  OVERLAPPED record{};
  record.hEvent = event_;
  char buf[32];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &n, &record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event_, 30), WAIT_TIMEOUT);  // reset at the start, nothing yet
  ASSERT_TRUE(WriteFile(server, "connected", 9, &n, nullptr));
  // The limit of five seconds turns a lost signal into a failed test instead of a hang.
  ASSERT_EQ(WaitForSingleObject(event_, 5000), WAIT_OBJECT_0);
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(client, &record, &transferred, TRUE));  // the event is consumed: at once
  EXPECT_EQ(std::string(buf, transferred), "connected");

  // Waiting inside GetOverlappedResult works too.
  EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &n, &record));
  ASSERT_TRUE(WriteFile(server, "again", 5, &n, nullptr));
  EXPECT_TRUE(GetOverlappedResult(client, &record, &transferred, TRUE));
  EXPECT_EQ(std::string(buf, transferred), "again");
  CloseHandle(client);
  CloseHandle(server);
}

// With hEvent left null there is no event to wait on, so GetOverlappedResult has to learn of the
// completion in another way.
TEST_F(Overlapped, AWaitForARecordWithoutAnEventEndsWithTheOperation) {
  HANDLE server = CreateNamedPipe(R"(\\.\pipe\noevent)", PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 8000, 8000, 0, nullptr);
  HANDLE client = CreateFile(R"(\\.\pipe\noevent)", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  OVERLAPPED record{};
  char buf[32];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &n, &record));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The delay makes it likely that the main thread is already waiting when the message arrives, so
  // the blocking path is the one exercised.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DWORD put = 0;
    WriteFile(server, "late", 4, &put, nullptr);
  });
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(client, &record, &transferred, TRUE));
  EXPECT_EQ(std::string(buf, transferred), "late");
  // The thread uses the server handle and locals by reference, so it must end before the handles
  // are closed.
  writer.join();
  CloseHandle(client);
  CloseHandle(server);
}

}  // namespace
