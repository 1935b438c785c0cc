// The modem line: SLIP framing of console link packets (END, escaped bytes, END) and the records
// that travel over the modem server's pipe (control records and line data records). The
// transport over that pipe (ModemPipeTransport) is in console/; the modem server simulator
// speaks the same records.
#pragma once
#include <cstddef>
#include <functional>

#include "kpxutil.h"
#include "plat/types.h"

// ---------------------------------------------------------------------------------------------
// SLIP framing

inline constexpr BYTE SLIP_END = 0xC0;
inline constexpr BYTE SLIP_ESC = 0xDB;
inline constexpr BYTE SLIP_ESC_END = 0xDC;
inline constexpr BYTE SLIP_ESC_ESC = 0xDD;
// A received frame holds at most this many bytes; a longer one is dropped.
inline constexpr DWORD kSlipFrameMax = PacketBuffer::kCapacity;

// Writes END, the bytes with every END and ESC escaped, END into `out` (of `capacity` bytes).
// Returns the bytes written, 0 when the frame does not fit (nothing useful is left in `out`).
// A packet of up to (capacity - 2) / 2 bytes always fits.
DWORD SlipEncode(const BYTE* bytes, DWORD count, BYTE* out, DWORD capacity);

// The receiving side: bytes in, whole frames out. Empty frames are dropped; an ESC followed by
// anything but ESC_END or ESC_ESC, or a frame longer than kSlipFrameMax bytes, drops the frame
// up to the next END. Bytes before the first END are taken as a frame's start, as the line
// gives no other mark. Frames are pool buffers handed to the caller, who owns them.
class SlipDecoder {
 public:
  using Deliver = std::function<void(PacketBuffer* frame)>;

  SlipDecoder() = default;
  SlipDecoder(const SlipDecoder&) = delete;
  SlipDecoder& operator=(const SlipDecoder&) = delete;
  ~SlipDecoder() { Reset(); }

  // Feeds line bytes; `deliver` gets each frame completed by them, in order. When the pool has
  // no buffer for a new frame, that frame is dropped like a damaged one.
  void Feed(const BYTE* bytes, std::size_t count, const Deliver& deliver);
  // Drops the frame held (its buffer goes back to the pool) and starts over.
  void Reset();

  // Frames dropped so far: bad escapes, oversize frames, frames without a buffer.
  DWORD Dropped() const { return dropped_; }
  // TRUE while no byte of a frame is held (between frames).
  BOOL Between() const { return frame_ == nullptr || (state_ == State::kInFrame && frame_->Length() == 0); }

 private:
  enum class State { kInFrame, kEscape, kDiscard };
  void Discard();

  PacketBuffer* frame_ = nullptr;
  State state_ = State::kInFrame;
  bool discarding_ = false;  // in discard without a frame buffer
  DWORD dropped_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Records of the modem server's pipe (little-endian, no padding)

enum ModemCommand : DWORD {
  MODEM_DIAL = 1,
  MODEM_WAIT_FOR_CALL = 2,
  MODEM_CONNECTED = 3,  // the server's answer
  MODEM_HANG_UP = 4,
  MODEM_HUNG_UP = 5,    // the server's answer; also sent when the line drops
};

#pragma pack(push, 1)
// One pipe message of 136 bytes, in both directions.
struct ModemControlRecord {
  DWORD command;
  char number[64];  // NUL-terminated telephone number (dial); empty otherwise
  char modem[64];   // NUL-terminated modem name (dial, wait for a call)
  DWORD flag;       // 1 in a dial
};
#pragma pack(pop)
static_assert(sizeof(ModemControlRecord) == 136);

// A data record: u32 kind 8, u32 length n, n line bytes; the message is exactly n + 8 bytes.
inline constexpr DWORD kModemDataKind = 8;
inline constexpr DWORD kModemDataHeader = 8;
inline constexpr DWORD kModemDataMax = 512;                                   // bytes per record written
inline constexpr DWORD kModemRecordMax = kModemDataHeader + kModemDataMax;     // 520, the longest message

// Builds a data record of `count` (at most kModemDataMax) bytes into `out` (kModemRecordMax
// bytes); returns the message length.
DWORD BuildModemDataRecord(const BYTE* bytes, DWORD count, BYTE* out);
// The kind word of a received message (0 when shorter than 4 bytes), and whether it is a
// well-formed data record (kind 8, length + 8 equal to the message's size).
DWORD ModemRecordKind(const BYTE* message, DWORD size);
BOOL IsModemDataRecord(const BYTE* message, DWORD size);

// The attention byte the host sends once the line is up, outside any frame.
inline constexpr BYTE KRELLE_ATTENTION = 0x8A;
// What a board that calls in sends before anything else.
inline constexpr const char* kKrelleRequest = "krelle request\r";
