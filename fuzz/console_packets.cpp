// The console's link protocol receiving whatever the board sends: acknowledgements, packets
// with their CRCs, fragments and reassembly, alerts and replies, over an in-memory transport.
// Input: byte 0 bit 0 sends one message first (so that acknowledgements have something to
// match); the rest is the received packets, each [length, 2 bytes little-endian][bytes].
// The link then ends; every message the session kept is taken and the session closed, and no
// packet buffer or handle may be left behind.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "kpxproto.h"
#include "plat/handles.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "support.h"

namespace {

class FuzzTransport : public ConsoleTransport {
 public:
  FuzzTransport() : ConsoleTransport(0) {
    read_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    write_event_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  ~FuzzTransport() override {
    for (PacketBuffer* p : inbound_) PacketBufferPool::Free(p, "fuzz", __LINE__);
  }
  BOOL Connect(const char*, const char*) override { return TRUE; }
  BOOL WaitForConnection(const char*, HANDLE connected_event) override {
    if (connected_event) plat::SetEvent(connected_event);
    return TRUE;
  }
  BOOL CloseConnection() override {
    Break();
    return TRUE;
  }
  BOOL WritePacket(PacketBuffer* packet) override {
    {
      std::lock_guard hold(mutex_);
      if (closed_) return FALSE;
    }
    if (packet->AutoFree()) PacketBufferPool::Free(packet, "fuzz", __LINE__);
    return TRUE;
  }
  BOOL ReadPacket(PacketBuffer** packet) override {
    std::lock_guard hold(mutex_);
    *packet = nullptr;
    if (closed_) return FALSE;
    if (!inbound_.empty()) {
      *packet = inbound_.front();
      inbound_.pop_front();
      if (inbound_.empty()) drained_.notify_all();
    }
    return TRUE;
  }

  void Deliver(const std::uint8_t* bytes, std::size_t size) {
    PacketBuffer* p = PacketBufferPool::Allocate();
    if (p == nullptr) return;
    for (std::size_t i = 0; i < size; ++i) p->AppendByte(bytes[i]);
    {
      std::lock_guard hold(mutex_);
      inbound_.push_back(p);
    }
    plat::SetEvent(read_event_);
  }
  // Waits until the session has taken every packet: a packet taken is handled before the next
  // read, which then finds the link closed.
  bool WaitDrained() {
    std::unique_lock hold(mutex_);
    return drained_.wait_for(hold, std::chrono::seconds(10), [&] { return inbound_.empty(); });
  }
  void Break() {
    {
      std::lock_guard hold(mutex_);
      closed_ = true;
    }
    plat::SetEvent(read_event_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  bool closed_ = false;
  std::deque<PacketBuffer*> inbound_;
};

plat::testkit::TempNet& Net() {
  static auto* net = new plat::testkit::TempNet("FUZZ");  // lives to process end
  return *net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Net();
  const std::size_t handles = plat::handle_count();
  const int buffers = PacketBufferPool::InUseCount();
  {
    auto* transport = new FuzzTransport;
    ConsoleSession session;
    if (!session.Open(transport, nullptr, nullptr)) std::abort();
    if (data[0] & 1) {
      ConsoleMessage m{};
      m.type = CONSOLE_MSG_REPLY;
      m.length = 2;
      session.ConsoleSend(&m, nullptr);
    }
    for (const auto& packet : fuzzing::Parts(data + 1, size - 1)) {
      CheckPacket(packet.data(), packet.size());
      transport->Deliver(packet.data(), packet.size());
    }
    if (!transport->WaitDrained()) std::abort();  // the protocol thread stopped taking packets
    transport->Break();
    ConsoleMessage m;
    for (int n = 0; n < 10000 && session.KpxWaitForMessage(0x1000, &m); ++n) {
      if (m.length > sizeof m.body) std::abort();
    }
    while (session.PopAlert(&m)) {
      if (m.length > sizeof m.body) std::abort();
    }
    session.Close();
  }
  if (PacketBufferPool::InUseCount() != buffers) std::abort();  // a packet buffer leaked
  if (plat::handle_count() != handles) std::abort();            // a handle leaked
  return 0;
}
