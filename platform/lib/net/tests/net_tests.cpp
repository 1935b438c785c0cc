#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/io.h"
#include "plat/net.h"
#include "plat/sync.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// Takes one reference per test and gives it back afterwards, so the process count returns to where
// it was.
class WinSock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  }
  void TearDown() override { WSACleanup(); }

  static sockaddr_in loopback(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Finds the port the system chose for a socket bound to port 0.
  static u_short port_of(SOCKET s) {
    sockaddr_in a{};
    int length = sizeof a;
    EXPECT_EQ(plat::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    return ntohs(a.sin_port);
  }

  // A listener on a free loopback port.
  static SOCKET listener(u_short port = 0) {
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with
    // other programs.
    SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    EXPECT_EQ(plat::listen(s, 5), 0);
    return s;
  }

  // Returns before anyone has called accept: the kernel completes the handshake and queues the
  // connection on the listener. One thread can therefore play both sides.
  static SOCKET connected_to(u_short port) {
    SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    return c;
  }

  // A connected pair: {client, accepted}.
  static std::pair<SOCKET, SOCKET> pair() {
    SOCKET l = listener();
    SOCKET c = connected_to(port_of(l));
    SOCKET a = plat::accept(l, nullptr, nullptr);
    EXPECT_NE(a, INVALID_SOCKET);
    // The accepted connection is independent of the listener, so the listener can go at once.
    plat::closesocket(l);
    return {c, a};
  }
};

// Covers an exact grant, the upper limit, a request lowered to 2.2 and a refusal. For 0.9 the
// major version is 0, so the call fails yet still names 2.2.
TEST(WinSockStartup, GrantsTheVersionAskedForUpToTwoTwo) {
  struct Case {
    WORD asked;
    int result;
    WORD granted;
  } cases[] = {{MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
               {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
               {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
               {MAKEWORD(0, 9), static_cast<int>(WSAVERNOTSUPPORTED), MAKEWORD(2, 2)}};
  for (const auto& c : cases) {
    WSADATA data;
    int before = net::startup_count();
    EXPECT_EQ(WSAStartup(c.asked, &data), c.result);
    EXPECT_EQ(data.wVersion, c.granted);
    // Only a granted startup has raised the count; calling WSACleanup after the refused one would
    // release a reference that was not taken.
    if (c.result == 0) {
      EXPECT_EQ(net::startup_count(), before + 1);
      EXPECT_EQ(WSACleanup(), 0);
    }
    EXPECT_EQ(net::startup_count(), before);
  }
}

TEST(WinSockStartup, SocketsNeedAReference) {
  // The test is meaningful only when no reference is held, so it stops here if one has leaked from
  // elsewhere.
  ASSERT_EQ(net::startup_count(), 0);
  EXPECT_EQ(plat::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
}

TEST_F(WinSock, LoopbackExchangeAndPeerAddress) {
  auto [c, a] = pair();
  EXPECT_EQ(plat::send(c, "ping", 4, 0), 4);
  // Zero-filled because "ping" is sent without its terminator; the string comparison below relies
  // on the zero that follows the four bytes.
  char buffer[8] = {};
  EXPECT_EQ(plat::recv(a, buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "ping");

  sockaddr_in peer{};
  int length = sizeof peer;
  ASSERT_EQ(plat::getpeername(a, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  plat::closesocket(c);
  plat::closesocket(a);
}

// The owner of a loopback peer is the user whose socket it is, however the peer was bound; the
// accepting end is no peer of the client's own lookup target.
TEST_F(WinSock, TheOwnerOfALoopbackPeer) {
  auto [c, a] = pair();
  // An arbitrary start value, so the comparison with geteuid shows that the lookup really wrote
  // the owner.
  uid_t owner = 12345;
  EXPECT_EQ(net::tcp_peer_owner(a, &owner), net::PeerOwner::owned);
  EXPECT_EQ(owner, ::geteuid());
  EXPECT_EQ(net::tcp_peer_owner(c, &owner), net::PeerOwner::owned);  // the accepted end is ours too
  SOCKET l = listener();
  // A listener has no peer address, so the lookup stops before it asks the kernel's diagnostics.
  EXPECT_EQ(net::tcp_peer_owner(l, &owner), net::PeerOwner::lookup_failed);  // not connected
  plat::closesocket(l);
  plat::closesocket(c);
  plat::closesocket(a);
}

// A receive or send time-out (clock time) ends a blocking call with WSAETIMEDOUT.
TEST_F(WinSock, ReceiveTimeOutEndsAWaitingRead) {
  auto [c, a] = pair();
  // A DWORD, because setsockopt reads four bytes for this option and takes them as milliseconds.
  const DWORD limit = 200;
  ASSERT_EQ(plat::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit), 0);
  char buffer[4];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::recv(a, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAETIMEDOUT));
  // Converted with real_duration because the limit is in clock time; 10 ms of slack allows for
  // timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, clock::real_duration(limit) - 10ms);
  // Two bytes are fewer than the four of a DWORD, so the option is refused before the value is
  // read.
  EXPECT_EQ(plat::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), 2), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEFAULT));
  plat::closesocket(c);
  plat::closesocket(a);
}

TEST_F(WinSock, PeerCloseReadsZeroAndWritesFailWithoutSignal) {
  auto [c, a] = pair();
  plat::closesocket(c);
  char buffer[16];
  EXPECT_EQ(plat::recv(a, buffer, sizeof buffer, 0), 0);
  // Writing to a closed peer ends in a reset, never in SIGPIPE (which would end this process).
  std::string block(64 * 1024, 'x');
  int result = 0;
  // The first sends can succeed, because the kernel buffers them before the peer's reset arrives.
  // Up to 100 blocks of 64 KiB leave ample room for the failure to show.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = plat::send(a, block.data(), int(block.size()), 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  // Holds whether the kernel reports EPIPE or ECONNRESET, since both map to this number.
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAECONNRESET));
  plat::closesocket(a);
}

TEST_F(WinSock, ReadFileAndWriteFileSetTheRecordsEvent) {
  auto [c, a] = pair();
  // Auto-reset: a successful wait clears it, so the same event and record can serve the next
  // transfer.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED o{};
  o.hEvent = event;
  DWORD moved = 0;
  // The transfer may finish at once or be reported as pending; either way the event and
  // GetOverlappedResult must give the outcome.
  ASSERT_TRUE(WriteFile(socket_handle(c), "abc", 3, &moved, &o) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(socket_handle(c), &o, &moved, TRUE));
  EXPECT_EQ(moved, 3u);

  char buffer[8] = {};
  ASSERT_TRUE(ReadFile(socket_handle(a), buffer, sizeof buffer, &moved, &o) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(socket_handle(a), &o, &moved, TRUE));
  EXPECT_EQ(moved, 3u);
  EXPECT_STREQ(buffer, "abc");

  plat::closesocket(c);
  // With the peer closed, the read completes successfully with 0 bytes, the counterpart of recv
  // returning 0.
  ASSERT_TRUE(ReadFile(socket_handle(a), buffer, sizeof buffer, &moved, &o) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(socket_handle(a), &o, &moved, TRUE));
  EXPECT_EQ(moved, 0u);
  plat::closesocket(a);
  CloseHandle(event);
}

// A short receive reads ahead what the socket holds; whatever reads next (recv with or without
// MSG_PEEK or MSG_WAITALL, ReadFile) gets the stream's bytes in order, and the peer's close
// comes only after the last of them.
TEST_F(WinSock, BytesReadAheadReachEveryLaterReaderInOrder) {
  auto [c, a] = pair();
  std::string sent(200, '\0');
  // The 200 byte values are all different, so a lost, repeated or swapped byte shows up in the
  // final comparison.
  for (int i = 0; i < 200; ++i) sent[i] = static_cast<char>(i);
  ASSERT_EQ(plat::send(c, sent.data(), 200, 0), 200);
  // Closed before anything is read, so the end of the stream sits right behind the data and must
  // not overtake the bytes kept by the reader.
  plat::closesocket(c);
  std::string got;
  char buffer[256];
  // Appends what it consumed to got, but not peeked bytes, which a later read will deliver again.
  // A failed assertion inside leaves only the lambda.
  auto take = [&](int n, int flags) {
    int r = plat::recv(a, buffer, n, flags);
    ASSERT_GE(r, 0) << WSAGetLastError();
    if ((flags & MSG_PEEK) == 0) got.append(buffer, r);
  };
  auto read_file = [&](DWORD n) {
    DWORD moved = 0;
    ASSERT_TRUE(ReadFile(socket_handle(a), buffer, n, &moved, nullptr));
    got.append(buffer, moved);
  };
  // This short receive starts the read-ahead. If all 200 bytes have arrived, 190 stay behind in
  // the socket object for the calls that follow.
  take(10, 0);
  read_file(20);
  int peeked = plat::recv(a, buffer, 5, MSG_PEEK);
  ASSERT_GT(peeked, 0);
  std::string peek(buffer, peeked);
  std::size_t at = got.size();
  // The peeked bytes must come back as the start of this read, which begins at position at in got.
  take(50, MSG_WAITALL);
  EXPECT_EQ(got.substr(at, peek.size()), peek);
  // 80 bytes have been taken so far (10, 20 and 50 if the reads were full). The remaining 120 then
  // come as 17 reads of 7 and one of 1. Shorter reads are fine as long as each one makes progress.
  while (got.size() < sent.size()) {
    std::size_t before = got.size();
    read_file(7);
    ASSERT_GT(got.size(), before) << "the peer's close came before its last bytes";
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(plat::recv(a, buffer, sizeof buffer, 0), 0);
  plat::closesocket(a);
}

TEST_F(WinSock, ConnectionRefusedOnAPortWithoutListener) {
  // Opening and closing a listener yields a port number that was free a moment ago and now has
  // nobody listening.
  SOCKET l = listener();
  u_short port = port_of(l);
  plat::closesocket(l);
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAECONNREFUSED));
  plat::closesocket(c);
}

