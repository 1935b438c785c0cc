// The platform's pipes against a peer that speaks the socket protocol directly: the handshake
// (request byte; answer, status, pipe type, default time-out and the shared page) and the
// frames (length, then the bytes) that carry the messages.
// Input: byte 0 picks the side and the modes: bit 0 clear, a raw client meets a served
// instance; set, a pipe client meets a raw listener. Bit 1 selects message mode, bits 2-3 the
// reader's buffer size (1, 7, 100, 4096), bit 4 peeks before each read.
// Server side: byte 1 is the request byte, the rest what the client sends after the answer.
// Client side: bytes 1-12 are the listener's answer, byte 13 bit 0 passes a shared page (bit 1:
// one of no size, bit 2: the disconnect flag raised), bit 3 probes with WaitNamedPipe first;
// the rest is what the listener sends after its answer.
// Every read ends (the peer closes its sending side), and the client leaves no descriptor open.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "handshake.h"
#include "unix_socket.h"
#include "plat/pipes.h"
#include "plat/testing/temp_machine.h"
#include "plat/unix_address.h"
#include "support.h"

namespace {

using plat::pipes::detail::Reply;

constexpr const char* kServed = "\\\\.\\pipe\\fuzz_served";
constexpr const char* kListened = "\\\\.\\pipe\\fuzz_listened";

struct Setting {
  plat::testkit::TempNet net{"FUZZ"};
  int listener = -1;
  Setting() {
    // The listener of the client side stands where a serving process would put its socket.
    auto path = plat::pipes::detail::socket_path(net.root(), "fuzz_listened");
    plat::UnixAddress address(path);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address.valid() || listener < 0 || ::bind(listener, address.addr(), address.size()) != 0 ||
        ::listen(listener, 8) != 0)
      std::abort();
  }
};

Setting& Shared() {
  static Setting* setting = new Setting;  // lives to process end: no teardown under libFuzzer
  return *setting;
}

