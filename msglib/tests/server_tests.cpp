// The pipe and socket servers: one thread per client, instance limits, failures they survive
// and failures that end them.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/security_descriptor.h"
#include "plat/sync.h"
#include "test_support.h"

using namespace msgtest;

namespace {

// Echoes every request until the client leaves; owns, closes and deletes its connection.
DWORD EchoConnection(void* parameter) {
  auto* connection = static_cast<ZrvObject*>(parameter);
  for (;;) {
    NpMessage m;
    if (connection->RecvMessage(&m) != 0) break;
    DWORD error = connection->SendMessage(m);
    std::free(m.payload);
    if (error) break;
  }
  connection->Close();
  delete connection;
  return 0;
}

// A server function running on a thread of its own; the test ends with it still serving.
void RunDetached(std::function<DWORD()> server) { std::thread([server] { server(); }).detach(); }

// One request through an open connection: the echo comes back.
void ExpectEcho(ZrvObject& client, DWORD tag) {
  DWORD replyArgument = 0, replyCode = 0;
  ASSERT_EQ(client.TransactMessage(&tag, sizeof tag, 1002, tag, &replyArgument, &replyCode), 0u);
  EXPECT_EQ(replyArgument, tag);
  EXPECT_EQ(replyCode, 1002u);
}

// Fails when a handle made between the two marks is still open (handles count up by 4 and are
// never reused, so the marks bracket everything the code between them created).
void ExpectNothingLeftOpenBetween(HANDLE before, HANDLE after) {
  for (auto h = reinterpret_cast<std::uintptr_t>(before) + 4; h < reinterpret_cast<std::uintptr_t>(after); h += 4) {
    EXPECT_EQ(plat::handle_lookup(reinterpret_cast<HANDLE>(h)), nullptr) << "handle " << h << " left open";
  }
}

HANDLE Mark() {
  HANDLE mark = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  plat::CloseHandle(mark);
  return mark;
}

// Opens a client, trying again for a while (a server makes its next instance after a client).
std::unique_ptr<ZrvObject> OpenPipeClient(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = std::make_unique<ZrvObject>();
    if (client->OpenPipe(name.c_str())) return client;
  }
  ADD_FAILURE() << "no pipe instance for " << name;
  return nullptr;
}

TEST(NpServer, ServesTwoClientsAtOnceWhenDetached) {
  std::string name = UniquePipeName("detached");
  RunDetached([name] { return NpServer(name.c_str(), EchoConnection, 1); });
  auto first = OpenPipeClient(name);
  auto second = OpenPipeClient(name);
  ASSERT_TRUE(first && second);
  ExpectEcho(*second, 2);
  ExpectEcho(*first, 1);
}

TEST(NpServer, ServesOneClientAtATimeWhenNotDetached) {
  std::string name = UniquePipeName("serial");
  RunDetached([name] { return NpServer(name.c_str(), EchoConnection, 0); });
  auto first = OpenPipeClient(name);
  ASSERT_TRUE(first);
  ExpectEcho(*first, 1);
  ZrvObject waiting;
  EXPECT_FALSE(waiting.OpenPipe(name.c_str()));  // no second instance while the first is served
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
  first->Close();
  auto second = OpenPipeClient(name);
  ASSERT_TRUE(second);
  ExpectEcho(*second, 2);
}