TEST_F(WinSock, PortInUseWhileListeningAndFreeAgainDespiteTimeWait) {
  SOCKET l = listener();
  u_short port = port_of(l);
  SOCKET second = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // bind sets SO_REUSEADDR on this socket too, but on Linux that does not allow sharing a port
  // with a socket that is listening.
  EXPECT_EQ(plat::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEADDRINUSE));
  plat::closesocket(second);

  // Leave a connection whose server side closed first (TIME_WAIT on the listener's port).
  SOCKET c = connected_to(port);
  SOCKET accepted = plat::accept(l, nullptr, nullptr);
  plat::closesocket(accepted);
  char byte;
  // Reading 0 shows that the server's close has reached the client, so the client is certainly the
  // second to close and TIME_WAIT falls on the server's port.
  EXPECT_EQ(plat::recv(c, &byte, 1, 0), 0);
  plat::closesocket(c);
  plat::closesocket(l);

  // Binding the same port succeeds only because bind sets SO_REUSEADDR; the helper's own
  // expectations check it.
  SOCKET again = listener(port);
  EXPECT_EQ(port_of(again), port);
  plat::closesocket(again);
}

TEST_F(WinSock, AcceptFailsOnInjectionAndWhenTheListenerIsClosed) {
  SOCKET l = listener();
  // One failure only: the first accept uses it up and the second really waits.
  net::inject_accept_failures(1, WSAENETDOWN);
  EXPECT_EQ(plat::accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENETDOWN));

  auto waiting = std::async(std::launch::async, [l] {
    SOCKET s = plat::accept(l, nullptr, nullptr);
    // The last error belongs to the thread, so it must be read in the thread that called accept
    // and handed back with the socket.
    return std::make_pair(s, WSAGetLastError());
  });
  // Gives the other thread time to block in accept. If the close came first, the handle lookup
  // would fail with WSAENOTSOCK instead.
  std::this_thread::sleep_for(50ms);
  plat::closesocket(l);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto [s, error] = waiting.get();
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(error, static_cast<int>(WSAEINTR));
}

