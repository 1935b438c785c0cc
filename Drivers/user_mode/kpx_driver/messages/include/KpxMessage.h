// One board message: the fixed-size record that travels between the driver library and the
// management board, and between the processes that share the board. A record is a u16 id, a
// u16 payload length and a 1000-byte payload, every multi-byte field little-endian; queues,
// copies and assignment move all 1004 bytes, the board device sees the first length + 4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "Exception.h"
#include "plat/types.h"

inline constexpr std::size_t kKpxHeaderSize = 4;
inline constexpr std::size_t kKpxPayloadSize = 1000;
inline constexpr std::size_t kKpxMessageSize = kKpxHeaderSize + kKpxPayloadSize;

// The message ids (what each carries: KpxCatalogue below).
namespace KpxMsg {
enum : WORD {
  AddStatusItem = 2,
  AgentAlert = 4,
  AgentAlertReply = 5,
  LoginReply = 9,  // reply to 31
  BeginUpdate = 10,
  CommandReply = 13,  // reply to 19 and 138
  AddUser = 16,
  DeleteStatusItems = 17,
  DeleteUser = 18,
  Command = 19,
  ConsoleToBoard = 22,
  TextRequest = 23,
  ReadTemperatures = 24,
  ReadVoltages = 25,
  Indication = 26,
  IndicationAck = 27,
  TextReply = 30,
  Login = 31,
  SetRebootStatus = 36,
  ClearRebootStatus = 37,
  RebootRequest = 38,
  HostInformation = 44,
  Date = 48,
  HostState = 49,
  SetTemperatureThresholds = 52,
  TimeAndZone = 53,
  SetVoltageThresholds = 55,
  StatusItemReply = 57,
  TemperatureReadings = 58,
  ConsoleFromBoard = 60,
  UserReply = 61,
  VerifyUpdate = 65,
  VerifyAck = 66,
  VerifyRefusal = 67,
  VoltageReadings = 68,
  ReadStatusItems = 69,
  StatusItems = 70,
  ReadTemperatureThresholds = 72,
  ReadVoltageThresholds = 73,
  TemperatureThresholds = 74,
  VoltageThresholds = 75,
  UpdateBios = 128,
  UpdateApplication = 129,
  UpdateAbort = 130,
  UpdateBlock = 131,
  UpdateBlockAck = 132,
  UpdateBlockNak = 133,
  UpdateEnd = 138,
  UpdateLast = 141,  // last id of the update session's range (130 to 141)
  ReinitializeRequest = 4095,
  ForwardedEvent = 8192,
  Reinitialize = 8193,
  MiscNotification = 8194,
  WakeConsole = 8195,
  ProbeBoard = 8196,
};
}  // namespace KpxMsg

// Host-state values carried by message 49.
namespace KpxHostState {
enum : WORD { SetUpDone = 2, Unloaded = 5, RebootStatusSet = 7 };
}

class KpxMessage {
 public:
  // Id 0, length 0, 1000 zero payload bytes.
  KpxMessage();
  // That id, length 0, a zeroed payload; a typed builder then sets the length.
  explicit KpxMessage(WORD id);
  KpxMessage(const KpxMessage&) = default;
  KpxMessage& operator=(const KpxMessage&) = default;

  WORD GetId() const;
  void SetId(WORD id);
  // The length field as stored (a record read from elsewhere may claim more than 1000).
  WORD GetLength() const;
  void SetLength(WORD length);
  // The length field bounded by the payload: what a reader may look at.
  std::size_t UsedLength() const;

  // The address of payload byte `offset`; 1000 or more throws MemoryException. Every typed
  // field accessor goes through here.
  BYTE* Payload(std::size_t offset);
  const BYTE* Payload(std::size_t offset) const;

  // Little-endian fields of the payload, bounded like Payload (the whole field must fit).
  WORD GetWord(std::size_t offset) const;
  void SetWord(std::size_t offset, WORD value);

  // The whole record as it sits in a queue (1004 bytes).
  BYTE* Data() { return bytes_; }
  const BYTE* Data() const { return bytes_; }
  // The bytes written to the board device: the first UsedLength() + 4.
  std::span<const BYTE> Wire() const;
  // A record from bytes read off the device or a queue: up to 1004 are taken, the rest stays 0.
  static KpxMessage FromBytes(std::span<const BYTE> bytes);

  bool operator==(const KpxMessage& other) const;

 private:
  BYTE bytes_[kKpxMessageSize];
};
static_assert(sizeof(KpxMessage) == kKpxMessageSize, "a record is exactly 1004 bytes");

