// The device protocol's frames from both ends. Input: byte 0 bit 0 picks the side.
// Bit 0 clear: a device handle meets a raw device server. Byte 0 bit 1 opens the handle
// overlapped; the rest is the server's frames, each [control][length][bytes]: control bit 0
// writes the tag of the request being answered over the frame's first four bytes. The server
// answers the open with the first frame, then each request with frames until one carries the
// request's tag and a status (it also sends stale, short and foreign frames), and closes once
// the frames run out. The handle reads, writes and makes device controls (overlapped: two at
// once, one cancelled) until the device fails.
// Bit 0 set: the simulators' device server meets a raw client. The rest is the client's
// frames, each [length, 2 bytes little-endian][bytes]; every answer must be a whole response
// to a request that was sent, and the server must end the connection when the client does.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "plat/device_protocol.h"
#include "plat/io.h"
#include "plat/testing/temp_machine.h"
#include "plat/unix_address.h"
#include "sim/device_server.h"
#include "support.h"

namespace {

namespace wire = plat::devices::wire;

// A device of the simulators' kind: reads give a few bytes, writes are taken, controls echo.
class EchoSession : public sim::DeviceSession {
 public:
  explicit EchoSession(fuzzing::LiveCount& live) : live_(live) { live_.add(1); }
  ~EchoSession() override { live_.add(-1); }
  void read(std::uint32_t max_bytes, sim::Reply reply) override {
    static const std::uint8_t kData[] = {1, 2, 3, 4, 5, 6, 7, 8};
    reply.send(0, std::span<const std::uint8_t>(kData, std::min<std::size_t>(max_bytes, sizeof kData)));
  }
  void write(std::span<const std::uint8_t>, sim::Reply reply) override { reply.send(0); }
  void control(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size, sim::Reply reply) override {
    if (code == 0) return;  // held: answered by nobody until the handle goes
    reply.send(code & 0xFF, in.subspan(0, std::min<std::size_t>(in.size(), out_size)));
  }