// The instance limit: 255 clients are served at once, the 256th cannot connect, and once
// clients leave the server takes new ones again (it waits on a full instance count instead of
// giving up).
TEST(NpServer, FullInstanceCountRefusesTheNextClientAndRecovers) {
  std::string name = UniquePipeName("full");
  RunDetached([name] { return NpServer(name.c_str(), EchoConnection, 1); });
  std::vector<std::unique_ptr<ZrvObject>> clients;
  for (DWORD i = 0; i < 255; ++i) {
    clients.push_back(OpenPipeClient(name));
    ASSERT_TRUE(clients.back()) << i;
  }
  for (DWORD i = 0; i < clients.size(); ++i) ExpectEcho(*clients[i], i);

  ZrvObject refused;
  EXPECT_FALSE(refused.OpenPipe(name.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);

  clients.clear();
  auto later = OpenPipeClient(name);
  ASSERT_TRUE(later);
  ExpectEcho(*later, 7);
}

// Clients that connect and leave at once (presence probes) may come and go before the server
// waits for them; the server drops them and goes on.
TEST(NpServer, SurvivesClientsThatComeAndGo) {
  std::string name = UniquePipeName("probes");
  RunDetached([name] { return NpServer(name.c_str(), EchoConnection, 1); });
  for (int i = 0; i < 50; ++i) {
    HANDLE probe = plat::CreateFile(name.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                    plat::OPEN_EXISTING, 0, nullptr);
    if (probe != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(probe);
  }
  auto client = OpenPipeClient(name);
  ASSERT_TRUE(client);
  ExpectEcho(*client, 3);
}

// A connection whose thread cannot be started is closed (and its object freed); the next
// client is served.
TEST(NpServer, ClosesTheConnectionWhenItsThreadCannotStart) {
  std::string name = UniquePipeName("nothread");
  std::atomic<bool> started{false};
  RunDetached([name, &started] {
    plat::threads::inject_creation_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
    started = true;
    return NpServer(name.c_str(), EchoConnection, 1);
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);
  auto dropped = OpenPipeClient(name);
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->TransactMessage(nullptr, 0, 1000, 0, nullptr, nullptr), 0u);
  auto served = OpenPipeClient(name);
  ASSERT_TRUE(served);
  ExpectEcho(*served, 4);
}

TEST(NpServer, ReturnsWhenNoInstanceCanBeCreated) {
  // Another machine's pipes cannot be served from here.
  EXPECT_EQ(NpServer("\\\\ELSEWHERE\\pipe\\X", EchoConnection, 1), 0u);
}

TEST(PipeSecurity, AttributesAdmitSystemAndAdministratorsOnly) {
  static plat::SECURITY_ATTRIBUTES attributes;  // the descriptor lives as long as the process
  ASSERT_EQ(GetPipeSecurityAttributes(&attributes), 0u);
  EXPECT_EQ(attributes.nLength, 12u);
  EXPECT_EQ(attributes.bInheritHandle, TRUE);
  EXPECT_EQ(plat::security::grant_of(&attributes), plat::security::Grant::system_admins);
}

// A peer that is neither LocalSystem nor an administrator is refused by the server's pipe.
TEST(PipeSecurity, UnprivilegedPeerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  std::string name = UniquePipeName("secure");
  HANDLE instance = NpCreatePipe(name.c_str());
  ASSERT_NE(instance, plat::INVALID_HANDLE_VALUE);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    HANDLE h = plat::CreateFile(name.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                plat::OPEN_EXISTING, 0, nullptr);
    _exit(h == plat::INVALID_HANDLE_VALUE ? static_cast<int>(plat::GetLastError() & 0xFF) : 0);
  }
  EXPECT_EQ(plat::testkit::wait_child(child, kBound), static_cast<int>(plat::ERROR_ACCESS_DENIED));
  // An administrator (this process) is admitted.
  ZrvObject admin;
  EXPECT_TRUE(admin.OpenPipe(name.c_str()));
  plat::CloseHandle(instance);
}

class SockServerTest : public ::testing::Test {
 protected:
  // Starts a server on a free port and waits until it accepts.
  WORD Start(int detach = 1) {
    WORD port = FreePort();
    RunDetached([port, detach] { return SockServer(port, EchoConnection, detach); });
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      ZrvObject probe;
      if (probe.OpenSocket("127.0.0.1", port)) return port;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "server did not start";
    return port;
  }
};

// 255 clients are served at once; one more is closed at accept until one of them leaves.
TEST_F(SockServerTest, ServesAtMost255ClientsAtOnce) {
  WORD port = Start();
  std::vector<std::unique_ptr<ZrvObject>> clients;
  for (DWORD i = 0; i < SOCK_MAX_CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<ZrvObject>());
    ASSERT_TRUE(clients.back()->OpenSocket("127.0.0.1", port)) << i;
    ExpectEcho(*clients.back(), i);
  }
  for (DWORD i = 0; i < clients.size(); ++i) ExpectEcho(*clients[i], i + 1000);
  ZrvObject refused;
  ASSERT_TRUE(refused.OpenSocket("127.0.0.1", port));  // the kernel completes the connect
  DWORD tag = 7, argument = 0, code = 0;
  EXPECT_NE(refused.TransactMessage(&tag, sizeof tag, 1002, tag, &argument, &code), 0u);
  clients.pop_back();
  // The slot is free once the departed client's thread has ended.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    ZrvObject later;
    served = later.OpenSocket("localhost", port) &&
             later.TransactMessage(&tag, sizeof tag, 1002, tag, &argument, &code) == 0;
  }
  EXPECT_TRUE(served);
}

