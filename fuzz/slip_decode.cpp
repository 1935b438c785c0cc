// The modem line's SLIP decoder as the modem transport's read thread runs it. Input: byte 0
// picks the size of the pieces the rest is fed in (1 to 256 bytes), the rest is the line.
// Every frame must be 1 to 4096 bytes, no more frames than END bytes may come out, each frame
// must come back unchanged through the encoder and a fresh decoder, and no pool buffer may be
// left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dlserial.h"

namespace {
std::vector<BYTE> Bytes(const PacketBuffer* frame) {
  return {frame->ReadPosition(), frame->ReadPosition() + frame->Length()};
}

void CheckRoundTrip(const std::vector<BYTE>& frame) {
  std::vector<BYTE> line(2 * frame.size() + 2);
  DWORD n = SlipEncode(frame.data(), static_cast<DWORD>(frame.size()), line.data(), static_cast<DWORD>(line.size()));
  if (n == 0) std::abort();
  SlipDecoder again;
  int frames = 0;
  again.Feed(line.data(), n, [&](PacketBuffer* back) {
    if (++frames > 1 || Bytes(back) != frame) std::abort();
    PacketBufferPool::Free(back, "fuzz", __LINE__);
  });
  if (frames != 1) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0];
  const int in_use = PacketBufferPool::InUseCount();
  std::size_t ends = 0;
  for (std::size_t i = 1; i < size; ++i) ends += data[i] == SLIP_END;
  std::size_t frames = 0;
  {
    SlipDecoder decoder;
    for (std::size_t at = 1; at < size; at += piece) {
      std::size_t n = size - at < piece ? size - at : piece;
      decoder.Feed(data + at, n, [&](PacketBuffer* frame) {
        ++frames;
        if (frame->Length() == 0 || frame->Length() > kSlipFrameMax) std::abort();
        CheckRoundTrip(Bytes(frame));
        PacketBufferPool::Free(frame, "fuzz", __LINE__);
      });
    }
  }
  if (frames > ends) std::abort();
  if (PacketBufferPool::InUseCount() != in_use) std::abort();
  return 0;
}
