// Console utilities: the packet buffers and their process-wide pool, and the console messages
// with their field packing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "plat/types.h"

// ---------------------------------------------------------------------------------------------
// Packet buffers

// One link packet (or a message being reassembled): 4096 data bytes with an append position.
// Buffers come only from PacketBufferPool and move as pointers; they are never copied whole.
class PacketBuffer {
 public:
  static constexpr DWORD kCapacity = 4096;

  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // TRUE when length + n < capacity (a block never fills the buffer exactly); FALSE changes nothing.
  BOOL Append(const void* bytes, DWORD n);
  // TRUE when length < capacity.
  BOOL AppendByte(BYTE byte);
  // TRUE when length >= n: the last n bytes are taken back.
  BOOL Unappend(DWORD n);
  // Empty, valid, auto-free, no completion event, no next; capacity kept.
  void Reset();

  BYTE* Data() { return data_; }
  const BYTE* Data() const { return data_; }
  const BYTE* ReadPosition() const { return read_; }
  BYTE* WritePosition() { return write_; }
  DWORD Length() const { return length_; }
  DWORD Capacity() const { return capacity_; }
  DWORD AutoFree() const { return auto_free_; }
  HANDLE CompletionEvent() const { return completion_event_; }
  void SetCompletionEvent(HANDLE event) { completion_event_ = event; }
  PacketBuffer* Next() const { return next_; }
  void SetNext(PacketBuffer* next) { next_ = next; }
  DWORD Valid() const { return valid_; }
  void SetValid(DWORD valid) { valid_ = valid; }

 private:
  friend class PacketBufferPool;
  PacketBuffer() { Reset(); }

  DWORD valid_ = 1;
  DWORD auto_free_ = 1;
  BYTE data_[kCapacity];
  BYTE* read_ = data_;
  BYTE* write_ = data_;
  DWORD length_ = 0;
  DWORD capacity_ = kCapacity;
  HANDLE completion_event_ = nullptr;
  PacketBuffer* next_ = nullptr;
};

// A first-in first-out chain of packet buffers linked through next; its owner guards it.
struct PacketQueue {
  PacketBuffer* head = nullptr;
  PacketBuffer* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push(PacketBuffer* buffer);
  PacketBuffer* pop();  // NULL when empty
};

// The process's one pool. Freed buffers go to a LIFO free list and are handed out again; they
// are never given back to the heap. Its lock is the innermost lock of the console.
class PacketBufferPool {
 public:
  // An empty buffer; NULL when the heap cannot supply a new one.
  static PacketBuffer* Allocate();
  // Returns the buffer to the free list; a buffer that is free already is reported on standard
  // output and left alone. NULL is ignored.
  static void Free(PacketBuffer* buffer, const char* file, int line);
  // Frees every buffer of a chain linked through next; the head becomes NULL.
  static void FreeChain(PacketBuffer** head);

  static int CreatedCount();
  static int InUseCount();
};

// ---------------------------------------------------------------------------------------------
// Console messages

// Type, body length and body, little-endian; at most 1004 bytes.
struct ConsoleMessage {
  WORD type;
  WORD length;
  BYTE body[1000];
};
static_assert(sizeof(ConsoleMessage) == 1004);

inline constexpr DWORD kConsoleMessageMax = sizeof(ConsoleMessage);
inline constexpr DWORD kConsoleMessageHeader = 4;
inline constexpr DWORD kConsoleBodyMax = kConsoleMessageMax - kConsoleMessageHeader;

// Message types of the console.
enum ConsoleMessageType : WORD {
  CONSOLE_MSG_LOGIN_REJECTED = 1,
  CONSOLE_MSG_LOGIN_ACCEPTED = 9,
  CONSOLE_MSG_REPLY = 13,      // "w s": status, text; also the prompt and the busy texts
  CONSOLE_MSG_COMMAND = 19,    // the bare command line
  CONSOLE_MSG_LOGOUT_REPLY = 20,
  CONSOLE_MSG_LOGIN = 31,      // "s s": user name, password
  CONSOLE_MSG_ALERT = 45,      // "w s": alert code, text
  CONSOLE_MSG_DROPPED = 56,
  CONSOLE_MSG_ANY = 0x1000,    // wildcard of KpxWaitForMessage
};