// A signal that interrupts a waiting accept does not end it: the next client is accepted.
TEST_F(WinSock, AcceptGoesOnAfterAnInterruptingSignal) {
  // Static, so that the handler, a lambda without captures as a C function pointer requires, can
  // reach it.
  static std::atomic<int> delivered{0};
  struct sigaction action {};
  action.sa_handler = [](int) { ++delivered; };  // no SA_RESTART: the kernel returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  SOCKET l = listener();
  // Passes the id of the accepting thread out, so the signal can be aimed at that thread and not
  // at the process as a whole.
  std::promise<pthread_t> accepting;
  auto accepted = std::async(std::launch::async, [&] {
    accepting.set_value(::pthread_self());
    return plat::accept(l, nullptr, nullptr);
  });
  pthread_t thread = accepting.get_future().get();
  std::this_thread::sleep_for(50ms);  // let it reach the accept
  ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
  std::this_thread::sleep_for(20ms);
  // Still waiting after the signal: the EINTR was absorbed by the retry inside accept.
  EXPECT_EQ(accepted.wait_for(0ms), std::future_status::timeout);
  SOCKET c = connected_to(port_of(l));
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  SOCKET a = accepted.get();
  EXPECT_NE(a, INVALID_SOCKET) << WSAGetLastError();
  // Makes sure that the handler ran; without it the test could pass though no signal had
  // interrupted anything.
  EXPECT_GT(delivered.load(), 0);
  plat::closesocket(a);
  plat::closesocket(c);
  plat::closesocket(l);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(WinSock, ClosedOrForeignHandlesAreNotSockets) {
  auto [c, a] = pair();
  plat::closesocket(a);
  EXPECT_EQ(plat::send(a, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTSOCK));
  // A valid handle of the same table but not a socket, so the lookup finds the object and then
  // rejects its type.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(plat::closesocket(reinterpret_cast<SOCKET>(event)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTSOCK));
  // The refused closesocket left the event open, so it still has to be closed here.
  CloseHandle(event);
  plat::closesocket(c);
}

TEST_F(WinSock, AddressesAndNames) {
  EXPECT_EQ(plat::inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(plat::inet_addr("10.1.2.3"), htonl(0x0A010203));
  EXPECT_EQ(plat::inet_addr("localhost"), INADDR_NONE);
  EXPECT_EQ(plat::inet_addr(nullptr), INADDR_NONE);

  for (const char* name : {"127.0.0.1", "localhost"}) {
    hostent* h = plat::gethostbyname(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->h_addrtype, AF_INET);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    in_addr first;
    // The list holds plain char pointers to the address bytes in network order, so they are copied
    // into an in_addr rather than read through a cast.
    std::memcpy(&first, h->h_addr_list[0], sizeof first);
    EXPECT_EQ(ntohl(first.s_addr) >> 24, 127u) << name;
  }
  // Not a host name: refused without asking a resolver.
  EXPECT_EQ(plat::gethostbyname("no such host"), nullptr);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAHOST_NOT_FOUND));
}

}  // namespace
