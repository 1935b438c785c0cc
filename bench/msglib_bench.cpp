// Request round trips (device control 1002, 32 bytes each way) beside a raw ping-pong of the
// same 52 bytes on the same kind of connection, over a pipe and over TCP (each apart, and both in
// turns inside one benchmark); and the time to serve
// 255 clients connected at once; and an accepted TCP connection with the owner lookup the service
// makes for each client, beside the bare accept. Runs on a temporary machine, loopback only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msglib/servers.h"
#include "msglib/zrvobject.h"
#include "plat/clock.h"
#include "plat/net.h"
#include "plat/pipes.h"
#include "plat/testing/temp_machine.h"
#include "ratio_reporter.h"
#include "raw_exchange.h"
#include "turns.h"

namespace {

constexpr DWORD kPayload = 32;
constexpr DWORD kFrame = 20 + kPayload;  // what one request puts on the wire
constexpr int kClients = 255;

std::string g_requestPipe = "\\\\.\\pipe\\bench_request";
std::string g_rawPipe = "\\\\.\\pipe\\bench_raw";
WORD g_requestPort = 0;
WORD g_rawPort = 0;

DWORD AnswerConnection(void* parameter) {
  auto* connection = static_cast<ZrvObject*>(parameter);
  BYTE out[kPayload] = {};
  for (;;) {
    NpMessage m;
    if (connection->RecvMessage(&m) != 0) break;
    std::free(m.payload);
    if (connection->SendMessage(out, kPayload, 0, 0, 0) != 0) break;
  }
  delete connection;
  return 0;
}

WORD FreePort() {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int length = sizeof a;
  plat::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  plat::closesocket(s);
  return ntohs(a.sin_port);
}

using bench::ReadFull;

void StartServers() {
  std::thread([] { NpServer(g_requestPipe.c_str(), AnswerConnection, 1); }).detach();
  g_requestPort = FreePort();
  std::thread([] { SockServer(g_requestPort, AnswerConnection, 1); }).detach();

  bench::ServeRawPipe<kFrame>(g_rawPipe.c_str());

  g_rawPort = FreePort();
  plat::SOCKET listener = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_rawPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  plat::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  plat::listen(listener, 5);
  std::thread([listener] {
    for (;;) {
      plat::SOCKET s = plat::accept(listener, nullptr, nullptr);
      if (s == plat::INVALID_SOCKET) return;
      bench::RawEcho<kFrame>(plat::socket_handle(s));
      plat::closesocket(s);
    }
  }).detach();
}

std::unique_ptr<ZrvObject> OpenClient(bool pipe) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto client = std::make_unique<ZrvObject>();
    if (pipe ? client->OpenPipe(g_requestPipe.c_str()) : client->OpenSocket("127.0.0.1", g_requestPort)) return client;
  }
  return nullptr;
}

void Request(benchmark::State& state, bool pipe) {
  auto client = OpenClient(pipe);
  if (!client) return state.SkipWithError("no server");
  BYTE in[kPayload] = {};
  for (auto _ : state) {
    void* reply = nullptr;
    DWORD length = 0;
    DWORD result = client->ZrvIoControl(5, in, kPayload, &reply, &length);
    if (result != 0 || length != kPayload) return state.SkipWithError("request failed");
    std::free(reply);
  }
}

// The raw client end of the same kind of connection (pipe or TCP).
struct RawEnd {
  HANDLE h = plat::INVALID_HANDLE_VALUE;
  plat::SOCKET s = plat::INVALID_SOCKET;
  explicit RawEnd(bool pipe) {
    for (int attempt = 0; attempt < 1000 && h == plat::INVALID_HANDLE_VALUE; ++attempt) {
      if (pipe) {
        h = plat::CreateFile(g_rawPipe.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                             plat::OPEN_EXISTING, 0, nullptr);
      } else {
        s = SockOpenClient("127.0.0.1", g_rawPort);
        if (s != plat::INVALID_SOCKET) h = plat::socket_handle(s);
      }
    }
  }
  ~RawEnd() {
    if (s != plat::INVALID_SOCKET) {
      plat::closesocket(s);
      plat::WSACleanup();
    } else if (h != plat::INVALID_HANDLE_VALUE) {
      plat::CloseHandle(h);
    }
  }
};

void Raw(benchmark::State& state, bool pipe) {
  RawEnd raw(pipe);
  if (raw.h == plat::INVALID_HANDLE_VALUE) return state.SkipWithError("no raw server");
  BYTE buffer[kFrame] = {};
  for (auto _ : state) {
    DWORD written = 0;
    if (!plat::WriteFile(raw.h, buffer, kFrame, &written, nullptr) || !ReadFull(raw.h, buffer, kFrame)) {
      return state.SkipWithError("raw exchange failed");
    }
  }
}

// Request and raw times, measured in turns: [0] pipe, [1] TCP.
bench::Turns g_turns[2];

