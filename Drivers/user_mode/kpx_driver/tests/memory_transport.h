// A console transport held in memory, for tests: packets the session writes are recorded (and
// handed to an optional peer), packets a test or peer delivers are queued for the session.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kpxproto.h"
#include "plat/clock.h"
#include "plat/errors.h"
#include "plat/sync.h"

namespace kpxtest {

struct WrittenPacket {
  std::vector<BYTE> bytes;
  DWORD tick;  // clock tick count when written
};

class MemoryTransport : public ConsoleTransport {
 public:
  using Peer = std::function<void(const std::vector<BYTE>&)>;

  explicit MemoryTransport(int type = 0) : ConsoleTransport(type) {
    read_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    write_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  ~MemoryTransport() override {
    for (PacketBuffer* p : inbound_) PacketBufferPool::Free(p, "memory_transport", __LINE__);
  }

  // What the peer hears: the attention on connecting, then every packet written.
  void SetPeer(Peer peer) { peer_ = std::move(peer); }
  void FailConnect(DWORD error) { connect_error_ = error; }
  // Acknowledge every kind-1 packet at once, as a well-behaved board does.
  void AckEverything() {
    SetPeer([this](const std::vector<BYTE>& b) {
      if (b.size() > 2 && b[0] == CONSOLE_PACKET_DATA_ACK) Deliver({CONSOLE_PACKET_ACK, b[1]});
    });
  }

  BOOL Connect(const char*, const char*) override { return Establish(); }
  BOOL WaitForConnection(const char*, HANDLE connected_event) override {
    if (!Establish()) return FALSE;
    if (connected_event) plat::SetEvent(connected_event);
    return TRUE;
  }
  BOOL CloseConnection() override {
    Break();
    return TRUE;
  }
  BOOL WritePacket(PacketBuffer* packet) override {
    std::vector<BYTE> bytes(packet->ReadPosition(), packet->ReadPosition() + packet->Length());
    {
      std::lock_guard hold(mutex_);
      if (closed_) return FALSE;
      written_.push_back({bytes, plat::GetTickCount()});
    }
    changed_.notify_all();
    plat::SetEvent(write_event_);
    if (packet->AutoFree()) PacketBufferPool::Free(packet, "memory_transport", __LINE__);
    if (peer_) peer_(bytes);
    return TRUE;
  }
  BOOL ReadPacket(PacketBuffer** packet) override {
    std::lock_guard hold(mutex_);
    *packet = nullptr;
    if (closed_) return FALSE;
    if (!inbound_.empty()) {
      *packet = inbound_.front();
      inbound_.pop_front();
    }
    return TRUE;
  }

  // Queues one received packet for the session.
  void Deliver(const std::vector<BYTE>& bytes) {
    PacketBuffer* p = PacketBufferPool::Allocate();
    for (BYTE b : bytes) p->AppendByte(b);
    {
      std::lock_guard hold(mutex_);
      if (closed_) {
        PacketBufferPool::Free(p, "memory_transport", __LINE__);
        return;
      }
      inbound_.push_back(p);
    }
    plat::SetEvent(read_event_);
  }
  // The link dies: reads and writes fail from now on, and the protocol thread is woken.
  void Break() {
    {
      std::lock_guard hold(mutex_);
      closed_ = true;
    }
    plat::SetEvent(read_event_);
    changed_.notify_all();
  }

  std::vector<WrittenPacket> Written() {
    std::lock_guard hold(mutex_);
    return written_;
  }
  // Waits (bounded, real time) until `count` packets have been written.
  bool WaitWritten(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return written_.size() >= count; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return closed_; });
  }

 private:
  BOOL Establish() {
    if (connect_error_) {
      plat::SetLastError(connect_error_);
      return FALSE;
    }
    if (peer_) peer_({0x8A});  // the attention
    return TRUE;
  }

  Peer peer_;
  DWORD connect_error_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::deque<PacketBuffer*> inbound_;
  std::vector<WrittenPacket> written_;
};

// A link packet of the board's: header, data and both CRCs. Fields left at -1 follow the data.
inline std::vector<BYTE> MakePacket(BYTE kind, BYTE sequence, const std::vector<BYTE>& data, int fragments = 1,
                                    int total_length = -1, int data_length = -1) {
  ConsolePacket h{kind,
                  sequence,
                  static_cast<WORD>(total_length < 0 ? data.size() : total_length),
                  0,
                  static_cast<WORD>(fragments),
                  static_cast<WORD>(data_length < 0 ? data.size() : data_length),
                  0};
  h.header_crc = ConsoleCrc16(&h, 10);
  std::vector<BYTE> bytes(reinterpret_cast<BYTE*>(&h), reinterpret_cast<BYTE*>(&h) + sizeof h);
  bytes.insert(bytes.end(), data.begin(), data.end());
  WORD crc = ConsoleCrc16(bytes.data(), bytes.size());
  bytes.push_back(static_cast<BYTE>(crc));
  bytes.push_back(static_cast<BYTE>(crc >> 8));
  return bytes;
}

// The bytes of a console message {type, body length, body}.
inline std::vector<BYTE> MessageData(WORD type, const std::vector<BYTE>& body) {
  std::vector<BYTE> m = {static_cast<BYTE>(type), static_cast<BYTE>(type >> 8), static_cast<BYTE>(body.size()),
                         static_cast<BYTE>(body.size() >> 8)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A "w s" body: status word and text.
inline std::vector<BYTE> StatusText(WORD status, const std::string& text) {
  std::vector<BYTE> b = {static_cast<BYTE>(status), static_cast<BYTE>(status >> 8),
                         static_cast<BYTE>(text.size()), static_cast<BYTE>(text.size() >> 8)};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

}  // namespace kpxtest
