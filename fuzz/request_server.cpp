// The request server's handling of a client's request sequence (1000-1004 and any other code)
// on a TCP connection from this host, against the fixture plug-ins: device controls that echo,
// grow, throw or end the serving thread, status codes, opens, posted events. Input: the bytes
// the client sends (requests as they travel: header and payload), after which it closes its
// sending side and reads every reply. Every reply must be a whole, well-formed message, and
// the connection must end once the requests are served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "msglib/zrvobject.h"
#include "plat/net.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "plugin_host.h"
#include "request_server.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// One temporary machine whose plug-in folder holds the fixture plug-ins, loaded as the service
// loads them, and one loopback listener for the connections.
struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  fs::path folder = net.root() / "plugins";
  fuzzing::LoopbackListener listener;

  Setting() {
    fs::create_directories(folder);
    fs::copy_file(FIXTURE_HWX, folder / "svcfix_hwx.HWX");
    fs::copy_file(FIXTURE_EVX, folder / "svcfix_evx.EVX");
    // The service loads the plug-ins of its current folder, and they keep their logs beside
    // themselves by the relative path they were loaded by: the process stays in that folder.
    fs::current_path(folder);
    if (!LoadHardwareDlls() || !LoadEventDlls()) std::abort();
  }
  // The fixtures append a line per call; each input starts them afresh.
  void ClearLogs() {
    for (const char* name : {"svcfix_hwx.HWX.log", "svcfix_evx.EVX.log"}) std::ofstream(folder / name, std::ios::trunc);
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every reply is a header with the protocol's identifier and the payload it announces; the
// stream ends between two replies.
void CheckReplies(const std::vector<std::uint8_t>& stream) {
  std::size_t at = 0;
  while (at < stream.size()) {
    Check(stream.size() - at >= sizeof(NpHeader));
    NpHeader h;
    std::memcpy(&h, stream.data() + at, sizeof h);
    Check(ntohs(h.identifier) == NP_IDENTIFIER);
    const std::size_t length = ntohl(h.length);
    Check(length <= NP_MAX_PAYLOAD && stream.size() - at - sizeof h >= length);
    at += sizeof h + length;
  }
}

// Connects; a connect that the fuzzer's timer signal interrupts goes on in the background and
// is waited for.
bool Connect(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  while (::poll(&p, 1, 20000) < 0 && errno == EINTR) {
  }
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 && (p.revents & POLLOUT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setting& s = Shared();
  s.ClearLogs();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(s.listener.port);
  if (client < 0 || !Connect(client, a)) {
    std::fprintf(stderr, "request_server: no connection to the listener: %s\n", std::strerror(errno));
    std::abort();
  }
  timeval bound{20, 0};  // a server that neither answers nor ends the connection is a hang
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  plat::SOCKET accepted = plat::accept(s.listener.socket, nullptr, nullptr);
  if (accepted == plat::INVALID_SOCKET) std::abort();
  HANDLE server = plat::CreateThread(nullptr, 0, ProcessMessage, new ZrvObject(accepted), 0, nullptr);
  if (server == nullptr) std::abort();

  // The client sends from its own thread while this one reads the replies.
  std::thread sender([&] {
    for (std::size_t at = 0; at < size;) {
      ssize_t n = ::send(client, data + at, size - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::vector<std::uint8_t> stream;
  bool orderly = false;  // the server closed after its last reply (not a reset over unread requests)
  for (;;) {
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    Check(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK));  // no time-out: the server ended it
    orderly = n == 0;
    if (n <= 0) break;
    stream.insert(stream.end(), buffer, buffer + n);
  }
  sender.join();
  Check(plat::WaitForSingleObject(server, 20000) == plat::WAIT_OBJECT_0);
  plat::CloseHandle(server);
  // Closed by a reset: a closing client's port would wait in TIME_WAIT, and at this rate the
  // host's ephemeral ports would run out (for every program on it).
  linger now{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(client);
  if (orderly) CheckReplies(stream);
  return 0;
}