void InTurns(benchmark::State& state, bool pipe) {
  auto client = OpenClient(pipe);
  RawEnd raw(pipe);
  if (!client || raw.h == plat::INVALID_HANDLE_VALUE) return state.SkipWithError("no server");
  BYTE in[kPayload] = {};
  BYTE buffer[kFrame] = {};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    void* reply = nullptr;
    DWORD length = 0;
    if (client->ZrvIoControl(5, in, kPayload, &reply, &length) != 0 || length != kPayload)
      return state.SkipWithError("request failed");
    std::free(reply);
    g_turns[pipe ? 0 : 1].add_work(start);
    start = std::chrono::steady_clock::now();
    DWORD written = 0;
    if (!plat::WriteFile(raw.h, buffer, kFrame, &written, nullptr) || !ReadFull(raw.h, buffer, kFrame))
      return state.SkipWithError("raw exchange failed");
    g_turns[pipe ? 0 : 1].add_bound(start);
  }
}

// 255 clients connect one after another, each with one request answered, and stay connected;
// then each of the 255 connected clients sends one more request at once, all are answered, and
// all leave.
void Serve255(benchmark::State& state, bool pipe) {
  BYTE in[kPayload] = {};
  for (auto _ : state) {
    std::vector<std::unique_ptr<ZrvObject>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(OpenClient(pipe));
      if (!clients.back()) return state.SkipWithError("client could not connect");
      void* reply = nullptr;
      DWORD length = 0;
      if (clients.back()->ZrvIoControl(5, in, kPayload, &reply, &length) != 0) return state.SkipWithError("no reply");
      std::free(reply);
    }
    for (auto& client : clients) client->SendMessage(in, kPayload, ZRV_REQUEST_IO_CONTROL, 5, 0);
    for (auto& client : clients) {
      void* reply = nullptr;
      DWORD length = 0, code = 0;
      if (client->RecvMessage(&reply, &length, &code, nullptr, nullptr) != 0) return state.SkipWithError("no reply");
      std::free(reply);
    }
    clients.clear();
  }
}

// One loopback connection made and accepted, then both ends closed; with `lookup`, the accepted
// one's peer is also looked up by owner (the kernel's socket diagnostics), as the service does
// for every TCP client. The bare accept is the bound: the difference is the lookup's cost.
void Accept(benchmark::State& state, bool lookup) {
  plat::SOCKET listener = SockListen(0);
  if (listener == plat::INVALID_SOCKET) return state.SkipWithError("no listener");
  sockaddr_in address{};
  int length = sizeof address;
  plat::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    linger reset{1, 0};  // closed with a reset: no TIME_WAIT piles up over the iterations
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      return state.SkipWithError("connect failed");
    }
    plat::SOCKET accepted = plat::accept(listener, nullptr, nullptr);
    if (accepted == plat::INVALID_SOCKET) return state.SkipWithError("accept failed");
    if (lookup) {
      uid_t owner = 0;
      if (plat::net::tcp_peer_owner(accepted, &owner) != plat::net::PeerOwner::owned)
        return state.SkipWithError("owner not found");
      benchmark::DoNotOptimize(owner);
    }
    ::close(client);
    plat::closesocket(accepted);
  }
  plat::closesocket(listener);
  plat::WSACleanup();
}

BENCHMARK_CAPTURE(Request, Pipe, true);
BENCHMARK_CAPTURE(Raw, Pipe, true);
BENCHMARK_CAPTURE(Request, Tcp, false);
BENCHMARK_CAPTURE(Raw, Tcp, false);
BENCHMARK_CAPTURE(InTurns, Pipe, true)->Iterations(20000);
BENCHMARK_CAPTURE(InTurns, Tcp, false)->Iterations(20000);
BENCHMARK_CAPTURE(Serve255, Pipe, true)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Serve255, Tcp, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Accept, Bare, false)->Iterations(5000);
BENCHMARK_CAPTURE(Accept, OwnerLookup, true)->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  std::optional<plat::testkit::TempNet> net;
  net.emplace("BENCH");
  plat::clock::set_scale(1000);  // retry pauses of the client open stay short
  plat::WSADATA data;
  plat::WSAStartup(plat::MAKEWORD(1, 1), &data);
  StartServers();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"request/raw Pipe", "Request/Pipe", "Raw/Pipe"},
                          {"request/raw Tcp ", "Request/Tcp", "Raw/Tcp"},
                          {"accept with owner lookup/bare accept", "Accept/OwnerLookup/iterations:5000",
                           "Accept/Bare/iterations:5000"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int kind = 0; kind < 2; ++kind) {
    if (g_turns[kind].empty()) continue;
    const char* name = kind == 0 ? "Pipe" : "Tcp ";
    std::printf("ratio request/raw in turns %s %.2f\n", name, g_turns[kind].sum_ratio());
    std::printf("ratio request/raw in turns %s, medians %.2f\n", name, g_turns[kind].median_ratio());
  }
  std::fflush(stdout);
  net.reset();
  _exit(0);  // server threads are still waiting for clients
}
