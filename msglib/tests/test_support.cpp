/*
 * Builds both ends of one connection inside a single test, over a named pipe or a loopback socket,
 * and moves raw bytes through their handles. Connect opens the client before it completes the
 * server's side, so one thread can do both. Header and Pattern make bytes with known content,
 * which WriteRaw can send and a ReadRaw result can be compared with. Pipe names and ports are
 * chosen afresh for each connection, so tests need no fixed ones.
 */
#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "plat/clock.h"
#include "plat/net.h"
#include "plat/pipes.h"

namespace msgtest {

std::string Name(Transport t) { return t == Transport::Pipe ? "Pipe" : "Socket"; }

TempMachine::TempMachine() { plat::clock::set_scale(50); }

// The process id separates test processes and the atomic counter separates calls within one: the
// first call with "pair" in process 123 ends in pair_123_1.
std::string UniquePipeName(const char* base) {
  static std::atomic<int> counter{0};
  return std::string("\\\\.\\pipe\\") + base + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

namespace {
sockaddr_in Loopback(WORD port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

WORD PortOf(plat::SOCKET s) {
  sockaddr_in a{};
  int length = sizeof a;
  plat::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}
}  // namespace

WORD FreePort() {
  plat::WSADATA data;
  plat::WSAStartup(plat::MAKEWORD(1, 1), &data);
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Bound to port 0, the socket got a port from the system; it has to be read back before the
  // close.
  WORD port = PortOf(s);
  plat::closesocket(s);
  plat::WSACleanup();
  return port;
}

Pair Connect(Transport t) {
  Pair pair;
  pair.client = std::make_unique<ZrvObject>();
  if (t == Transport::Pipe) {
    std::string name = UniquePipeName("pair");
    HANDLE instance = NpCreatePipe(name.c_str());
    EXPECT_NE(instance, plat::INVALID_HANDLE_VALUE) << plat::GetLastError();
    EXPECT_TRUE(pair.client->OpenPipe(name.c_str())) << plat::GetLastError();
    BOOL connected = plat::ConnectNamedPipe(instance, nullptr);
    // The client has already opened the pipe, so ConnectNamedPipe may return false with error 535;
    // that counts as connected too.
    EXPECT_TRUE(connected || plat::GetLastError() == 535) << plat::GetLastError();
    pair.server = std::make_unique<ZrvObject>(instance);
  } else {
    plat::WSADATA data;
    plat::WSAStartup(plat::MAKEWORD(1, 1), &data);
    plat::SOCKET listener = plat::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(plat::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(plat::listen(listener, 5), 0);
    EXPECT_TRUE(pair.client->OpenSocket("127.0.0.1", PortOf(listener))) << plat::GetLastError();
    // The listen backlog lets the client's connection complete before this accept runs.
    plat::SOCKET accepted = plat::accept(listener, nullptr, nullptr);
    EXPECT_NE(accepted, plat::INVALID_SOCKET);
    plat::closesocket(listener);
    plat::WSACleanup();
    pair.server = std::make_unique<ZrvObject>(accepted);
  }
  return pair;
}

// The ASSERT macros need a void function, and a failure ends this function only: the calling test
// goes on.
void WriteRaw(ZrvObject& end, const std::vector<BYTE>& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(plat::WriteFile(end.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      << plat::GetLastError();
  ASSERT_EQ(written, bytes.size());
}

std::pair<std::vector<BYTE>, DWORD> ReadRaw(ZrvObject& end, DWORD size) {
  std::vector<BYTE> buffer(size);
  DWORD read = 0;
  DWORD error = plat::ReadFile(end.handle, buffer.data(), size, &read, nullptr) ? 0 : plat::GetLastError();
  // Cut to the bytes that arrived even when the read failed, so partial data and its error come
  // back together.
  buffer.resize(read);
  return {buffer, error};
}

// Writes 20 bytes in network order: length at 0, identifier at 4, the two single bytes at 6 and 7,
// then code, argument and extra at 8, 12 and 16. The length is stored as passed, with no check
// against a body; 20 becomes 00 00 00 14.
std::vector<BYTE> Header(DWORD length, WORD identifier, DWORD code, DWORD argument, DWORD extra, BYTE byte6,
                         BYTE byte7) {
  std::vector<BYTE> h(20);
  auto put32 = [&](int at, DWORD v) {
    DWORD n = htonl(v);
    std::memcpy(h.data() + at, &n, 4);
  };
  put32(0, length);
  WORD id = htons(identifier);
  std::memcpy(h.data() + 4, &id, 2);
  h[6] = byte6;
  h[7] = byte7;
  put32(8, code);
  put32(12, argument);
  put32(16, extra);
  return h;
}

std::vector<BYTE> Pattern(DWORD n) {
  std::vector<BYTE> p(n);
  // Gives 3, 10, 17 and so on, wrapping at 256 (i = 37 gives 262, stored as 6). As 7 is odd, 256
  // neighbouring bytes all differ, so a shifted or lost byte shows.
  for (DWORD i = 0; i < n; ++i) p[i] = static_cast<BYTE>(i * 7 + 3);
  return p;
}

}  // namespace msgtest