// Stops the run with what went wrong (the input is kept as a finding).
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pipe_framing: %s (last error %u)\n", what, plat::GetLastError());
  std::abort();
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Drains what the other end still sends until it closes (bounded).
void DrainUntilClosed(int fd) {
  char buffer[4096];
  while (fuzzing::Readable(fd, 20000) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Reads on `pipe` until it fails other than with 234, peeking first when asked.
void ReadAll(HANDLE pipe, DWORD buffer_size, bool peek) {
  std::vector<std::uint8_t> buffer(buffer_size);
  buffer.shrink_to_fit();
  for (int n = 0; n < 100000; ++n) {
    if (peek) {
      DWORD read = 0, available = 0, left = 0;
      if (!plat::PeekNamedPipe(pipe, buffer.data(), buffer_size, &read, &available, &left)) return;
      if (read > buffer_size) Fail("a peek gave more than the buffer holds");
    }
    DWORD got = 0;
    BOOL ok = plat::ReadFile(pipe, buffer.data(), buffer_size, &got, nullptr);
    if (got > buffer_size) Fail("a read gave more than the buffer holds");
    if (!ok && plat::GetLastError() != plat::ERROR_MORE_DATA) return;
  }
  Fail("more reads than the input has bytes");
}

void ServerSide(std::uint8_t modes, const std::uint8_t* data, std::size_t size, DWORD buffer_size) {
  if (size < 1) return;
  const bool message = modes & 2;
  HANDLE pipe = plat::CreateNamedPipe(
      kServed, plat::PIPE_ACCESS_DUPLEX,
      (message ? plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE : 0) | plat::PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == plat::INVALID_HANDLE_VALUE) Fail("no instance");
  plat::UnixAddress address(plat::pipes::detail::socket_path(Shared().net.root(), "fuzz_served"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, address.addr(), address.size()) != 0) Fail("no listener");
  const char request = static_cast<char>(data[0]);
  SendAll(fd, data, 1);
  // The listener answers every request at once, and closes unless it granted a connection.
  if (!fuzzing::Readable(fd, 20000)) Fail("no answer to the request");
  Reply reply{};
  int state = -1;
  const ssize_t n = plat::pipes::detail::receive_with_descriptor(fd, &reply, sizeof reply, &state);
  const bool page = state >= 0;
  if (page) ::close(state);
  const bool granted = n == static_cast<ssize_t>(sizeof reply) && reply.status == 0 && request == 'C';
  if (granted != page) Fail("the shared page came without a granted connection, or not with one");
  if (granted) {
    if (!plat::ConnectNamedPipe(pipe, nullptr) && plat::GetLastError() != plat::ERROR_PIPE_CONNECTED)
      Fail("the granted connection did not reach the instance");
    std::thread client([&] {
      SendAll(fd, data + 1, size - 1);
      ::shutdown(fd, SHUT_WR);
      DrainUntilClosed(fd);
    });
    ReadAll(pipe, buffer_size, modes & 16);
    DWORD written = 0;
    plat::WriteFile(pipe, "bye", 3, &written, nullptr);
    plat::DisconnectNamedPipe(pipe);
    client.join();
  }
  ::close(fd);
  plat::CloseHandle(pipe);
}

void ClientSide(std::uint8_t modes, const std::uint8_t* data, std::size_t size, DWORD buffer_size) {
  if (size < 13) return;
  Reply reply;
  std::memcpy(&reply, data, sizeof reply);
  const std::uint8_t how = data[12];
  const std::uint8_t* rest = data + 13;
  const std::size_t rest_size = size - 13;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  // The listener answers every connection the same way until told to stop.
  std::thread listener([&] {
    for (;;) {
      pollfd fds[2] = {{Shared().listener, POLLIN, 0}, {stop, POLLIN, 0}};
      int n = ::poll(fds, 2, 20000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents) return;
      int fd = ::accept4(Shared().listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request = 0;
      if (!fuzzing::Readable(fd, 20000) || ::recv(fd, &request, 1, 0) != 1) {
        ::close(fd);
        continue;
      }
      int state = -1;
      if (how & 1) {
        state = ::memfd_create("fuzz-page", MFD_CLOEXEC);
        if (!(how & 2)) ::ftruncate(state, plat::pipes::detail::kSharedPageSize);
        if ((how & 4) && !(how & 2)) {
          if (void* p = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, state, 0); p != MAP_FAILED) {
            *static_cast<std::uint32_t*>(p) = 1;
            ::munmap(p, sizeof(std::uint32_t));
          }
        }
        plat::pipes::detail::send_with_descriptor(fd, &reply, sizeof reply, state, 0);
      } else {
        SendAll(fd, reinterpret_cast<const std::uint8_t*>(&reply), sizeof reply);
      }
      if (state >= 0) ::close(state);
      if (request == 'C') {
        SendAll(fd, rest, rest_size);
        ::shutdown(fd, SHUT_WR);
        DrainUntilClosed(fd);
      }
      ::close(fd);
    }
  });
  if (how & 8) plat::WaitNamedPipe(kListened, 1);
  HANDLE pipe = plat::CreateFile(kListened, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING,
                                 0, nullptr);
  if (pipe != plat::INVALID_HANDLE_VALUE) {
    DWORD mode = (modes & 2) ? plat::PIPE_READMODE_MESSAGE : 0;
    plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    ReadAll(pipe, buffer_size, modes & 16);
    DWORD written = 0;
    plat::WriteFile(pipe, "hello", 5, &written, nullptr);
    plat::CloseHandle(pipe);
  }
  std::uint64_t one = 1;
  (void)::write(stop, &one, sizeof one);
  listener.join();
  ::close(stop);
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Shared();
  static const DWORD kSizes[] = {1, 7, 100, 4096};
  const std::uint8_t modes = data[0];
  const DWORD buffer_size = kSizes[(modes >> 2) & 3];
  if (modes & 1) {
    // Everything the client side opened is closed again. (The served side's listener keeps its
    // descriptors until its name retires, some time after its last instance, so the count may
    // also fall meanwhile.)
    const int descriptors = fuzzing::OpenDescriptors();
    ClientSide(modes, data + 1, size - 1, buffer_size);
    if (fuzzing::OpenDescriptors() > descriptors) Fail("a descriptor stayed open");
  } else {
    ServerSide(modes, data + 1, size - 1, buffer_size);
  }
  return 0;
}