// One argument of a packing call. c, d and w take an integer, f a pointer to a float, s a
// NUL-terminated text; a letter that is none of these takes any argument.
struct PackArg {
  enum Kind { kInteger, kFloat, kText, kOther } kind = kOther;
  std::uint64_t integer = 0;
  const float* real = nullptr;
  const char* text = nullptr;

  template <class T>
  PackArg(const T& value) {  // NOLINT: implicit by design, one per variadic argument
    using U = std::decay_t<T>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
      kind = kInteger;
      integer = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_same_v<U, float*> || std::is_same_v<U, const float*>) {
      kind = kFloat;
      real = value;
    } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
      kind = kText;
      text = value;
    }
  }
};

// One destination of an unpacking call: c a BYTE or char, w a WORD, d a DWORD or LONG, f a
// float, s a char array (its size bounds the copy) or a TextOut.
struct TextOut {
  char* text;
  std::size_t size;  // bytes at text, NUL included
};

struct UnpackArg {
  enum Kind { kByte, kWord, kDword, kFloat, kText, kOther } kind = kOther;
  void* place = nullptr;
  std::size_t size = 0;

  template <class T>
  UnpackArg(T&& destination) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, TextOut>) {
      kind = kText;
      place = destination.text;
      size = destination.size;
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
      kind = kText;
      place = destination;
      size = std::extent_v<U>;
    } else if constexpr (std::is_pointer_v<U> && !std::is_const_v<std::remove_pointer_t<U>>) {
      using P = std::remove_pointer_t<U>;
      place = destination;
      if constexpr (std::is_same_v<P, BYTE> || std::is_same_v<P, char>) kind = kByte;
      else if constexpr (std::is_same_v<P, WORD>) kind = kWord;
      else if constexpr (std::is_same_v<P, DWORD> || std::is_same_v<P, LONG>) kind = kDword;
      else if constexpr (std::is_same_v<P, float>) kind = kFloat;
      else place = nullptr;
    }
  }
};

// Writes fields at place, never past end. Returns the place after the last field and adds the
// bytes written to *counter; NULL when a field does not fit, an argument is missing or does not
// suit its letter (nothing is counted then; bytes of the fields before it may have been written).
BYTE* PackFieldsV(BYTE* place, const BYTE* end, WORD* counter, const char* format,
                  std::initializer_list<PackArg> args);
// Reads fields from place, never at or past end. An s field longer than the bytes left is
// refused; one longer than its destination is cut to fit (with its NUL) and skipped whole.
// Returns the place after the last field read, NULL on a refusal or an unsuitable destination.
const BYTE* UnpackFieldsV(const BYTE* place, const BYTE* end, const char* format,
                          std::initializer_list<UnpackArg> args);

template <class... Args>
BYTE* PackFields(BYTE* place, const BYTE* end, WORD* counter, const char* format, const Args&... args) {
  return PackFieldsV(place, end, counter, format, {PackArg(args)...});
}

template <class... Args>
const BYTE* UnpackFields(const BYTE* place, const BYTE* end, const char* format, Args&&... args) {
  return UnpackFieldsV(place, end, format, {UnpackArg(std::forward<Args>(args))...});
}

// Sets the type and packs the body from byte 4. Returns the body length, or -1 when the fields
// do not fit in the 1000 body bytes (the message then has body length 0).
int PackMessageV(ConsoleMessage* message, WORD type, const char* format, std::initializer_list<PackArg> args);

template <class... Args>
int PackMessage(ConsoleMessage* message, WORD type, const char* format, const Args&... args) {
  return PackMessageV(message, type, format, {PackArg(args)...});
}

// The end of a received message's body within its 1004-byte buffer, for UnpackFields.
const BYTE* MessageBodyEnd(const ConsoleMessage* message);
