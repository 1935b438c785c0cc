// The board message record, its checked conversions and the payload cursor.
#include "KpxMessage.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Stores a message as one flat byte record: an id word, a length word and a 1000-byte payload,
// with numbers low byte first. KpxPayloadCursor walks that payload for builders and readers.
// Writes are bounded by the full payload and reads by the used length at the time the cursor was
// made, so a builder sets the length after writing. An access outside these bounds throws
// MemoryException, while a wrong message id throws Exception.
[[noreturn]] void out_of_payload() { throw MemoryException(nullptr, 0, nullptr); }

// Assembling the value from bytes makes the result independent of the host's byte order and of the
// pointer's alignment.
WORD load16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
void store16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
// Each byte is widened to DWORD before the shift, since a byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit.
DWORD load32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
void store32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace

// Zeroing the whole record matters because operator== compares every byte, including those past
// the length.
KpxMessage::KpxMessage() { std::memset(bytes_, 0, sizeof bytes_); }

KpxMessage::KpxMessage(WORD id) : KpxMessage() { SetId(id); }

WORD KpxMessage::GetId() const { return load16(bytes_); }
void KpxMessage::SetId(WORD id) { store16(bytes_, id); }
WORD KpxMessage::GetLength() const { return load16(bytes_ + 2); }
void KpxMessage::SetLength(WORD length) { store16(bytes_ + 2, length); }
// The length word may claim more than the record holds, so 0xFFFF counts as 1000 here while
// GetLength still returns it raw.
std::size_t KpxMessage::UsedLength() const { return std::min<std::size_t>(GetLength(), kKpxPayloadSize); }

// Checks only the byte at `offset`; a caller that touches more must check the rest itself.
BYTE* KpxMessage::Payload(std::size_t offset) {
  if (offset >= kKpxPayloadSize) out_of_payload();
  return bytes_ + kKpxHeaderSize + offset;
}

const BYTE* KpxMessage::Payload(std::size_t offset) const {
  if (offset >= kKpxPayloadSize) out_of_payload();
  return bytes_ + kKpxHeaderSize + offset;
}

WORD KpxMessage::GetWord(std::size_t offset) const {
  // Tests the second byte first, so offset 999 throws before anything is read. SetWord does the
  // same before it writes.
  Payload(offset + 1);
  return load16(Payload(offset));
}

void KpxMessage::SetWord(std::size_t offset, WORD value) {
  Payload(offset + 1);
  store16(Payload(offset), value);
}

// The span points into this message and must not outlive it.
std::span<const BYTE> KpxMessage::Wire() const { return {bytes_, kKpxHeaderSize + UsedLength()}; }

KpxMessage KpxMessage::FromBytes(std::span<const BYTE> bytes) {
  KpxMessage message;
  // Short input leaves the rest zero, and surplus bytes are cut off.
  std::memcpy(message.bytes_, bytes.data(), std::min(bytes.size(), sizeof message.bytes_));
  return message;
}

bool KpxMessage::operator==(const KpxMessage& other) const {
  return std::memcmp(bytes_, other.bytes_, sizeof bytes_) == 0;
}

void KpxThrowUnlessId(const KpxMessage& message, WORD id) {
  if (message.GetId() != id) throw Exception(1, 0);
}

static bool is_update_request(const KpxMessage& message) {
  return message.GetId() == KpxMsg::UpdateBios || message.GetId() == KpxMsg::UpdateApplication;
}

const KpxMessage& KpxConvertUpdateRequest(const KpxMessage& message) {
  if (!is_update_request(message)) throw Exception(1, 0);
  return message;
}

// Same test as KpxConvertUpdateRequest, but failure throws a default-constructed Exception.
const KpxMessage& KpxCheckUpdateRequest(const KpxMessage& message) {
  if (!is_update_request(message)) throw Exception();
  return message;
}

// ---- cursor

KpxPayloadCursor::KpxPayloadCursor(KpxMessage& message, std::size_t offset)
    : start_(message.Data() + kKpxHeaderSize),
      rstart_(start_),
      position_(offset),
      limit_(message.UsedLength()) {
  // An offset equal to the payload size is allowed: the cursor stands at the end, with no room
  // left.
  if (offset > kKpxPayloadSize) out_of_payload();
}

KpxPayloadCursor::KpxPayloadCursor(const KpxMessage& message, std::size_t offset)
    : start_(nullptr), rstart_(message.Data() + kKpxHeaderSize), position_(offset), limit_(message.UsedLength()) {
  if (offset > kKpxPayloadSize) out_of_payload();
}

BYTE* KpxPayloadCursor::Writable(std::size_t n) {
  // A cursor over a const message has a null start_ and so refuses every write.
  if (start_ == nullptr || n > kKpxPayloadSize - position_) out_of_payload();
  BYTE* at = start_ + position_;
  position_ += n;
  count_ += static_cast<DWORD>(n);
  return at;
}

const BYTE* KpxPayloadCursor::Readable(std::size_t n) {
  // The position may lie beyond the used length, and without the first test the unsigned
  // subtraction would wrap and let the read through.
  if (position_ > limit_ || n > limit_ - position_) out_of_payload();
  const BYTE* at = rstart_ + position_;
  position_ += n;
  return at;
}

KpxPayloadCursor& KpxPayloadCursor::PutWord(WORD value) {
  store16(Writable(2), value);
  return *this;
}

KpxPayloadCursor& KpxPayloadCursor::PutDword(DWORD value) {
  store32(Writable(4), value);
  return *this;
}

KpxPayloadCursor& KpxPayloadCursor::PutFloat(float value) { return PutDword(std::bit_cast<DWORD>(value)); }

KpxPayloadCursor& KpxPayloadCursor::PutByte(BYTE value) {
  *Writable(1) = value;
  return *this;
}

KpxPayloadCursor& KpxPayloadCursor::PutString(const char* text) {
  if (text != nullptr) PutBytes(text, std::strlen(text));
  return *this;
}

// A null source writes nothing and leaves the position alone, even when n is not 0.
KpxPayloadCursor& KpxPayloadCursor::PutBytes(const void* source, std::size_t n) {
  if (source != nullptr && n != 0) std::memcpy(Writable(n), source, n);
  return *this;
}

KpxPayloadCursor& KpxPayloadCursor::PutCountedString(const char* text) {
  std::size_t n = text ? std::strlen(text) : 0;
  if (n > kKpxPayloadSize) out_of_payload();
  if (2 + n > kKpxPayloadSize - position_) out_of_payload();  // all or nothing
  PutWord(static_cast<WORD>(n));
  return PutBytes(text, n);
}

WORD KpxPayloadCursor::GetWord() { return load16(Readable(2)); }
DWORD KpxPayloadCursor::GetDword() { return load32(Readable(4)); }
float KpxPayloadCursor::GetFloat() { return std::bit_cast<float>(GetDword()); }
BYTE KpxPayloadCursor::GetByte() { return *Readable(1); }

// The destination needs n + 1 bytes for the terminator. A null destination returns without moving
// the cursor.
void KpxPayloadCursor::GetString(char* destination, std::size_t n) {
  if (destination == nullptr) return;
  const BYTE* from = Readable(n);
  if (n) std::memcpy(destination, from, n);
  destination[n] = '\0';
}

void KpxPayloadCursor::GetBytes(void* destination, std::size_t n) {
  if (destination == nullptr || n == 0) return;
  std::memcpy(destination, Readable(n), n);
}

void KpxPayloadCursor::Skip(std::size_t n) { Readable(n); }
