// The client operations against a scripted server, the client's pipe open and the legacy
// driver-type query.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "plat/clock.h"
#include "plat/pipes.h"
#include "plat/sync.h"
#include "test_support.h"

using namespace msgtest;

namespace {

// What the scripted server does with a request, chosen by the request's argument word.
enum Script : DWORD {
  kAnswerData = 1,     // data reply: result 0, the input reversed as output (4 bytes if none)
  kNoPlugin = 2,       // status reply 2
  kException = 1064,   // status reply 1064
  kHangUp = 77,        // closes the connection instead of answering
  kMoreData = 234,     // data reply: result 234, no output
};

DWORD ScriptedConnection(void* parameter) {
  auto* connection = static_cast<ZrvObject*>(parameter);
  for (;;) {
    NpMessage m;
    if (connection->RecvMessage(&m) != 0) break;
    std::vector<BYTE> in(static_cast<BYTE*>(m.payload), static_cast<BYTE*>(m.payload) + m.length);
    std::free(m.payload);
    DWORD error = 0;
    DWORD script = m.code == ZRV_REQUEST_OPEN ? (m.argument == 8 ? 0u : m.argument) : m.argument;
    if (script == kHangUp) break;
    if (m.code == ZRV_REQUEST_OPEN) {
      error = connection->SendStatus(script, 0, 0);
    } else if (script == kAnswerData) {
      std::vector<BYTE> out(in.rbegin(), in.rend());
      if (out.empty()) out = {9, 8, 7, 6};
      error = connection->SendMessage(out.data(), static_cast<DWORD>(out.size()), 0, 0, 0);
    } else if (script == kMoreData) {
      error = connection->SendMessage(nullptr, 0, 234, 0, 0);
    } else {
      error = connection->SendStatus(script, 0, 0);
    }
    if (error) break;
  }
  connection->Close();
  delete connection;
  return 0;
}

// One scripted server per transport for the whole program.
struct ScriptedServers {
  std::string pipe = UniquePipeName("scripted");
  WORD port = FreePort();
  ScriptedServers() {
    std::thread([name = pipe] { NpServer(name.c_str(), ScriptedConnection, 1); }).detach();
    std::thread([port = port] { SockServer(port, ScriptedConnection, 1); }).detach();
  }
  // Waits until the pipe server has an instance free (the counter build tries its opens
  // without pauses, so it would give up while the server makes the next instance).
  void AwaitPipeInstance() const {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!plat::WaitNamedPipe(pipe.c_str(), 1000) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
};

ScriptedServers& Servers() {
  static ScriptedServers* servers = new ScriptedServers;
  return *servers;
}

class ClientOps : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (GetParam() == Transport::Pipe) Servers().AwaitPipeInstance();
      client_ = std::make_unique<ZrvObject>();
      BOOL open = GetParam() == Transport::Pipe ? client_->OpenPipe(Servers().pipe.c_str())
                                                : client_->OpenSocket("127.0.0.1", Servers().port);
      if (open) return;
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "scripted server not reachable";
  }
  // The server closes its connection: a pipe instance is disconnected first (233 for the
  // client), a socket is reset or closed (10054).
  DWORD hungUp() const { return GetParam() == Transport::Pipe ? 233 : 10054; }
  std::unique_ptr<ZrvObject> client_;
};