// Out of descriptors or buffers at accept: the server waits a little, tries again and goes on.
TEST_F(SockServerTest, ResourceShortageAtAcceptPausesAndGoesOn) {
  for (DWORD error : {plat::WSAEMFILE, plat::WSAENOBUFS}) {
    SCOPED_TRACE(error);
    WORD port = Start();
    constexpr int kFailures = 3;
    plat::net::inject_accept_failures(kFailures, error);
    auto start = std::chrono::steady_clock::now();
    // The accept under way takes this client; the failures come with the accepts after it.
    ZrvObject first, next;
    ASSERT_TRUE(first.OpenSocket("127.0.0.1", port));
    ExpectEcho(first, 1);
    ASSERT_TRUE(next.OpenSocket("127.0.0.1", port));
    // Accepted only after the failed tries, each followed by its pause: no spinning.
    ExpectEcho(next, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, plat::clock::real_duration(SOCK_ACCEPT_RETRY_MS) * kFailures);
  }
}

// Connects that arrive faster than they are accepted wait in the listener's queue: none of a burst
// is left to retransmit its SYN (the first retry would come only after a second).
TEST_F(SockServerTest, ABurstOfConnectsIsQueuedWithoutRetries) {
  plat::SOCKET listener = SockListen(0);
  ASSERT_NE(listener, plat::INVALID_SOCKET);
  sockaddr_in address{};
  int length = sizeof address;
  plat::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBurst = 64;
  std::vector<pollfd> connects;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    connects.push_back({fd, POLLOUT, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + 800ms;  // well below the first SYN retry
  int connected = 0;
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    ::poll(connects.data(), connects.size(), 10);
    connected = 0;
    for (auto& c : connects) connected += (c.revents & POLLOUT) != 0;
  }
  EXPECT_EQ(connected, kBurst);
  for (auto& c : connects) ::close(c.fd);
  plat::closesocket(listener);
  plat::WSACleanup();
}

TEST_F(SockServerTest, AcceptFailureEndsItAndItStartsAgainOnThePort) {
  WORD port = FreePort();
  auto server = std::async(std::launch::async, [port] { return SockServer(port, EchoConnection, 1); });
  auto client = std::make_unique<ZrvObject>();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!client->OpenSocket("127.0.0.1", port) && std::chrono::steady_clock::now() < deadline) {
    client = std::make_unique<ZrvObject>();
    std::this_thread::sleep_for(2ms);
  }
  plat::net::inject_accept_failures(1, plat::WSAENETDOWN);
  ExpectEcho(*client, 1);  // served, while the server's next accept fails
  ZrvObject wake;
  wake.OpenSocket("127.0.0.1", port);  // lets a waiting accept return and take the failure
  EXPECT_EQ(Await(server), 0u);
  client.reset();

  auto again = std::async(std::launch::async, [port] { return SockServer(port, EchoConnection, 1); });
  ZrvObject next;
  deadline = std::chrono::steady_clock::now() + kBound;
  while (!next.OpenSocket("127.0.0.1", port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ExpectEcho(next, 2);
  plat::net::inject_accept_failures(1, plat::WSAENETDOWN);
  ZrvObject wakeAgain;
  wakeAgain.OpenSocket("127.0.0.1", port);
  EXPECT_EQ(Await(again), 0u);
}

// An accept that fails ends the server, which gives back its listener's WinSock reference.
TEST_F(SockServerTest, AcceptFailureReleasesTheListenersReference) {
  WORD port = FreePort();
  const int references = plat::net::startup_count();
  plat::net::inject_accept_failures(1, plat::WSAENETDOWN);
  EXPECT_EQ(SockServer(port, EchoConnection, 1), 0u);
  EXPECT_EQ(plat::net::startup_count(), references);
}

// A port already taken: the listener gives up and keeps neither a socket nor a WinSock reference.
TEST_F(SockServerTest, ListenFailureClosesItsSocket) {
  plat::SOCKET first = SockListen(0);
  ASSERT_NE(first, plat::INVALID_SOCKET);
  sockaddr_in address{};
  int length = sizeof address;
  plat::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
  WORD port = ntohs(address.sin_port);
  HANDLE before = Mark();
  const int references = plat::net::startup_count();
  EXPECT_EQ(SockListen(port), plat::INVALID_SOCKET);
  ExpectNothingLeftOpenBetween(before, Mark());
  EXPECT_EQ(plat::net::startup_count(), references);
  EXPECT_EQ(SockServer(port, EchoConnection, 1), 0u);
  plat::closesocket(first);
}

TEST(SockClient, ConnectTable) {
  WORD closedPort = FreePort();
  struct Case {
    const char* host;
    bool listening;
    bool connects;
  } cases[] = {{"127.0.0.1", true, true}, {"localhost", true, true}, {"no such host", true, false},
               {"127.0.0.1", false, false}};
  plat::SOCKET listener = SockListen(0);
  sockaddr_in address{};
  int length = sizeof address;
  plat::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  WORD openPort = ntohs(address.sin_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    HANDLE before = Mark();
    int references = plat::net::startup_count();
    plat::SOCKET s = SockOpenClient(c.host, c.listening ? openPort : closedPort);
    EXPECT_EQ(s != plat::INVALID_SOCKET, c.connects);
    if (s != plat::INVALID_SOCKET) {
      EXPECT_EQ(plat::net::startup_count(), references + 1);  // the connection's own reference
      plat::closesocket(s);
      plat::WSACleanup();
    }
    // A failed open keeps neither a socket nor a reference.
    ExpectNothingLeftOpenBetween(before, Mark());
    EXPECT_EQ(plat::net::startup_count(), references);
  }
  plat::closesocket(listener);
}

TEST(SockClient, OnlyTheClientsOwnOpenReleasesAReference) {
  plat::SOCKET listener = SockListen(0);
  sockaddr_in address{};
  int length = sizeof address;
  plat::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int references = plat::net::startup_count();
  auto client = std::make_unique<ZrvObject>();
  ASSERT_TRUE(client->OpenSocket("127.0.0.1", ntohs(address.sin_port)));
  auto accepted = std::make_unique<ZrvObject>(plat::accept(listener, nullptr, nullptr));
  EXPECT_EQ(plat::net::startup_count(), references + 1);
  accepted->Close();
  EXPECT_EQ(plat::net::startup_count(), references + 1);
  client->ZrvClose();
  EXPECT_EQ(plat::net::startup_count(), references);
  plat::closesocket(listener);
}

}  // namespace