 private:
  fuzzing::LiveCount& live_;
};

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  int raw_listener = wire::listen_socket(wire::socket_path(net.root(), "FUZZRAW"));
  fuzzing::LiveCount sessions;  // ended on the server's threads once their clients have gone
  sim::DeviceServer served{net.root(), "FUZZSIM", [this](DWORD access, DWORD& error) -> std::unique_ptr<sim::DeviceSession> {
                             if (access == 0) {
                               error = plat::ERROR_ACCESS_DENIED;
                               return nullptr;
                             }
                             return std::make_unique<EchoSession>(sessions);
                           }};
  Setting() {
    if (raw_listener < 0) std::abort();
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

// Sends one frame (a frame is never sent in part), through the fuzzer's timer signal.
void SendFrame(int fd, const void* bytes, std::size_t size) {
  while (::send(fd, bytes, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The raw server of one handle: answers as the input says, then closes.
void RawServer(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  // Sends frames until one answers `tag` (or the frames run out: false).
  auto answer = [&](std::uint32_t tag, bool any) {
    while (at + 2 <= size) {
      const std::uint8_t control = data[at];
      std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
      std::vector<std::uint8_t> frame(data + at + 2, data + at + 2 + length);
      at += 2 + length;
      if ((control & 1) && frame.size() >= 4) std::memcpy(frame.data(), &tag, 4);
      SendFrame(fd, frame.data(), frame.size());
      std::uint32_t carried = 0;
      if (frame.size() >= 4) std::memcpy(&carried, frame.data(), 4);
      if (frame.size() >= sizeof(wire::ResponseHeader) && (any || carried == tag)) return true;
    }
    return false;
  };
  std::vector<std::uint8_t> request(sizeof(wire::RequestHeader) + wire::max_payload);
  bool open = true;
  for (bool first = true; open;) {
    if (!fuzzing::Readable(fd, 20000)) break;
    ssize_t got = ::recv(fd, request.data(), request.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(wire::RequestHeader))) break;
    wire::RequestHeader header;
    std::memcpy(&header, request.data(), sizeof header);
    if (header.op == static_cast<std::uint32_t>(wire::Op::cancel)) continue;  // never answered
    open = answer(header.tag, first);
    first = false;
  }
  ::close(fd);
}

void HandleSide(std::uint8_t modes, const std::uint8_t* data, std::size_t size) {
  Setting& s = Shared();
  std::thread server([&] {
    if (!fuzzing::Readable(s.raw_listener, 20000)) std::abort();
    int fd = ::accept4(s.raw_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    RawServer(fd, data, size);
  });
  const bool overlapped = modes & 2;
  HANDLE device = plat::CreateFile("\\\\.\\FUZZRAW", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                   plat::OPEN_EXISTING, overlapped ? plat::FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (device != plat::INVALID_HANDLE_VALUE) {
    std::uint8_t in[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (int n = 0; n < 1000; ++n) {
      std::vector<std::uint8_t> out(1 + n % 40), out2(24);
      out.shrink_to_fit();
      DWORD moved = 0, moved2 = 0;
      BOOL ok;
      if (overlapped) {
        plat::OVERLAPPED first{}, second{};
        BOOL a = plat::ReadFile(device, out.data(), static_cast<DWORD>(out.size()), &moved, &first);
        BOOL b = plat::DeviceIoControl(device, 0x22, in, sizeof in, out2.data(), static_cast<DWORD>(out2.size()),
                                       &moved2, &second);
        if (!b && plat::GetLastError() == plat::ERROR_IO_PENDING) b = plat::GetOverlappedResult(device, &second, &moved2, TRUE);
        plat::CancelIo(device);
        if (!a && plat::GetLastError() == plat::ERROR_IO_PENDING) a = plat::GetOverlappedResult(device, &first, &moved, TRUE);
        ok = a || b || plat::GetLastError() == plat::ERROR_OPERATION_ABORTED;
      } else {
        switch (n % 3) {
          case 0: ok = plat::ReadFile(device, out.data(), static_cast<DWORD>(out.size()), &moved, nullptr); break;
          case 1: ok = plat::WriteFile(device, in, sizeof in, &moved, nullptr); break;
          default:
            ok = plat::DeviceIoControl(device, 0x22, in, sizeof in, out.data(), static_cast<DWORD>(out.size()), &moved,
                                       nullptr);
        }
      }
      if (moved > std::max<std::size_t>(out.size(), sizeof in) || moved2 > out2.size()) std::abort();
      if (!ok && plat::GetLastError() == plat::ERROR_GEN_FAILURE) break;  // the device went away
    }
    plat::CloseHandle(device);
  }
  server.join();
}

void ServerSide(const std::uint8_t* data, std::size_t size) {
  int fd = wire::connect_socket(wire::socket_path(Shared().net.root(), "FUZZSIM"));
  if (fd < 0) std::abort();
  std::set<std::uint32_t> asked;
  auto take_answers = [&](int wait_ms) {
    std::vector<std::uint8_t> frame(sizeof(wire::ResponseHeader) + wire::max_payload + 1);
    while (fuzzing::Readable(fd, wait_ms)) {
      ssize_t got = ::recv(fd, frame.data(), frame.size(), 0);
      if (got <= 0) return false;
      if (got < static_cast<ssize_t>(sizeof(wire::ResponseHeader)) ||
          got > static_cast<ssize_t>(sizeof(wire::ResponseHeader) + wire::max_payload))
        std::abort();  // not a whole response
      std::uint32_t tag;
      std::memcpy(&tag, frame.data(), sizeof tag);
      if (!asked.count(tag)) std::abort();  // an answer to nothing that was asked
      wait_ms = 0;
    }
    return true;
  };
  for (const auto& frame : fuzzing::Parts(data, size)) {
    if (frame.size() >= 8) {
      std::uint32_t tag;
      std::memcpy(&tag, frame.data() + 4, sizeof tag);
      asked.insert(tag);
    }
    SendFrame(fd, frame.data(), frame.size());
    if (!take_answers(0)) break;
  }
  ::shutdown(fd, SHUT_WR);
  // The server ends the connection once the client has: every answer comes before the end.
  for (;;) {
    if (!fuzzing::Readable(fd, 20000)) std::abort();
    if (!take_answers(0)) break;
  }
  ::close(fd);
  if (!Shared().sessions.wait_none()) std::abort();  // the server kept the handle's session
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Shared();
  if (data[0] & 1) ServerSide(data + 1, size - 1);
  else HandleSide(data[0], data + 1, size - 1);
  return 0;
}