TEST_P(ClientOps, IoControlReplies) {
  struct Case {
    DWORD script;
    DWORD result;
    std::vector<BYTE> output;
  } cases[] = {{kAnswerData, 0, {3, 2, 1}}, {kMoreData, 234, {}}, {kNoPlugin, 2, {}}, {kException, 1064, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    BYTE in[] = {1, 2, 3};
    void* reply = reinterpret_cast<void*>(1);
    DWORD length = 99;
    EXPECT_EQ(client_->ZrvIoControl(c.script, in, sizeof in, &reply, &length), c.result);
    ASSERT_EQ(length, c.output.size());
    if (c.output.empty()) {
      EXPECT_EQ(reply, nullptr);
    } else {
      EXPECT_EQ(std::memcmp(reply, c.output.data(), length), 0);
    }
    std::free(reply);
  }
}

TEST_P(ClientOps, StatusReplies) {
  struct Case {
    DWORD script;
    DWORD result;
    DWORD length;
  } cases[] = {{kAnswerData, 0, 4}, {kNoPlugin, 2, 0}, {kException, 1064, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    void* reply = reinterpret_cast<void*>(1);
    DWORD length = 99;
    EXPECT_EQ(client_->ZrvStatus(c.script, &reply, &length), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(reply == nullptr, c.length == 0);
    std::free(reply);
  }
}

TEST_P(ClientOps, TransportFailureGivesTheErrorAndNoOutput) {
  if (kCounterBuild) ::testing::internal::CaptureStderr();
  void* reply = reinterpret_cast<void*>(1);
  DWORD length = 99;
  EXPECT_EQ(client_->ZrvIoControl(kHangUp, nullptr, 0, &reply, &length), hungUp());
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(length, 0u);
  if (kCounterBuild) {
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: ZrvObject::ZrvIoControl(RecvMessage) failed Error Code = " + std::to_string(hungUp()));
  }
}

TEST_P(ClientOps, StatusAfterTheConnectionIsGone) {
  client_->ZrvClose();
  void* reply = reinterpret_cast<void*>(1);
  DWORD length = 99;
  EXPECT_NE(client_->ZrvStatus(kAnswerData, &reply, &length), 0u);
  EXPECT_EQ(reply, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ClientOps, ::testing::Values(Transport::Pipe, Transport::Socket),
                         [](const auto& info) { return Name(info.param); });

TEST(ZrvOpen, OpensForAServedTypeOnly) {
  struct Case {
    DWORD mask;
    BOOL opened;
  } cases[] = {{8, TRUE}, {kNoPlugin, FALSE}, {kHangUp, FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    ZrvObject client;
    Servers().AwaitPipeInstance();
    EXPECT_EQ(client.ZrvOpen(Servers().pipe.c_str(), c.mask), c.opened);
    EXPECT_NE(client.handle, plat::INVALID_HANDLE_VALUE);  // open also when refused; the caller closes
    if (c.mask == kNoPlugin) {
      // The refused connection still carries requests.
      void* reply = nullptr;
      DWORD length = 0;
      EXPECT_EQ(client.ZrvIoControl(kAnswerData, nullptr, 0, &reply, &length), 0u);
      std::free(reply);
    }
    client.ZrvClose();
  }
}

// Five tries; the page and agent builds pause 500 ms after each, the counter build does not.
TEST(ZrvOpen, AbsentPipeFailsAfterFiveTries) {
  ZrvObject client;
  DWORD before = plat::GetTickCount();
  EXPECT_FALSE(client.ZrvOpen(UniquePipeName("absent").c_str(), 8));
  DWORD elapsed = plat::GetTickCount() - before;
  if (kCounterBuild) {
    EXPECT_LT(elapsed, 500u);
  } else {
    EXPECT_GE(elapsed, 2500u);
    EXPECT_LT(elapsed, 5000u);
  }
}

// A stand-in for the legacy request server: answers one 208-byte request with `reply`.
class LegacyServer {
 public:
  explicit LegacyServer(std::vector<DWORD> reply) {
    HANDLE pipe = plat::CreateNamedPipe("\\\\.\\pipe\\QorZarv", plat::PIPE_ACCESS_DUPLEX,
                                        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE, 1, 208, 208, 0,
                                        nullptr);
    EXPECT_NE(pipe, plat::INVALID_HANDLE_VALUE) << plat::GetLastError();
    served_ = std::async(std::launch::async, [pipe, reply] {
      DWORD code = 0;
      if (plat::ConnectNamedPipe(pipe, nullptr) || plat::GetLastError() == plat::ERROR_PIPE_CONNECTED) {
        BYTE request[208] = {};
        DWORD read = 0;
        if (plat::ReadFile(pipe, request, sizeof request, &read, nullptr)) {
          std::memcpy(&code, request, 4);
          BYTE answer[208] = {};
          std::memcpy(answer, reply.data(), reply.size() * 4);
          DWORD written = 0;
          plat::WriteFile(pipe, answer, read, &written, nullptr);
          plat::FlushFileBuffers(pipe);
        }
        plat::DisconnectNamedPipe(pipe);
      }
      plat::CloseHandle(pipe);
      return code;
    });
  }
  DWORD RequestCode() { return Await(served_); }

 private:
  std::future<DWORD> served_;
};

TEST(LegacyDriverType, AnsweredRefusedAndAbsent) {
  {
    LegacyServer server({8, 0});
    EXPECT_EQ(GetLegacyDriverType("."), 8u);
    EXPECT_EQ(server.RequestCode(), LEGACY_REQUEST_DRIVER_TYPE);
  }
  {
    LegacyServer server({1, 1});
    EXPECT_EQ(GetLegacyDriverType("MSGTEST"), 0u);
    server.RequestCode();
  }
  // A name stays a moment after its last instance closed (callers wait for a server's next
  // instance then); only after that is the pipe absent.
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (plat::WaitNamedPipe("\\\\.\\pipe\\QorZarv", 1) || plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND) {
    ASSERT_LT(std::chrono::steady_clock::now(), gone_by) << "the pipe's name stays";
    std::this_thread::sleep_for(5ms);
  }
  auto started = std::chrono::steady_clock::now();
  if (kCounterBuild) ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetLegacyDriverType("."), 0u);
  if (kCounterBuild) {
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR:CallNamedPipe FAILED LastError=2");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // an absent pipe fails at once
  EXPECT_EQ(GetLegacyDriverType("NOSUCHMACHINE"), 0u);
}

}  // namespace
