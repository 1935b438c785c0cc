/*
 * Serves a console firmware over a local socket that stands in for a phone line, one caller at a
 * time. A worker thread accepts a connection, strips the framing from what arrives and hands each
 * payload to the firmware. Answers return through Line, which frames them and writes them to the
 * attached socket under a mutex. When the caller drops, the line is detached and the firmware
 * reset before the next accept.
 */
#include "boardsim/modem_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace boardsim {

void LineFraming::FromLine(const BYTE* bytes, std::size_t count, const Payload& payload) {
  for (std::size_t i = 0; i < count; ++i) {
    // The attention byte counts only between frames; inside one it is data, hence the byte-by-byte
    // feed.
    if (bytes[i] == KRELLE_ATTENTION && decoder_.Between()) {
      payload({KRELLE_ATTENTION});
      continue;
    }
    decoder_.Feed(bytes + i, 1, [&](PacketBuffer* frame) {
      std::vector<BYTE> packet(frame->ReadPosition(), frame->ReadPosition() + frame->Length());
      PacketBufferPool::Free(frame, "modem_port", __LINE__);
      payload(packet);
    });
  }
}

std::vector<BYTE> LineFraming::ToLine(const std::vector<BYTE>& packet) {
  // Worst case for SLIP: each byte escaped into two, plus a delimiter at both ends.
  std::vector<BYTE> line(2 * packet.size() + 2);
  line.resize(SlipEncode(packet.data(), static_cast<DWORD>(packet.size()), line.data(), static_cast<DWORD>(line.size())));
  return line;
}

std::filesystem::path line_path(const std::filesystem::path& root, const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return root / "sim" / (lower + ".line");
}

void ModemPort::Line::send_to_host(std::span<const std::uint8_t> packet) {
  std::vector<BYTE> line = LineFraming::ToLine({packet.begin(), packet.end()});
  std::lock_guard hold(mutex_);
  if (fd_ >= 0 && !line.empty()) (void)!::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

void ModemPort::Line::SendRaw(const BYTE* bytes, std::size_t count) {
  std::lock_guard hold(mutex_);
  if (fd_ >= 0) (void)!::send(fd_, bytes, count, MSG_NOSIGNAL);
}

void ModemPort::Line::Attach(int fd) {
  std::lock_guard hold(mutex_);
  fd_ = fd;
}

void ModemPort::Line::Detach() {
  std::lock_guard hold(mutex_);
  fd_ = -1;
}

ModemPort::ModemPort(const std::filesystem::path& root, const std::string& name, ConsoleFirmware& firmware)
    : firmware_(firmware), listener_(line_path(root, name)), thread_([this] { Run(); }) {}

void ModemPort::Stop() {
  if (!thread_.joinable()) return;
  listener_.stop();
  thread_.join();
}

void ModemPort::Run() {
  for (;;) {
    int fd = listener_.accept();
    if (fd < 0) return;
    // Serve detaches the line before returning, so no sender can use the descriptor once it is
    // closed.
    Serve(fd);
    ::close(fd);
  }
}

void ModemPort::Serve(int fd) {
  LineFraming framing;
  bool first = true;
  line_.Attach(fd);
  std::vector<BYTE> bytes(64 * 1024);
  while (listener_.wait_readable(fd)) {
    ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the line has dropped
    const BYTE* at = bytes.data();
    std::size_t count = static_cast<std::size_t>(n);
    // The first byte of a connection is consumed whatever its value, and never reaches the
    // framing.
    if (first) {
      first = false;
      if (at[0] == kLineCalling) line_.SendRaw(reinterpret_cast<const BYTE*>(kKrelleRequest), std::strlen(kKrelleRequest));
      ++at;
      --count;
    }
    framing.FromLine(at, count, [&](const std::vector<BYTE>& payload) { firmware_.from_host(payload, line_); });
  }
  line_.Detach();
  firmware_.reset();  // the carrier is gone: so is the console's session
}

}  // namespace boardsim
