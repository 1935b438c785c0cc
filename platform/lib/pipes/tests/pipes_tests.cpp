/*
 * Exercises named pipes, which run over Unix sockets, from creation to access control and
 * descriptor shortage. Most tests make a server instance, open a client on it, pass text between
 * them and compare Win32 status codes. Calls that should block run on another thread: the test
 * checks that they are still waiting, then does what ends the wait. Where separate processes
 * matter, a helper process reports through its printed lines and exit status. One rule shapes many
 * tests: an instance that has had a client takes no other until it is disconnected and connected
 * again.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/handshake.h"
#include "../src/unix_socket.h"
#include "pipe_test_support.h"
#include "plat/clock.h"
#include "plat/machine.h"
#include "plat/pipes.h"
#include "plat/unix_address.h"

using namespace plat;
using pipetest::read_message;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr const char* kName = R"(\\.\pipe\VLT_ZRV)";

// Makes one blocking, duplex instance. The default time-out is passed as 0, which a caller using
// NMPWAIT_USE_DEFAULT_WAIT experiences as 50 ms. On failure the result is INVALID_HANDLE_VALUE and
// the reason is in GetLastError.
HANDLE make_server(const char* name = kName, DWORD max = PIPE_UNLIMITED_INSTANCES,
                   DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, SECURITY_ATTRIBUTES* sa = nullptr) {
  return CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, mode | PIPE_WAIT, max, 8000, 8000, 0, sa);
}

// The handle reads as a byte stream even on a message pipe, until SetNamedPipeHandleState switches
// it to message mode.
HANDLE open_client(const char* name = kName) {
  return CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_WRITE_THROUGH, nullptr);
}

// Returns 0 if the name could be opened. A successful probe uses up an instance: its client has
// come and gone, so it admits nobody else until the server disconnects and connects again.
DWORD open_error(const char* name) {
  HANDLE h = open_client(name);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

// The ASSERT macros return from this helper only, so after a failed write the test is marked as
// failed but the caller carries on.
void write_text(HANDLE h, const std::string& text) {
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr)) << GetLastError();
  ASSERT_EQ(put, text.size());
}

// A connected server instance and client end.
struct Pair {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  // The server has to come first, since opening a name without an instance fails. Nothing is
  // checked here, so a test that depends on the handles asserts on them itself.
  explicit Pair(DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) {
    server = make_server(kName, PIPE_UNLIMITED_INSTANCES, mode);
    client = open_client();
  }
  // Closes both ends, so a test that closes one early must reset its member, or the same handle
  // would be closed twice.
  ~Pair() {
    CloseHandle(client);
    CloseHandle(server);
  }
};

// gtest builds a new fixture for each test, so each one gets its own temporary net and the same
// pipe name can be used again.
class Pipes : public pipetest::TempNet {};

// A machine root so deep that its pipe sockets' paths are longer than a socket address holds.
TEST(PipesOnADeepRoot, ServerAndClientMeetAndTalk) {
  plat::testkit::TempNet net("LOCAL1", {}, {.deep = true});
  // Checks the premise: if the path fitted into sun_path, the rest would pass without touching the
  // long-path case.
  ASSERT_GT((net.root() / "pipe" / "VLT_ZRV").native().size(), sizeof(sockaddr_un::sun_path));
  Pair p;
  ASSERT_NE(p.server, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(p.client, INVALID_HANDLE_VALUE) << GetLastError();
  write_text(p.client, "deep");
  std::string got;
  EXPECT_EQ(read_message(p.server, got), 0u);
  EXPECT_EQ(got, "deep");
}

TEST_F(Pipes, MessageReadsGiveOneMessageAndKeepTheRestAfter234) {
  // For 2500 bytes read through a 1000-byte buffer, the reads give 1000, 1000 and 500 bytes. The
  // first two report 234 (ERROR_MORE_DATA) because part of the message is left, and the last
  // reports 0.
  struct Case {
    DWORD message, buffer;
    std::vector<std::pair<DWORD, DWORD>> reads;  // (status, bytes) of each read
  } cases[] = {
      {20, 1000, {{0, 20}}},
      {1000, 1000, {{0, 1000}}},
      {2500, 1000, {{234, 1000}, {234, 1000}, {0, 500}}},
      {10, 4, {{234, 4}, {234, 4}, {0, 2}}},
      {0, 16, {{0, 0}}},
      {3, 0, {{234, 0}, {0, 3}}},  // the second read uses a real buffer, see below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.message << " bytes into " << c.buffer);
    Pair p;
    std::string sent(c.message, '\0');
    // The letters A to W repeat every 23 bytes. 1000 is not a multiple of 23, so a chunk delivered
    // twice or out of place does not match.
    for (DWORD i = 0; i < c.message; ++i) sent[i] = static_cast<char>('A' + i % 23);
    write_text(p.client, sent);
    // A second message waits behind the first, so a read that ran past the boundary would show up
    // in both comparisons below.
    write_text(p.client, "next");
    std::string got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      // A zero-byte read takes nothing from the 3-byte message and reports 234. Repeating it would
      // make no progress, so the second read gets 16 bytes of room.
      DWORD size = (c.buffer == 0 && i > 0) ? 16 : c.buffer;
      std::string chunk;
      EXPECT_EQ(read_message(p.server, chunk, size), c.reads[i].first);
      EXPECT_EQ(chunk.size(), c.reads[i].second);
      got += chunk;
    }
    EXPECT_EQ(got, sent);
    std::string next;
    EXPECT_EQ(read_message(p.server, next), 0u);
    EXPECT_EQ(next, "next");
  }
}

TEST_F(Pipes, ClientReadsAStreamWhileItsWritesStayMessages) {
  Pair p;
  for (const char* m : {"abc", "", "defg"}) write_text(p.server, m);
  std::string stream;
  // 7 is the length of "abc" plus "defg". The loop counts bytes and not reads, because a stream
  // read may return fewer bytes than the buffer holds.
  while (stream.size() < 7) {
    char buf[2];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(p.client, buf, sizeof buf, &got, nullptr)) << GetLastError();
    ASSERT_GT(got, 0u);  // an empty message gives nothing to a byte stream
    stream.append(buf, got);
  }
  EXPECT_EQ(stream, "abcdefg");

  // The client's byte mode governs only its reads. Each of its writes, the empty one included,
  // still reaches the server as one message.
  for (const char* m : {"hello", "", "world!"}) write_text(p.client, m);
  for (const char* m : {"hello", "", "world!"}) {
    std::string got;
    EXPECT_EQ(read_message(p.server, got), 0u);
    EXPECT_EQ(got, m);
  }
}

TEST_F(Pipes, ClientInMessageModeAndPeek) {
  Pair p;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(p.client, &mode, nullptr, nullptr));
  write_text(p.server, "hello");
  char view[3];
  DWORD read = 0, available = 0, left = 0;
  // The peek copies 3 of the 5 bytes and removes none, so 5 are available and 5 - 3 = 2 are left
  // of this message.
  ASSERT_TRUE(PeekNamedPipe(p.client, view, sizeof view, &read, &available, &left));
  EXPECT_EQ(std::string(view, read), "hel");
  EXPECT_EQ(available, 5u);
  EXPECT_EQ(left, 2u);
  std::string got;
  // Starting again at "h" shows that the peek consumed nothing. Four bytes fit, and the "o" stays
  // for the next read.
  EXPECT_EQ(read_message(p.client, got, 4), ERROR_MORE_DATA);
  EXPECT_EQ(got, "hell");
  EXPECT_EQ(read_message(p.client, got, 4), 0u);
  EXPECT_EQ(got, "o");
}

// The bytes waiting are the messages' own bytes, however many messages wait, also once a read
// has taken part of the first one.
TEST_F(Pipes, PeekCountsTheBytesOfEveryWaitingMessage) {
  Pair p;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(p.client, &mode, nullptr, nullptr));
  for (const char* m : {"hello", "", "world!"}) write_text(p.server, m);
  char view[8];
  DWORD read = 0, available = 0, left = 0;
  // 5 + 0 + 6 = 11 bytes wait. The view has room for 8, but in message mode the peek stops at the
  // end of the first message, so it holds "hello" and nothing of that message is left.
  ASSERT_TRUE(PeekNamedPipe(p.client, view, sizeof view, &read, &available, &left));
  EXPECT_EQ(std::string(view, read), "hello");
  EXPECT_EQ(available, 11u);
  EXPECT_EQ(left, 0u);
  std::string got;
  // Taking "he" leaves 3 bytes of the first message, so 3 + 0 + 6 = 9 are available.
  EXPECT_EQ(read_message(p.client, got, 2), ERROR_MORE_DATA);
  ASSERT_TRUE(PeekNamedPipe(p.client, view, sizeof view, &read, &available, &left));
  EXPECT_EQ(std::string(view, read), "llo");
  EXPECT_EQ(available, 9u);
  EXPECT_EQ(left, 0u);
}

TEST_F(Pipes, MessageModeOnAByteTypePipeIsRefused) {
  HANDLE server = make_server(R"(\\.\pipe\bytes)", 1, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = open_client(R"(\\.\pipe\bytes)");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  // A byte-type pipe keeps no message boundaries, so there is nothing a message read mode could go
  // by.
  EXPECT_FALSE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The same mismatch is refused at creation, so there is no handle to close.
  EXPECT_EQ(make_server(R"(\\.\pipe\x)", 1, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(client);
  CloseHandle(server);
}

// A close lets the other end read what was queued before it reports ERROR_BROKEN_PIPE. A
// disconnect discards unread data, so the client's very first read already fails.
TEST_F(Pipes, EndingAConnection) {
  enum Action { server_closes, server_disconnects, client_closes };
  struct Case {
    Action action;
    DWORD first_read;  // on the surviving end, with one message queued for it
    DWORD later;       // its next read and write
  } cases[] = {
      {server_closes, 0, ERROR_BROKEN_PIPE},
      {server_disconnects, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED},
      {client_closes, 0, ERROR_BROKEN_PIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    HANDLE server = make_server();
    HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    HANDLE survivor = c.action == client_closes ? server : client;
    // The end that is about to go writes, so the message is queued for the one that stays.
    write_text(c.action == client_closes ? client : server, "queued");
    if (c.action == server_closes) CloseHandle(server);
    if (c.action == server_disconnects) {
      ASSERT_TRUE(DisconnectNamedPipe(server));
    }
    if (c.action == client_closes) CloseHandle(client);
    std::string got;
    EXPECT_EQ(read_message(survivor, got), c.first_read);
    if (c.first_read == 0) {
      EXPECT_EQ(got, "queued");
    }
    EXPECT_EQ(read_message(survivor, got), c.later);
    DWORD put = 0;
    EXPECT_FALSE(WriteFile(survivor, "x", 1, &put, nullptr));
    EXPECT_EQ(GetLastError(), c.later);
    // Closes only what the action left open. After server_disconnects that is both handles, since
    // a disconnect does not close the server's.
    if (c.action != server_closes) CloseHandle(server);
    if (c.action != client_closes) CloseHandle(client);
  }
}

TEST_F(Pipes, AWaitingClientLearnsOfTheEnd) {
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "close");
    HANDLE server = make_server();
    HANDLE client = open_client();
    // The read has nothing to return yet and would block the test, so it runs on its own thread.
    auto reading = std::async(std::launch::async, [&] {
      std::string got;
      return read_message(client, got);
    });
    // The pause also gives the thread time to enter the read, so that the end reaches a client
    // that is already waiting.
    EXPECT_EQ(reading.wait_for(milliseconds(30)), std::future_status::timeout);
    // The close follows directly on the disconnect, and the client must still learn of the
    // disconnect and not of a broken pipe.
    if (disconnect) DisconnectNamedPipe(server);
    CloseHandle(server);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reading.get(), disconnect ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE);
    CloseHandle(client);
  }
}

TEST_F(Pipes, ConnectNamedPipe) {
  {  // client came first and stays: 535
    Pair p;
    // FALSE with ERROR_PIPE_CONNECTED is no failure: the client got in before the call and the
    // instance is ready for use. The server loops further down treat it as success.
    EXPECT_FALSE(ConnectNamedPipe(p.server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  }
  {  // client came and went: 232
    HANDLE server = make_server();
    // The client connects and leaves within one statement, so the instance has had its client
    // before ConnectNamedPipe runs.
    CloseHandle(open_client());
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
  }
  {  // nobody yet: blocks until a client comes
    HANDLE server = make_server();
    auto waiting = std::async(std::launch::async, [&] { return ConnectNamedPipe(server, nullptr); });
    EXPECT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
    HANDLE client = open_client();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    CloseHandle(client);
    CloseHandle(server);
  }
}

TEST_F(Pipes, InstanceLimitIsFixedByTheFirstInstance) {
  HANDLE a = make_server(kName, 2);
  // The 5 has no effect. The first instance set the limit to 2, so this one fits and the next is
  // refused.
  HANDLE b = make_server(kName, 5);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(make_server(kName, 5), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Each client takes one of the two instances, which leaves none for the open below.
  HANDLE c1 = open_client(), c2 = open_client();
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_error(kName), ERROR_PIPE_BUSY);

  // A client leaves; its instance is disconnected and takes a client only after ConnectNamedPipe.
  CloseHandle(c1);
  HANDLE served = INVALID_HANDLE_VALUE;
  for (HANDLE s : {a, b}) {
    std::string got;
    // Which instance c1 got is not assumed. The one whose client left answers ERROR_NO_DATA, while
    // the one that still has c2 answers ERROR_PIPE_CONNECTED.
    if (!ConnectNamedPipe(s, nullptr) && GetLastError() == ERROR_NO_DATA) served = s;
  }
  ASSERT_NE(served, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DisconnectNamedPipe(served));
  EXPECT_EQ(open_error(kName), ERROR_PIPE_BUSY);
  auto waiting = std::async(std::launch::async, [&] { return ConnectNamedPipe(served, nullptr); });
  HANDLE c3 = INVALID_HANDLE_VALUE;
  // Returns once the other thread's ConnectNamedPipe has made the instance available. Without this
  // wait the open could come too early and get ERROR_PIPE_BUSY.
  ASSERT_TRUE(WaitNamedPipe(kName, 5000));
  c3 = open_client();
  ASSERT_NE(c3, INVALID_HANDLE_VALUE);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  for (HANDLE h : {c2, c3, a, b}) CloseHandle(h);
  // All instances gone: the name is free for a new first instance with a new limit.
  HANDLE again = make_server(kName, 1);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(Pipes, FlushWaitsUntilTheClientReadOrLeft) {
  for (bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "client reads");
    Pair p;
    write_text(p.server, std::string(3000, 'f'));
    auto flushing = std::async(std::launch::async, [&] { return FlushFileBuffers(p.server); });
    // None of the 3000 bytes has been read, so the flush must still be waiting.
    EXPECT_EQ(flushing.wait_for(milliseconds(50)), std::future_status::timeout);
    if (client_leaves) {
      CloseHandle(p.client);
      p.client = nullptr;
    } else {
      // The client reads a byte stream, so the 3000 bytes may come in several pieces. Each read
      // continues where the last one ended.
      std::string got(3000, '\0');
      DWORD total = 0, n = 0;
      while (total < 3000 && ReadFile(p.client, got.data() + total, 3000 - total, &n, nullptr)) total += n;
      EXPECT_EQ(total, 3000u);
    }
    ASSERT_EQ(flushing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The flush succeeds in both cases: a client that left without reading ends the wait but does
    // not turn it into an error.
    EXPECT_TRUE(flushing.get());
  }
}

// A bounded flush gives up on a client that does not read, and succeeds once it has read.
TEST_F(Pipes, BoundedFlushTimesOutOnAClientThatDoesNotRead) {
  Pair p;
  write_text(p.server, "answer");
  // Taken after the write, so the lower bound of 100 ms measures the flush alone.
  auto began = steady_clock::now();
  EXPECT_FALSE(io::flush_within(p.server, 100));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(steady_clock::now() - began, milliseconds(100));
  EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(5));
  char got[16];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(p.client, got, sizeof got, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "answer");  // nothing was lost by the time-out
  // With the answer read, nothing is left to wait for.
  EXPECT_TRUE(io::flush_within(p.server, 5000));
}

// A gathered write sends each buffer as its own message, all in one go. The reader takes them
// off the socket together with the first, keeps the rest for its next reads, and a flush on the
// other end still waits until the last of them is read.
TEST_F(Pipes, GatheredWritesStayMessagesAndAFlushWaitsForTheirReader) {
  Pair p;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(p.client, &mode, nullptr, nullptr));
  // The empty part in the middle must survive as a message of its own. The byte count is 6 + 0 + 7
  // = 13.
  const WriteBuffer parts[] = {{"header", 6}, {"", 0}, {"payload", 7}};
  DWORD put = 0;
  ASSERT_TRUE(io::write_gather(p.server, parts, 3, &put)) << GetLastError();
  EXPECT_EQ(put, 13u);
  std::string got;
  EXPECT_EQ(read_message(p.client, got), 0u);
  EXPECT_EQ(got, "header");
  auto flushing = std::async(std::launch::async, [&] { return FlushFileBuffers(p.server); });
  EXPECT_EQ(flushing.wait_for(milliseconds(50)), std::future_status::timeout);
  DWORD read = 0, available = 0, left = 0;
  // Without a buffer the peek only fills in the counts. The header is gone, so 0 + 7 = 7 bytes are
  // still waiting.
  ASSERT_TRUE(PeekNamedPipe(p.client, nullptr, 0, &read, &available, &left));
  EXPECT_EQ(available, 7u);
  EXPECT_EQ(read_message(p.client, got), 0u);
  EXPECT_EQ(got, "");
  // Messages that were sent together can still be read in parts: 3 bytes of "payload" now, the
  // other 4 with the next read.
  EXPECT_EQ(read_message(p.client, got, 3), ERROR_MORE_DATA);
  EXPECT_EQ(got, "pay");
  EXPECT_EQ(read_message(p.client, got), 0u);
  EXPECT_EQ(got, "load");
  ASSERT_EQ(flushing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(flushing.get());

  // From the client too, and read in a byte stream as the messages' bytes.
  ASSERT_TRUE(io::write_gather(p.client, parts, 3, &put)) << GetLastError();
  for (const char* m : {"header", "", "payload"}) {
    EXPECT_EQ(read_message(p.server, got), 0u);
    EXPECT_EQ(got, m);
  }
  mode = PIPE_READMODE_BYTE;
  ASSERT_TRUE(SetNamedPipeHandleState(p.client, &mode, nullptr, nullptr));
  ASSERT_TRUE(io::write_gather(p.server, parts, 3, &put)) << GetLastError();
  std::string stream;
  // The stream ends up with 6 + 7 = 13 bytes, as the empty part adds nothing to it.
  while (stream.size() < 13) {
    char buffer[32];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(p.client, buffer, sizeof buffer, &n, nullptr)) << GetLastError();
    stream.append(buffer, n);
  }
  EXPECT_EQ(stream, "headerpayload");
}

TEST_F(Pipes, NamesAreCaseInsensitiveAndReachOtherMachines) {
  // One instance per client: an instance that had a client takes no other until reconnected.
  std::vector<HANDLE> servers;
  // Three of the names below connect and each uses up an instance, so five are more than enough.
  for (int i = 0; i < 5; ++i) servers.push_back(make_server(R"(\\.\pipe\VLT_ZRV)"));
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {R"(\\.\Pipe\VLT_ZRV)", 0},   {R"(\\.\pipe\Vlt_Zrv)", 0}, {R"(\\local1\PIPE\vlt_zrv)", 0},
      {R"(\\.\pipe\OTHER)", ERROR_FILE_NOT_FOUND}, {R"(\\NOSUCH\pipe\VLT_ZRV)", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.name), c.error) << c.name;

  // A server of machine SRV1 (same host, its own root) is reached by that machine's name only.
  ::setenv("ZARVEL_MACHINE", "SRV1", 1);
  machine::create_layout(net_ / "SRV1");
  // Created while ZARVEL_MACHINE says SRV1, so the pipe belongs to that machine. The variable is
  // set back before the opens below, which act as LOCAL1.
  HANDLE remote = make_server(R"(\\.\pipe\QorZarv)");
  ::setenv("ZARVEL_MACHINE", "LOCAL1", 1);
  // Checked only after the variable is restored, so that a failed assertion cannot leave later
  // tests running as SRV1.
  ASSERT_NE(remote, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_error(R"(\\srv1\pipe\QORZARV)"), 0u);
  EXPECT_EQ(open_error(R"(\\.\pipe\QorZarv)"), ERROR_FILE_NOT_FOUND);
  // A pipe can be opened on another machine but created only on the own one, so a server name with
  // a foreign machine is invalid.
  EXPECT_EQ(make_server(R"(\\SRV1\pipe\Elsewhere)"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  CloseHandle(remote);
  for (HANDLE h : servers) CloseHandle(h);
}

// Answers one request per connection on `server` with `reply`, until the instance is closed.
void answer_once(HANDLE server, std::string reply) {
  // A client that arrived before this call shows up as ERROR_PIPE_CONNECTED and is served like any
  // other.
  if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
  std::string request;
  if (read_message(server, request) != 0) return;
  DWORD put = 0;
  WriteFile(server, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr);
  // A disconnect discards what the client has not read yet, so the flush must come first or the
  // reply could be lost.
  FlushFileBuffers(server);
  DisconnectNamedPipe(server);
}

TEST_F(Pipes, CallNamedPipe) {
  // The 300-byte reply does not fit into 208 bytes: the caller gets ERROR_MORE_DATA together with
  // the first 208. An empty reply counts as success with 0 bytes.
  struct Case {
    std::string reply;
    DWORD out_size;
    DWORD error;
    std::string got;
  } cases[] = {
      {"driver types", 208, 0, "driver types"},
      {std::string(300, 'r'), 208, ERROR_MORE_DATA, std::string(208, 'r')},
      {"", 208, 0, ""},
  };
  for (const auto& c : cases) {
    HANDLE server = make_server(kName, 1);
    // The caller may connect before or after this thread reaches ConnectNamedPipe, since
    // answer_once accepts both.
    std::thread responder(answer_once, server, c.reply);
    std::string out(c.out_size, '\0');
    DWORD read = 0;
    // Connects, writes the 7 bytes of "request", reads one reply and closes, all in one call. The
    // rest of a reply that was cut off therefore cannot be fetched afterwards.
    BOOL ok = CallNamedPipe(kName, "request", 7, out.data(), c.out_size, &read, 10000);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
    EXPECT_EQ(out.substr(0, read), c.got);
    responder.join();
    CloseHandle(server);
  }
}

TEST_F(Pipes, CallNamedPipeWaitsForAFreeInstanceOnlyWhenThePipeExists) {
  char out[16];
  DWORD read = 0;
  // The allowed second is far below the 10 s time-out, so this passes only if a missing pipe is
  // reported without waiting for it to appear.
  auto start = steady_clock::now();
  EXPECT_FALSE(CallNamedPipe(kName, "x", 1, out, sizeof out, &read, 10000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));

  HANDLE server = make_server(kName, 1);
  // Holds the only instance, so the name exists but has nothing free. That is the case in which
  // the calls below have to wait.
  HANDLE busy = open_client();
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  clock::set_scale(100);  // 10 s of waiting in 0.1 s
  start = steady_clock::now();
  EXPECT_FALSE(CallNamedPipe(kName, "x", 1, out, sizeof out, &read, 10000));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(WaitNamedPipe(kName, 1000));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_FALSE(CallNamedPipe(kName, "x", 1, out, sizeof out, &read, NMPWAIT_USE_DEFAULT_WAIT));  // the server's 50 ms
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_FALSE(WaitNamedPipe(R"(\\.\pipe\absent)", 1000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The last part needs real time. At scale 100 the 10 s time-out would last 0.1 s, no longer than
  // the 100 ms the thread below sleeps before it frees the instance.
  clock::set_scale(1);

  // The busy client leaves while the call waits: the call gets the instance.
  std::thread freer([&] {
    // Gives the call below time to start waiting while the instance is still taken.
    std::this_thread::sleep_for(milliseconds(100));
    CloseHandle(busy);
    ConnectNamedPipe(server, nullptr);  // 232: it came and went
    // Clears the departed client from the instance. Only then can the ConnectNamedPipe inside
    // answer_once offer it to the waiting call.
    DisconnectNamedPipe(server);
    answer_once(server, "late");
  });
  BOOL ok = CallNamedPipe(kName, "x", 1, out, sizeof out, &read, 10000);
  EXPECT_TRUE(ok) << GetLastError();
  EXPECT_EQ(std::string(out, read), "late");
  freer.join();
  CloseHandle(server);
}

TEST_F(Pipes, ANameOutlivesItsLastInstanceBriefly) {
  CloseHandle(make_server());
  EXPECT_EQ(open_error(kName), ERROR_PIPE_BUSY);  // a server between two instances
  auto until = steady_clock::now() + std::chrono::seconds(5);
  DWORD error = 0;
  // How long the name lingers is not fixed here, so the test polls. The 5 s limit only keeps a
  // name that never goes away from hanging the test.
  while ((error = open_error(kName)) == ERROR_PIPE_BUSY && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);  // then it is gone
}

TEST_F(Pipes, TransactBoundsTheWaitForTheReply) {
  HANDLE server = make_server(kName, 1);
  char out[16];
  DWORD read = 0;
  auto start = steady_clock::now();
  // The instance is free, so connecting and writing succeed and only the reply is missing. That
  // gives ERROR_TIMEOUT, while a wait for a free instance would end in ERROR_SEM_TIMEOUT.
  EXPECT_FALSE(pipes::transact(kName, "x", 1, out, sizeof out, &read, 200));  // nobody answers
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  CloseHandle(server);

  // A new instance is needed because the old one has already had its client and would take no
  // other.
  server = make_server(kName, 1);
  std::thread responder(answer_once, server, std::string("answer"));
  EXPECT_TRUE(pipes::transact(kName, "x", 1, out, sizeof out, &read, 5000)) << GetLastError();
  EXPECT_EQ(std::string(out, read), "answer");
  responder.join();
  CloseHandle(server);
}

TEST_F(Pipes, ReplyLimitStartsOnceTheRequestIsWritten) {
  HANDLE server = make_server(kName, 1);
  char out[16];
  DWORD read = 0;
  auto start = steady_clock::now();
  // Two limits apply: the default wait bounds the search for an instance, and 200 ms bounds the
  // reply. An instance is free at once, so only the second limit can run out.
  EXPECT_FALSE(pipes::call_with_reply_limit(kName, "x", 1, out, sizeof out, &read, NMPWAIT_USE_DEFAULT_WAIT, 200));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  CloseHandle(server);

  // The instance wait is CallNamedPipe's: a busy pipe is waited for up to the time-out.
  server = make_server(kName, 1);
  std::thread responder(answer_once, server, std::string("answer"));
  EXPECT_TRUE(pipes::call_with_reply_limit(kName, "x", 1, out, sizeof out, &read, 5000, 5000)) << GetLastError();
  EXPECT_EQ(std::string(out, read), "answer");
  responder.join();
  CloseHandle(server);
}

// Polls a pending record until it completes (bounded); returns GetOverlappedResult's outcome.
DWORD settle(HANDLE h, OVERLAPPED& record, DWORD& bytes) {
  auto until = steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (GetOverlappedResult(h, &record, &bytes, FALSE)) return 0;
    // When the 5 s are over this returns ERROR_IO_INCOMPLETE, so the caller's comparison fails and
    // the test does not hang.
    if (GetLastError() != ERROR_IO_INCOMPLETE || steady_clock::now() > until) return GetLastError();
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST_F(Pipes, OverlappedClientReadsWaitInTheBackground) {
  enum Then { server_writes, cancelled, client_closes };
  for (Then then : {server_writes, cancelled, client_closes}) {
    SCOPED_TRACE(then);
    HANDLE server = make_server();
    HANDLE client = CreateFile(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    // The pending read writes to the record and the buffer until it completes, so both must
    // outlive it. Each branch below ends the read before they go out of scope.
    OVERLAPPED record{};
    char buf[16];
    DWORD bytes = 0;
    EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &bytes, &record));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResult(client, &record, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    if (then == server_writes) {
      write_text(server, "late");
      EXPECT_EQ(settle(client, record, bytes), 0u);
      EXPECT_EQ(std::string(buf, bytes), "late");
      write_text(server, "at once");  // already there: the read completes inside the call
      // The record can be used again because the read before it has completed.
      EXPECT_TRUE(ReadFile(client, buf, sizeof buf, &bytes, &record));
      EXPECT_EQ(std::string(buf, bytes), "at once");
    }
    if (then == cancelled) {
      EXPECT_TRUE(CancelIo(client));
      // The outcome is collected by polling, so the test does not depend on the read having ended
      // by the time CancelIo returns.
      EXPECT_EQ(settle(client, record, bytes), ERROR_OPERATION_ABORTED);
    }
    if (then == client_closes) {
      CloseHandle(client);  // the read ends before the close returns
      // The handle is closed, so GetOverlappedResult can no longer be asked. The final status is
      // taken from the record itself.
      EXPECT_EQ(static_cast<DWORD>(record.Internal), ERROR_OPERATION_ABORTED);
    } else {
      CloseHandle(client);
    }
    CloseHandle(server);
  }
}

TEST_F(Pipes, ExchangeWithAnotherProcess) {
  HANDLE server = make_server();
  std::thread echo([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    std::string message;
    // Runs until the peer closes its end, when the read fails and the loop stops. An empty message
    // has status 0 and is echoed like the others.
    while (read_message(server, message, 10000) == 0) {
      DWORD put = 0;
      if (!WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &put, nullptr)) break;
    }
  });
  pipetest::Peer peer({"echo", R"(\\.\Pipe\vlt_zrv)", "9"});
  EXPECT_EQ(peer.finish(20), 0);
  // Joined only after the peer has ended, because its leaving is what ends the echo loop.
  echo.join();
  CloseHandle(server);
}

TEST_F(Pipes, FullInstanceCountAcrossProcesses) {
  std::vector<HANDLE> instances;
  // The constant is 255 and acts as a real limit here: instances 1 to 255 are created and the next
  // one is refused.
  for (DWORD i = 0; i < PIPE_UNLIMITED_INSTANCES; ++i) {
    instances.push_back(make_server());
    ASSERT_NE(instances.back(), INVALID_HANDLE_VALUE) << i;
  }
  EXPECT_EQ(make_server(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  {
    pipetest::Peer holder({"hold", kName, "255"});
    // Waiting for this line makes sure that all 255 instances are taken before the next open is
    // tried.
    ASSERT_EQ(holder.line(20), "opened 255 error 0");
    pipetest::Peer extra({"open", kName});
    // The helper hands back its Win32 error as exit status. ERROR_PIPE_BUSY is 231, which fits
    // into the 0 to 255 that an exit status can carry.
    EXPECT_EQ(extra.finish(10), static_cast<int>(ERROR_PIPE_BUSY));
    EXPECT_EQ(open_error(kName), ERROR_PIPE_BUSY);
    EXPECT_EQ(holder.finish(20), 0);
  }
  // They left: every instance sees the end, disconnects and serves again.
  for (HANDLE h : instances) {
    std::string got;
    EXPECT_EQ(read_message(h, got), ERROR_BROKEN_PIPE);
    ASSERT_TRUE(DisconnectNamedPipe(h));
  }
  // Any instance would do. Only this one is connected again, so it is the only one the next client
  // can get.
  auto waiting = std::async(std::launch::async, [&] { return ConnectNamedPipe(instances[7], nullptr); });
  ASSERT_TRUE(WaitNamedPipe(kName, 5000));
  pipetest::Peer again({"echo", kName, "0"});
  EXPECT_EQ(again.finish(10), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  for (HANDLE h : instances) CloseHandle(h);
}

// A server in the shape of the system's: instances created one after another, one thread per
// client that serves it, flushes, disconnects and closes; callers in several processes at once.
TEST_F(Pipes, ManyCallersInSeveralProcesses) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  HANDLE first = make_server();  // the pipe exists before any caller starts
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  std::thread server([&] {
    while (!stop) {
      // The first round takes over the instance made above and empties the variable, so later
      // rounds create their own.
      HANDLE instance = first != INVALID_HANDLE_VALUE ? std::exchange(first, INVALID_HANDLE_VALUE) : make_server();
      if (instance == INVALID_HANDLE_VALUE) {
        // Creation can fail while too many instances are still being served, so the server pauses
        // and tries again.
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      // Any other error means there is no client to serve, for example one that came and went, so
      // the instance is dropped and the loop starts afresh.
      if (!ConnectNamedPipe(instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        DisconnectNamedPipe(instance);
        CloseHandle(instance);
        continue;
      }
      std::lock_guard lock(workers_mutex);
      // The handle is captured by value, because the loop variable is gone while the worker is
      // still serving.
      workers.emplace_back([instance] {
        std::string request;
        if (read_message(instance, request) == 0) {
          DWORD put = 0;
          WriteFile(instance, request.data(), static_cast<DWORD>(request.size()), &put, nullptr);
          FlushFileBuffers(instance);
        }
        DisconnectNamedPipe(instance);
        CloseHandle(instance);
      });
    }
  });
  std::vector<std::unique_ptr<pipetest::Peer>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::make_unique<pipetest::Peer>(std::vector<std::string>{"call", kName, "40"}));
  // All callers have finished before stop is set, so the server does not quit while one of them
  // still needs an instance.
  for (auto& caller : callers) EXPECT_EQ(caller->finish(30), 0);
  stop = true;
  // A blocked ConnectNamedPipe cannot see the stop flag. The open may fail while the server is
  // between two instances, so it is tried up to 500 times, 10 ms apart, which is about 5 s.
  for (int i = 0; i < 500; ++i) {  // a client wakes the server's last ConnectNamedPipe
    HANDLE h = open_client();
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Only the server thread adds workers, so once it has ended the list can be walked without the
  // lock.
  server.join();
  for (auto& w : workers) w.join();
}

TEST_F(Pipes, OneProcessServesANameAndACrashedServerIsReplaced) {
  {
    HANDLE here = make_server();
    // While one process has instances of a name, another cannot add its own and gets
    // ERROR_PIPE_BUSY.
    pipetest::Peer other({"serve", kName});
    EXPECT_EQ(other.finish(10), static_cast<int>(ERROR_PIPE_BUSY));
    CloseHandle(here);
  }
  pipetest::Peer server({"serve", R"(\\.\pipe\crashing)"});
  // The line tells that the pipe exists. Opening it earlier could find no such name.
  ASSERT_EQ(server.line(10), "serving");
  EXPECT_EQ(open_error(R"(\\.\pipe\crashing)"), 0u);
  EXPECT_EQ(make_server(R"(\\.\pipe\crashing)"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  server.kill();  // leaves its socket behind
  EXPECT_TRUE(std::filesystem::exists(root_ / "pipe" / "crashing"));
  // The socket file is still there but nobody listens on it, so the name counts as missing and not
  // as busy.
  EXPECT_EQ(open_error(R"(\\.\pipe\crashing)"), ERROR_FILE_NOT_FOUND);
  // A leftover socket file must not block the name: the new server takes its place and is
  // reachable.
  HANDLE next = make_server(R"(\\.\pipe\crashing)");
  ASSERT_NE(next, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_error(R"(\\.\pipe\crashing)"), 0u);
  CloseHandle(next);
}

TEST_F(Pipes, ServiceAttributesAdmitOnlyPrivilegedPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged peer";
  SECURITY_DESCRIPTOR everyone_sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&everyone_sd, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null admits everyone, unlike an empty one, which admits nobody.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&everyone_sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES everyone{sizeof everyone, &everyone_sd, FALSE};
  // A uid of -1 leaves the peer running as root like this test, and 65534 makes it an unprivileged
  // user. The guarded pipe refuses the second and admits the first, while the other two pipes
  // admit the unprivileged peer.
  struct Case {
    const char* name;
    SECURITY_ATTRIBUTES* security;
    int uid;
    int exit_status;
  } cases[] = {
      {R"(\\.\pipe\guarded)", security::service_attributes(), 65534, static_cast<int>(ERROR_ACCESS_DENIED)},
      {R"(\\.\pipe\guarded)", security::service_attributes(), -1, 0},
      {R"(\\.\pipe\open)", &everyone, 65534, 0},
      {R"(\\.\pipe\default)", nullptr, 65534, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " uid " << c.uid);
    HANDLE server = make_server(c.name, 1, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, c.security);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    pipetest::Peer peer({"open", c.name}, c.uid);
    EXPECT_EQ(peer.finish(10), c.exit_status);
    CloseHandle(server);
  }
}

// Any local user can connect to a pipe's socket. A flood of silent connections by one that the
// pipe refuses costs the server nothing it keeps: administrators are still served, also by a
// server that has few descriptors to spare.
TEST_F(Pipes, ASilentFloodByARefusedUserLeavesThePipeServingAdministrators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  const char* name = R"(\\.\pipe\flooded)";
  pipetest::Peer server({"serve", name, "guarded", "64"});
  ASSERT_EQ(server.line(10), "serving");
  pipetest::Peer flood({"flood", name, "400"}, 65534);
  // Printed once the connections are made. They stay open until flood.finish, so the checks in
  // between run while the flood lasts.
  ASSERT_EQ(flood.line(20), "flooded 400");
  EXPECT_EQ(open_error(name), 0u);  // an administrator (this process), answered at once
  pipetest::Peer refused({"open", name}, 65534);
  EXPECT_EQ(refused.finish(10), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(flood.finish(10), 0);
  EXPECT_EQ(server.finish(10), 0);
}

// Out of descriptors, a listener waits for them to come free instead of trying again at once (its
// socket's queue stays readable), and serves again once they have.
TEST_F(Pipes, AListenerOutOfDescriptorsWaitsAndServesAgain) {
  const char* name = R"(\\.\pipe\starved)";
  pipetest::Peer server({"serve", name, "open", "40"});
  ASSERT_EQ(server.line(10), "serving");
  pipetest::Peer flood({"flood", name, "200"});  // admitted, silent: more than the server can hold
  ASSERT_EQ(flood.line(20), "flooded 200");
  // Asks the server process for its CPU time: "cpu 120" gives 120. Any other answer, such as the
  // empty line of a time-out, gives -1.
  auto cpu_ms = [&] {
    server.send("cpu\n");
    std::string answer = server.line(10);
    return answer.rfind("cpu ", 0) == 0 ? std::stol(answer.substr(4)) : -1L;
  };
  long before = cpu_ms();
  ASSERT_GE(before, 0);
  // Over half a second at its descriptor limit the listener stays idle (a spin takes all of it).
  auto window = steady_clock::now() + milliseconds(500);
  while (steady_clock::now() < window) std::this_thread::sleep_for(milliseconds(50));
  // A spinning listener would use about 500 ms of CPU time in this window, so 150 tells the two
  // apart and leaves room for normal work.
  EXPECT_LT(cpu_ms() - before, 150);
  EXPECT_EQ(flood.finish(10), 0);  // its connections close: the server's descriptors come free
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // Starts as non-zero so that the loop opens the pipe at least once. Several tries may be needed,
  // as the descriptors come free only when the server has dealt with the closed connections.
  DWORD error = 1;
  while (error != 0 && steady_clock::now() < deadline) error = open_error(name);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(server.finish(10), 0);
}

// The count includes ".", ".." and the descriptor opened for the listing itself. These extras are
// the same on each call, so only the difference between two counts has a meaning. Returns 0 if the
// directory cannot be opened.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Another program bound the pipe's socket and answers every request as granted, passing a
// "shared page" of the given size each time.
class ForeignListener {
 public:
  // Uses the library's own socket path, so clients find this socket under the pipe's name. Bind
  // and listen are done before the thread starts, so a client can connect as soon as the
  // constructor returns.
  ForeignListener(const std::filesystem::path& root, const char* name, off_t page_size) : page_size_(page_size) {
    UnixAddress address(pipes::detail::socket_path(root, name));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(address.valid() && ::bind(fd_, address.addr(), address.size()) == 0 && ::listen(fd_, 4) == 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, which ends serve. The descriptor is closed only
  // after the join, so the thread cannot use a number that has been given to something else.
  ~ForeignListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    // The close stands in the loop's step, so it also runs after the continue below.
    for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(client)) {
      char request = 0;
      if (::recv(client, &request, 1, 0) != 1) continue;
      pipes::detail::Reply reply{0, PIPE_TYPE_MESSAGE, 0};
      int page = ::memfd_create("foreign", MFD_CLOEXEC);
      // With a size of 0 the file has no bytes at all, so a client that mapped and read it would
      // fault.
      if (::ftruncate(page, page_size_) != 0) ADD_FAILURE();
      // The message holds its own reference to the page, so the local descriptor can be closed
      // right after sending.
      pipes::detail::send_with_descriptor(client, &reply, sizeof reply, page, 0);
      ::close(page);
      char rest;
      // Keeps the connection open until the client closes its end, when recv returns 0.
      while (::recv(client, &rest, 1, 0) > 0) {
      }
    }
  }
  off_t page_size_;
  int fd_ = -1;
  std::thread thread_;
};

// A page too small to hold the flag is refused rather than read (reading past its end faults),
// and a descriptor passed with a probe's answer is closed rather than kept.
TEST_F(Pipes, DescriptorsFromAForeignListenerAreCheckedAndNeverKept) {
  constexpr const char* kForeign = R"(\\.\pipe\foreign)";
  {
    ForeignListener listener(root_, "foreign", 0);
    // The failed check reaches the caller as ERROR_PIPE_BUSY, although the listener granted the
    // request.
    EXPECT_EQ(open_error(kForeign), ERROR_PIPE_BUSY);
  }
  // Closing a Unix socket leaves its file behind, and binding to an existing path fails, so the
  // file has to go before the second listener starts.
  std::filesystem::remove(pipes::detail::socket_path(root_, "foreign"));
  ForeignListener listener(root_, "foreign", pipes::detail::kSharedPageSize);
  EXPECT_EQ(open_error(kForeign), 0u);  // a whole page: the connection is made
  // Taken with the listener running, so its own socket is part of both counts.
  const int before = open_descriptors();
  // Each probe is passed another page, so descriptors that were kept would raise the count by 3.
  for (int probe = 0; probe < 3; ++probe) EXPECT_TRUE(WaitNamedPipe(kForeign, 1000));
  // The listener runs in this process and closes its side of the last probe on its own thread,
  // so the count may take a moment to come back; a kept descriptor never lets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // At most and not equal: the listener's end of the earlier open may still have been counted in
  // the first number.
  EXPECT_LE(open_descriptors(), before);
}

TEST(PipeSecurity, WhatADescriptorGrants) {
  SECURITY_DESCRIPTOR sd;
  ACL acl;
  // Each call rebuilds the same descriptor and list, so a case carries nothing over from the one
  // before. With present set to false there is no DACL, which admits everyone, while a present
  // list without entries admits nobody.
  auto with = [&](std::initializer_list<SID*> sids, bool present = true) {
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    for (SID* s : sids) AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_ALL, s);
    SetSecurityDescriptorDacl(&sd, present, &acl, FALSE);
    static SECURITY_ATTRIBUTES sa;
    sa = {sizeof sa, &sd, FALSE};
    return security::grant_of(&sa);
  };
  using security::Grant;
  EXPECT_EQ(with({sid_local_system(), sid_administrators()}), Grant::system_admins);
  // The widest entry decides: everyone next to administrators still means everyone.
  EXPECT_EQ(with({sid_administrators(), sid_everyone()}), Grant::everyone);
  EXPECT_EQ(with({}), Grant::nobody);
  EXPECT_EQ(with({}, false), Grant::everyone);
  EXPECT_EQ(security::grant_of(nullptr), Grant::everyone);
  EXPECT_EQ(security::grant_of(security::service_attributes()), Grant::system_admins);
  EXPECT_EQ(security::service_attributes(), security::service_attributes());  // built once
}

}  // namespace
