/*
 * Turns packets into SLIP frames and line bytes back into packets, and builds and checks the data
 * records that carry line bytes over the modem pipe. The encoder and the record functions keep no
 * state. The decoder keeps a partly received frame between calls to Feed, so the line may be cut
 * into pieces at any byte.
 */
#include "dlserial.h"

#include <cstring>

namespace {
constexpr const char* kUnit = "dlserial";
}

// The bytes 01 C0 become C0 01 DB DC C0, so the count returned is 5.
DWORD SlipEncode(const BYTE* bytes, DWORD count, BYTE* out, DWORD capacity) {
  DWORD n = 0;
  auto put = [&](BYTE b) {
    if (n >= capacity) return false;
    out[n++] = b;
    return true;
  };
  if (!put(SLIP_END)) return 0;
  for (DWORD i = 0; i < count; ++i) {
    bool ok = bytes[i] == SLIP_END   ? put(SLIP_ESC) && put(SLIP_ESC_END)
              : bytes[i] == SLIP_ESC ? put(SLIP_ESC) && put(SLIP_ESC_ESC)
                                     : put(bytes[i]);
    if (!ok) return 0;
  }
  return put(SLIP_END) ? n : 0;
}

void SlipDecoder::Reset() {
  if (frame_) PacketBufferPool::Free(frame_, kUnit, __LINE__);
  frame_ = nullptr;
  state_ = State::kInFrame;
  discarding_ = false;
}

void SlipDecoder::Discard() {
  state_ = State::kDiscard;
  ++dropped_;
}

void SlipDecoder::Feed(const BYTE* bytes, std::size_t count, const Deliver& deliver) {
  for (std::size_t i = 0; i < count; ++i) {
    BYTE b = bytes[i];
    if (discarding_) {  // a frame that got no buffer: everything up to the next END goes
      if (b == SLIP_END) discarding_ = false;
      continue;
    }
    if (!frame_) {
      frame_ = PacketBufferPool::Allocate();
      state_ = State::kInFrame;
      if (!frame_) {
        ++dropped_;
        // An END here closes an empty frame, so nothing is left to skip; after another byte the
        // rest of the frame must go, or its tail would be taken for a new frame.
        discarding_ = b != SLIP_END;
        continue;
      }
    }
    switch (state_) {
      case State::kInFrame:
        if (b == SLIP_END) {
          if (frame_->Length() > 0) {
            PacketBuffer* whole = frame_;
            // Cleared before the call because the frame now belongs to the receiver, and a later
            // Reset must not free it again.
            frame_ = nullptr;
            deliver(whole);
          }
        } else if (b == SLIP_ESC) {
          state_ = State::kEscape;
        } else if (!frame_->AppendByte(b)) {
          Discard();
        }
        break;
      case State::kEscape:
        if (b == SLIP_ESC_END || b == SLIP_ESC_ESC) {
          if (frame_->AppendByte(b == SLIP_ESC_END ? SLIP_END : SLIP_ESC)) state_ = State::kInFrame;
          else Discard();
        } else {
          Discard();
        }
        break;
      case State::kDiscard:
        if (b == SLIP_END) {
          frame_->Reset();
          state_ = State::kInFrame;
        }
        break;
    }
  }
}

DWORD BuildModemDataRecord(const BYTE* bytes, DWORD count, BYTE* out) {
  // Bytes past the limit are left out: 600 bytes give a message of 520, and the caller has to send
  // the other 88 in another record.
  if (count > kModemDataMax) count = kModemDataMax;
  const DWORD kind = kModemDataKind;
  std::memcpy(out, &kind, 4);
  std::memcpy(out + 4, &count, 4);
  if (count) std::memcpy(out + kModemDataHeader, bytes, count);
  return kModemDataHeader + count;
}

DWORD ModemRecordKind(const BYTE* message, DWORD size) {
  DWORD kind = 0;
  if (size >= 4) std::memcpy(&kind, message, 4);
  return kind;
}

BOOL IsModemDataRecord(const BYTE* message, DWORD size) {
  if (size < kModemDataHeader || ModemRecordKind(message, size) != kModemDataKind) return FALSE;
  DWORD length = 0;
  std::memcpy(&length, message + 4, 4);
  // The size is at least the header here, so the subtraction cannot wrap.
  return length <= size - kModemDataHeader && length + kModemDataHeader == size;
}
