// Framing, transfer loops, send/receive and their failures, over a pipe and over a socket.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "msglib/testing.h"
#include "test_support.h"

using namespace msgtest;

namespace {

// Connects a new client and server for each test and passes framed messages between them, once
// over a pipe and once over a socket. Where one end sends while the other receives, the sender
// runs on a second thread, so a send that waits for its reader cannot block the test. Its future
// is awaited before the buffers it uses are freed. Raw writes put headers on the wire that
// SendMessage would not produce, and raw reads show the bytes that RecvMessage would decode.
class Framing : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { pair_ = Connect(GetParam()); }
  bool pipe() const { return GetParam() == Transport::Pipe; }
  // The same event has a different error per transport: 109 is a broken pipe, 10054 a connection
  // reset by the peer.
  DWORD peerClosed() const { return pipe() ? 109 : 10054; }

  // Reads exactly n raw bytes (a socket may deliver a message in pieces).
  std::vector<BYTE> ReadExactly(ZrvObject& end, DWORD n) {
    std::vector<BYTE> all;
    while (all.size() < n) {
      // Asks only for what is still missing, so bytes of a following message stay in the
      // connection. An empty read ends the loop, which would otherwise spin; the caller then gets
      // fewer than n bytes and its comparison fails.
      auto [bytes, error] = ReadRaw(end, n - static_cast<DWORD>(all.size()));
      EXPECT_EQ(error, 0u);
      if (error || bytes.empty()) break;
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  // The payload moves into the task and lives as long as the send, but the sending object is held
  // by reference and must outlive the future. Dropping the future still waits for the send,
  // because it comes from std::async.
  std::future<DWORD> SendAsync(ZrvObject& from, std::vector<BYTE> payload, DWORD code, DWORD argument) {
    return std::async(std::launch::async, [&from, payload = std::move(payload), code, argument] {
      return from.SendMessage(payload.data(), static_cast<DWORD>(payload.size()), code, argument, 0);
    });
  }

  Pair pair_;
};

TEST_P(Framing, RoundTripOfEachPayloadSize) {
  // The sizes surround the 1000-byte chunk: 999 falls one short, 1001 leaves a last chunk of one
  // byte, and 2500 makes 1000, 1000 and 500. They share one connection, so a byte left over from
  // one size would spoil the next header.
  for (DWORD size : {0u, 1u, 999u, 1000u, 1001u, 2500u}) {
    SCOPED_TRACE(size);
    std::vector<BYTE> payload = Pattern(size);

    auto sent = SendAsync(*pair_.client, payload, ZRV_REQUEST_IO_CONTROL, 7);
    NpMessage request;
    ASSERT_EQ(pair_.server->RecvMessage(&request), 0u);
    ASSERT_EQ(Await(sent), 0u);
    EXPECT_EQ(request.length, size);
    EXPECT_EQ(request.code, ZRV_REQUEST_IO_CONTROL);
    EXPECT_EQ(request.argument, 7u);
    EXPECT_EQ(request.extra, 0u);
    if (size == 0) {
      EXPECT_EQ(request.payload, nullptr);
    } else {
      ASSERT_NE(request.payload, nullptr);
      EXPECT_EQ(std::memcmp(request.payload, payload.data(), size), 0);
    }

    // Sends the received message back as it is. The task reads request by reference, so its
    // payload is freed only after the reply has been awaited.
    auto replied = std::async(std::launch::async, [&] { return pair_.server->SendMessage(request); });
    // A non-null start value shows that an empty reply sets the pointer to null; left alone, it
    // would reach the free below.
    void* reply = reinterpret_cast<void*>(1);
    DWORD length = 0, code = 0, argument = 0;
    ASSERT_EQ(pair_.client->RecvMessage(&reply, &length, &code, &argument, nullptr), 0u);
    ASSERT_EQ(Await(replied), 0u);
    EXPECT_EQ(length, size);
    if (size == 0) {
      EXPECT_EQ(reply, nullptr);
    } else {
      EXPECT_EQ(std::memcmp(reply, payload.data(), size), 0);
    }
    std::free(reply);
    std::free(request.payload);
  }
}

// The server's pipe is read in message mode: it sees the header as one 20-byte message and the
// payload as messages of 1000 bytes and a last shorter one.
// (A socket is a byte stream: it has no message boundaries to show.)
TEST(PipeFraming, ServerSeesHeaderThenThousandByteMessages) {
  Pair pair = Connect(Transport::Pipe);
  struct Case {
    DWORD size;
    // Expected size of each read in order. An exact multiple of 1000 ends without an empty
    // message: 1000 gives 20 and 1000, nothing more.
    std::vector<size_t> messages;
  } cases[] = {{0, {20}},
               {1, {20, 1}},
               {999, {20, 999}},
               {1000, {20, 1000}},
               {1001, {20, 1000, 1}},
               {2500, {20, 1000, 1000, 500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<BYTE> payload = Pattern(c.size);
    auto sent = std::async(std::launch::async, [&] {
      return pair.client->SendMessage(payload.data(), c.size, 1, 2, 0);
    });
    std::vector<size_t> seen;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      // 4096 is larger than any message sent here, so one read takes one whole message and its
      // size shows where the sender split.
      auto [bytes, error] = ReadRaw(*pair.server, 4096);
      ASSERT_EQ(error, 0u);
      seen.push_back(bytes.size());
    }
    ASSERT_EQ(Await(sent), 0u);
    EXPECT_EQ(seen, c.messages);
  }
}

// A socket is a byte stream: what the server sees is whatever pieces arrive. Header and payload
// written in small, uneven pieces still come out as one message, and the next one follows intact.
TEST(SocketFraming, ServerReassemblesAMessageThatArrivesInPieces) {
  Pair pair = Connect(Transport::Socket);
  for (DWORD size : {1001u, 2500u}) {
    SCOPED_TRACE(size);
    std::vector<BYTE> wire = Header(size, NP_IDENTIFIER, ZRV_REQUEST_IO_CONTROL, 0x8001E058, 0);
    std::vector<BYTE> payload = Pattern(size);
    wire.insert(wire.end(), payload.begin(), payload.end());
    std::vector<BYTE> next = Header(0, NP_IDENTIFIER, ZRV_REQUEST_STATUS, 5, 0);
    wire.insert(wire.end(), next.begin(), next.end());
    auto sent = std::async(std::launch::async, [&] {
      // 7 and 13 split the 20-byte header. With size 1001 the wire holds 1041 bytes: after 7, 13,
      // 333 and 1, the last write is cut from 999 to 687 and carries 667 payload bytes plus the
      // whole next header.
      const size_t pieces[] = {7, 13, 333, 1, 999};
      for (size_t at = 0, i = 0; at < wire.size(); ++i) {
        size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
        WriteRaw(*pair.client, std::vector<BYTE>(wire.begin() + at, wire.begin() + at + n));
        at += n;
        // Gives each piece time to arrive on its own; written back to back, the stream could join
        // them into one read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    NpMessage request;
    ASSERT_EQ(pair.server->RecvMessage(&request), 0u);
    ASSERT_EQ(request.length, size);
    EXPECT_EQ(request.code, ZRV_REQUEST_IO_CONTROL);
    EXPECT_EQ(request.argument, 0x8001E058u);
    EXPECT_EQ(std::memcmp(request.payload, payload.data(), size), 0);
    std::free(request.payload);
    NpMessage status;
    // This header came in the same write as the end of the first payload, so whatever the first
    // receive read ahead must be kept for this one.
    ASSERT_EQ(pair.server->RecvMessage(&status), 0u);
    EXPECT_EQ(status.length, 0u);
    EXPECT_EQ(status.code, ZRV_REQUEST_STATUS);
    EXPECT_EQ(status.argument, 5u);
    Await(sent);
  }
}

TEST_P(Framing, HeaderImageIsBigEndianWithZeroPadding) {
  auto sent = std::async(std::launch::async, [&] {
    return pair_.client->SendMessage(nullptr, 0, 0x01020304, 0x0A0B0C0D, 0x11121314);
  });
  std::vector<BYTE> image = ReadExactly(*pair_.server, 20);
  ASSERT_EQ(Await(sent), 0u);
  // In order: length 0, identifier 0x02A1, two zero bytes, code, argument, extra. The bytes within
  // each of the last three fields differ, so a swapped field or a reversed byte order shows.
  std::vector<BYTE> expected = {0, 0, 0, 0, 0x02, 0xA1, 0, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x12, 0x13, 0x14};
  EXPECT_EQ(image, expected);
}

TEST_P(Framing, ReceiverIgnoresBytesSixAndSeven) {
  WriteRaw(*pair_.client, Header(0, NP_IDENTIFIER, 1003, 9, 0, 0xAB, 0xCD));
  NpMessage m;
  ASSERT_EQ(pair_.server->RecvMessage(&m), 0u);
  EXPECT_EQ(m.code, 1003u);
  EXPECT_EQ(m.argument, 9u);
}

// Also when the payload came in the same write as its header (a socket's receive reads ahead):
// the bytes left unread are what a raw read of the connection gets next.
TEST_P(Framing, ForeignIdentifierIsRefusedAndPayloadLeftUnread) {
  for (bool one_write : {false, true}) {
    SCOPED_TRACE(one_write);
    Pair fresh = Connect(GetParam());
    // 674 is one above the accepted identifier, 0x02A1 or 673. The header announces the five
    // payload bytes that must still be there afterwards.
    std::vector<BYTE> header = Header(5, 674, 1002, 0, 0), payload = {1, 2, 3, 4, 5};
    if (one_write && !pipe()) {  // a pipe keeps each write its own message
      header.insert(header.end(), payload.begin(), payload.end());
      WriteRaw(*fresh.client, header);
    } else {
      WriteRaw(*fresh.client, header);
      WriteRaw(*fresh.client, payload);
    }
    if (kCounterBuild) ::testing::internal::CaptureStderr();
    NpMessage m;
    EXPECT_EQ(fresh.server->RecvMessage(&m), 87u);
    if (kCounterBuild) {
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: NpReadHeader failed. MSG_INVALID_IDENTIFIER");
    }
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_EQ(ReadExactly(*fresh.server, 5), payload);
  }
}

TEST_P(Framing, PeerCloseIsBrokenPipeOrReset) {
  pair_.client->Close();
  NpMessage m;
  EXPECT_EQ(pair_.server->RecvMessage(&m), peerClosed());
}

TEST_P(Framing, PeerCloseInMidPayloadFailsWithoutLeaking) {
  // Announces 3000 bytes but sends 1000, so the receive fails after part of the payload has
  // arrived. The null pointer checked below leaves the caller nothing to free.
  WriteRaw(*pair_.client, Header(3000, NP_IDENTIFIER, 1002, 0, 0));
  WriteRaw(*pair_.client, Pattern(1000));
  pair_.client->Close();
  NpMessage m;
  EXPECT_NE(pair_.server->RecvMessage(&m), 0u);
  EXPECT_EQ(m.payload, nullptr);
}

// A peer may announce any length; more than the cap is refused before anything is allocated,
// and the connection is closed because the stream cannot be resynchronised.
TEST_P(Framing, OversizedPayloadIsRefusedAndTheConnectionClosed) {
  // The first length past the cap, and the largest the 32-bit field can hold, which would be
  // negative if taken as signed.
  for (DWORD length : {NP_MAX_PAYLOAD + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Pair fresh = Connect(GetParam());
    msglib::testing::FailPayloadAllocations(1);  // an allocation would fail with 14 instead
    WriteRaw(*fresh.client, Header(length, NP_IDENTIFIER, 1002, 0, 0));
    NpMessage m;
    m.payload = &m;  // left over from an earlier message: a failed receive must not pass it on
    EXPECT_EQ(fresh.server->RecvMessage(&m), 87u);
    EXPECT_EQ(m.payload, nullptr);
    // The refusal comes before any allocation, so the armed failure is still pending; without this
    // reset it would hit a later receive.
    msglib::testing::FailPayloadAllocations(0);
    // A closed connection gives no bytes. Error 0 is the orderly end of a stream; the other
    // accepted values are the ways a transport reports that its peer has gone.
    auto [bytes, error] = ReadRaw(*fresh.client, 16);
    EXPECT_TRUE(bytes.empty());
    // A server's pipe instance is disconnected when closed: its client then sees 233.
    EXPECT_TRUE(error == 0 || error == peerClosed() || error == 233) << error;
  }
}

TEST_P(Framing, PayloadAtTheCapIsAccepted) {
  // The cap is inclusive: exactly NP_MAX_PAYLOAD bytes pass, while one more is refused in the test
  // above.
  auto sent = SendAsync(*pair_.client, Pattern(NP_MAX_PAYLOAD), 1002, 0);
  NpMessage m;
  ASSERT_EQ(pair_.server->RecvMessage(&m), 0u);
  ASSERT_EQ(Await(sent), 0u);
  EXPECT_EQ(m.length, NP_MAX_PAYLOAD);
  EXPECT_EQ(std::memcmp(m.payload, Pattern(NP_MAX_PAYLOAD).data(), NP_MAX_PAYLOAD), 0);
  std::free(m.payload);
}

TEST_P(Framing, FailedAllocationIsOutOfMemoryInEveryBuild) {
  auto sent = SendAsync(*pair_.client, Pattern(10), 1002, 0);
  // The receive below uses up this one failure and returns 14, so no reset is needed afterwards.
  msglib::testing::FailPayloadAllocations(1);
  if (kCounterBuild) ::testing::internal::CaptureStderr();
  NpMessage m;
  m.payload = &m;
  EXPECT_EQ(pair_.server->RecvMessage(&m), 14u);
  EXPECT_EQ(m.payload, nullptr);
  if (kCounterBuild) {
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: RecvMessage failed(new). Error Code = 14");
  }
  EXPECT_EQ(Await(sent), 0u);
}

TEST_P(Framing, PayloadWithNoPlaceToGoIsConsumed) {
  auto first = SendAsync(*pair_.client, Pattern(1500), 1002, 1);
  DWORD length = 0, code = 0;
  // With no payload pointer the result is 87, yet all 1500 bytes must be read and dropped.
  // Otherwise the second receive would take payload bytes for its header.
  EXPECT_EQ(pair_.server->RecvMessage(nullptr, &length, &code, nullptr, nullptr), 87u);
  ASSERT_EQ(Await(first), 0u);
  auto second = SendAsync(*pair_.client, {}, 1003, 2);
  NpMessage m;
  ASSERT_EQ(pair_.server->RecvMessage(&m), 0u);
  ASSERT_EQ(Await(second), 0u);
  EXPECT_EQ(m.code, 1003u);
  EXPECT_EQ(m.argument, 2u);
}

TEST_P(Framing, StatusReplyIsHeaderOnly) {
  // The status travels in the argument field, with code 0 and no payload.
  ASSERT_EQ(pair_.server->SendStatus(1064, 0, 0), 0u);
  NpMessage m;
  ASSERT_EQ(pair_.client->RecvMessage(&m), 0u);
  EXPECT_EQ(m.length, 0u);
  EXPECT_EQ(m.code, 0u);
  EXPECT_EQ(m.argument, 1064u);
}

TEST_P(Framing, TransactReceivesAndDropsAReplyPayload) {
  auto server = std::async(std::launch::async, [&] {
    NpMessage request;
    DWORD error = pair_.server->RecvMessage(&request);
    std::free(request.payload);
    if (error) return error;
    std::vector<BYTE> reply = Pattern(32);
    return pair_.server->SendMessage(reply.data(), 32, 5, 0, 0);
  });
  std::vector<BYTE> payload = Pattern(32);
  // Both start at 99 to show that they are overwritten, even where the reply's value is 0.
  DWORD replyArgument = 99, replyCode = 99;
  // TransactMessage has no parameter for a reply payload, so the 32 bytes are dropped and the call
  // still succeeds, unlike RecvMessage with a null payload pointer, which returns 87.
  EXPECT_EQ(pair_.client->TransactMessage(payload.data(), 32, 1002, 9, &replyArgument, &replyCode), 0u);
  EXPECT_EQ(replyCode, 5u);
  EXPECT_EQ(replyArgument, 0u);
  EXPECT_EQ(Await(server), 0u);
}

TEST_P(Framing, TransactAgainstAPeerThatLeavesAfterTheRequest) {
  auto server = std::async(std::launch::async, [&] {
    NpMessage request;
    DWORD error = pair_.server->RecvMessage(&request);
    // The peer ends (closes its handle) without answering or disconnecting.
    if (pipe()) {
      // Closes the bare handle instead of calling Close, which would disconnect the pipe and could
      // give the client 233 instead of 109. The handle is then marked invalid so the object does
      // not keep a closed one.
      plat::CloseHandle(pair_.server->handle);
      pair_.server->handle = plat::INVALID_HANDLE_VALUE;
    } else {
      pair_.server->Close();
    }
    return error;
  });
  EXPECT_EQ(pair_.client->TransactMessage(nullptr, 0, 1004, 8, nullptr, nullptr), peerClosed());
  EXPECT_EQ(Await(server), 0u);
}

TEST_P(Framing, ReadLine) {
  struct Case {
    std::string sent;
    int size;
    std::string line;
    DWORD result;
  } cases[] = {{"abc\ndef", 10, "abc\n", 0}, {"abcdef", 4, "abc", 234}, {"\n", 2, "\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // A new pair per case, because "def" stays unread after the first two and would otherwise
    // start the next line.
    Pair fresh = Connect(GetParam());
    ASSERT_EQ(fresh.server->NpWriteData(c.sent.data(), static_cast<DWORD>(c.sent.size())), 0u);
    char buffer[16];
    EXPECT_EQ(fresh.client->NpReadLine(buffer, c.size), c.result);
    EXPECT_EQ(std::string(buffer), c.line);
  }
  char buffer[1];
  // Size 0 has no room even for the terminator. Nothing was sent on this pair, so the refusal must
  // come before any read, which would wait.
  EXPECT_EQ(pair_.client->NpReadLine(buffer, 0), 87u);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, Framing, ::testing::Values(Transport::Pipe, Transport::Socket),
                         [](const auto& info) { return Name(info.param); });

}  // namespace

// One temporary machine for the whole test program.
class MachineEnvironment : public ::testing::Environment {
 public:
  // Created here and not in a constructor, so it is made when the test run starts and not during
  // static initialisation.
  void SetUp() override { machine_ = std::make_unique<TempMachine>(); }
  void TearDown() override { machine_.reset(); }

 private:
  std::unique_ptr<TempMachine> machine_;
};
// The initialiser registers the environment before main runs the tests. GoogleTest owns the object
// and deletes it, so nothing here may.
static ::testing::Environment* const g_machine = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);