// Checked conversions: a received record is used as a typed message only when its id is the
// expected one; another id throws Exception with code 1. They exist for these ids alone.
constexpr bool KpxHasConversion(WORD id) {
  switch (id) {
    case 1: case 3: case 4: case 10: case 13: case 19: case 22: case 23: case 24: case 25:
    case 26: case 27: case 30: case 36: case 38: case 44: case 48: case 49: case 53: case 55:
    case 57: case 58: case 60: case 65: case 70: case 73: case 74: case 75: case 132: case 133:
    case 8192:
      return true;
    default:
      return false;
  }
}

void KpxThrowUnlessId(const KpxMessage& message, WORD id);

template <WORD Id>
  requires(KpxHasConversion(Id))
KpxMessage& KpxConvert(KpxMessage& message) {
  KpxThrowUnlessId(message, Id);
  return message;
}
template <WORD Id>
  requires(KpxHasConversion(Id))
const KpxMessage& KpxConvert(const KpxMessage& message) {
  KpxThrowUnlessId(message, Id);
  return message;
}

// The update request (128 or 129): another id throws Exception with code 1; the second form,
// the update session's check, throws Exception with code 0.
const KpxMessage& KpxConvertUpdateRequest(const KpxMessage& message);
const KpxMessage& KpxCheckUpdateRequest(const KpxMessage& message);

// The reply the board sends to a request, 0 when the request expects none.
WORD ExpectedReply(WORD request_id);

// The catalogue of message ids.
enum class KpxDirection {
  ToBoard,    // queued as a request, written to the board device
  FromBoard,  // read from the board device and routed by the reader
  Both,       // the update session's messages go either way
  Internal,   // between attached processes, through the shared queues or the misc pipe
  None,       // known only to the pairing table; nothing builds it
};

struct KpxCatalogueEntry {
  WORD first_id;
  WORD last_id;  // a range (130 to 141) or first_id
  KpxDirection direction;
  const char* meaning;
};

std::span<const KpxCatalogueEntry> KpxCatalogue();
// The entry that holds `id`, or nullptr for an id the system does not know.
const KpxCatalogueEntry* KpxFindMessage(WORD id);

// Packs and unpacks payload fields. It sits on a payload offset (0, or 2 where a builder keeps
// an entry count itself); writing advances the position and the count of bytes written, reading
// only the position. Every access is bounded: a writer by the 1000-byte payload, a reader by the
// record's used length; a field that would pass the bound throws MemoryException and leaves the
// cursor where it was.
class KpxPayloadCursor {
 public:
  // A writer (and reader) on `message` from `offset`.
  KpxPayloadCursor(KpxMessage& message, std::size_t offset);
  // A reader on `message` from `offset`.
  KpxPayloadCursor(const KpxMessage& message, std::size_t offset);

  KpxPayloadCursor& PutWord(WORD value);
  KpxPayloadCursor& PutDword(DWORD value);
  KpxPayloadCursor& PutFloat(float value);  // the 4 bytes of the float, as a u32
  KpxPayloadCursor& PutByte(BYTE value);
  // The bytes of a NUL-terminated string without its terminator; a null string puts nothing.
  // The caller puts the u16 count first.
  KpxPayloadCursor& PutString(const char* text);
  // n bytes; a null source puts nothing.
  KpxPayloadCursor& PutBytes(const void* source, std::size_t n);
  // A u16 byte count and the bytes: the string form of the payloads.
  KpxPayloadCursor& PutCountedString(const char* text);

  WORD GetWord();
  DWORD GetDword();
  float GetFloat();
  BYTE GetByte();
  // n bytes into `destination` followed by a NUL (it holds n + 1 bytes). A null destination
  // copies nothing and stays where it was.
  void GetString(char* destination, std::size_t n);
  // n bytes without a terminator; a null destination or n = 0 copies nothing and stays.
  void GetBytes(void* destination, std::size_t n);
  // Passes over n bytes.
  void Skip(std::size_t n);

  DWORD Count() const { return count_; }
  std::size_t Offset() const { return position_; }
  // Bytes a reader can still take.
  std::size_t Remaining() const { return limit_ - position_; }

 private:
  BYTE* Writable(std::size_t n);
  const BYTE* Readable(std::size_t n);

  BYTE* start_;           // payload byte 0 of a writable record, else null
  const BYTE* rstart_;    // payload byte 0
  std::size_t position_;  // offset of the current position
  std::size_t limit_;     // readers stop at the used length
  DWORD count_ = 0;
};
