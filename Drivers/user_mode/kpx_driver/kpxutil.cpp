/*
 * Manages fixed-size packet buffers and converts between typed values and the little-endian bodies
 * of console messages. Buffers come from a mutex-guarded free list, travel through queues that do
 * no locking of their own, and go back to the list. One link field serves both the free list and
 * the queues, so a buffer can be on only one of them at a time. Packing and unpacking walk a
 * format string and an argument list in step, checking each field against the end of the bytes
 * before touching them.
 */
#include "kpxutil.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// ---------------------------------------------------------------------------------------------
// Packet buffers

BOOL PacketBuffer::Append(const void* bytes, DWORD n) {
  // The sum is taken in 64 bits so a huge n cannot wrap past the test. With 4000 bytes held, 95
  // more are accepted and 96 refused.
  if (static_cast<std::uint64_t>(length_) + n >= capacity_) return FALSE;
  if (n) std::memcpy(write_, bytes, n);
  write_ += n;
  length_ += n;
  return TRUE;
}

BOOL PacketBuffer::AppendByte(BYTE byte) {
  // Unlike a block append, this may fill the last byte: at length 4095 it still succeeds.
  if (length_ >= capacity_) return FALSE;
  *write_++ = byte;
  ++length_;
  return TRUE;
}

BOOL PacketBuffer::Unappend(DWORD n) {
  // Only the position and the length move back; the bytes stay in place until a later append
  // overwrites them.
  if (length_ < n) return FALSE;
  write_ -= n;
  length_ -= n;
  return TRUE;
}

void PacketBuffer::Reset() {
  next_ = nullptr;
  read_ = write_ = data_;
  length_ = 0;
  auto_free_ = 1;
  valid_ = 1;
  // The handle is forgotten, not closed, so whoever owns it must deal with it before the buffer is
  // reset.
  completion_event_ = nullptr;
}

namespace {

struct Pool {
  std::mutex lock;
  PacketBuffer* free_list = nullptr;
  int created = 0;
  int in_use = 0;
};

// Never destroyed: buffers may still be freed by threads that outlive static destruction.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::uintptr_t address_of(const PacketBuffer* buffer) { return reinterpret_cast<std::uintptr_t>(buffer); }

}  // namespace

PacketBuffer* PacketBufferPool::Allocate() {
  Pool& p = pool();
  {
    std::lock_guard hold(p.lock);
    if (PacketBuffer* buffer = p.free_list) {
      // The link must be read before the reset below clears it.
      p.free_list = buffer->Next();
      ++p.in_use;
      // Free marks each buffer 0 before listing it, so a 1 here means the mark changed while it
      // was on the list. That is only reported; the buffer is still handed out.
      if (buffer->Valid() == 1) {
        std::printf("Allocate-free buffer is marked valid: %d, %d, [0x%" PRIxPTR "]\n", p.created, p.in_use,
                    address_of(buffer));
        std::fflush(stdout);
      }
      buffer->Reset();
      return buffer;
    }
  }
  // The heap is asked outside the lock, so a failure never leaves with it held.
  auto* buffer = new (std::nothrow) PacketBuffer;
  if (!buffer) return nullptr;
  std::lock_guard hold(p.lock);
  ++p.created;
  ++p.in_use;
  return buffer;
}

void PacketBufferPool::Free(PacketBuffer* buffer, const char* file, int line) {
  if (!buffer) return;
  Pool& p = pool();
  std::lock_guard hold(p.lock);
  // Listing a buffer twice would corrupt the chain and let two callers receive the same one.
  if (buffer->Valid() == 0) {
    std::printf("Free-freeing an invalid buffer: %d, %d, [0x%" PRIxPTR "] in (%s) line %d\n", p.created, p.in_use,
                address_of(buffer), file ? file : "", line);
    std::fflush(stdout);
    return;
  }
  buffer->SetValid(0);
  buffer->SetNext(p.free_list);
  p.free_list = buffer;
  --p.in_use;
}

void PacketBufferPool::FreeChain(PacketBuffer** head) {
  PacketBuffer* buffer = *head;
  while (buffer) {
    // Free overwrites the link with the free list's head, so the successor is fetched first.
    PacketBuffer* next = buffer->Next();
    Free(buffer, "kpxutil", 35);
    buffer = next;
  }
  *head = nullptr;
}

int PacketBufferPool::CreatedCount() {
  std::lock_guard hold(pool().lock);
  return pool().created;
}

// Created minus in use is the length of the free list, but two separate calls may straddle another
// thread's allocation.
int PacketBufferPool::InUseCount() {
  std::lock_guard hold(pool().lock);
  return pool().in_use;
}

// ---------------------------------------------------------------------------------------------
// Field packing

namespace {

bool skip(char letter) { return letter == ' '; }

// Needs place <= end, since a negative distance would turn into a huge size; the callers check
// that once on entry. The position advances only on success.
bool put(BYTE*& place, const BYTE* end, const void* bytes, std::size_t n) {
  if (static_cast<std::size_t>(end - place) < n) return false;
  if (n) std::memcpy(place, bytes, n);
  place += n;
  return true;
}

bool get(const BYTE*& place, const BYTE* end, void* destination, std::size_t n) {
  if (static_cast<std::size_t>(end - place) < n) return false;
  std::memcpy(destination, place, n);
  place += n;
  return true;
}

// Little-endian stores of the low bytes of a value.
bool put_integer(BYTE*& place, const BYTE* end, std::uint64_t value, std::size_t width) {
  BYTE bytes[4];
  // The array bounds width to 4. The value 0x1234 at width 2 gives the bytes 34 12, and higher
  // bits are dropped without an error.
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
  return put(place, end, bytes, width);
}

}  // namespace

BYTE* PackFieldsV(BYTE* place, const BYTE* end, WORD* counter, const char* format,
                  std::initializer_list<PackArg> args) {
  if (!place || !end || place > end || !format) return nullptr;
  BYTE* start = place;
  const PackArg* arg = args.begin();
  for (const char* f = format; *f; ++f) {
    if (skip(*f)) continue;
    if (arg == args.end()) return nullptr;
    const PackArg& a = *arg++;
    bool ok = true;
    // Letters work in either case; the cast keeps a negative char from being undefined input to
    // tolower.
    switch (std::tolower(static_cast<unsigned char>(*f))) {
      case 'c':
        ok = a.kind == PackArg::kInteger && put_integer(place, end, a.integer, 1);
        break;
      case 'w':
        ok = a.kind == PackArg::kInteger && put_integer(place, end, a.integer, 2);
        break;
      case 'd':
        ok = a.kind == PackArg::kInteger && put_integer(place, end, a.integer, 4);
        break;
      case 'f':
        ok = a.kind == PackArg::kFloat && a.real && put(place, end, a.real, 4);
        break;
      case 's': {
        if (a.kind != PackArg::kText || !a.text) return nullptr;
        std::size_t n = std::strlen(a.text);
        // The length prefix is 16 bits and the text must fit after it.
        ok = n <= 0xFFFF && static_cast<std::size_t>(end - place) >= 2 + n && put_integer(place, end, n, 2) &&
             put(place, end, a.text, n);
        break;
      }
      default:
        break;  // an unknown letter takes its argument and writes nothing
    }
    if (!ok) return nullptr;
  }
  // Reached only when every field fitted. For "w s" with 7 and "ok" it adds 2 + 2 + 2 = 6.
  if (counter) *counter = static_cast<WORD>(*counter + (place - start));
  return place;
}

// Destinations filled before a refusal keep their new values, so on NULL the caller must not rely
// on them.
const BYTE* UnpackFieldsV(const BYTE* place, const BYTE* end, const char* format,
                          std::initializer_list<UnpackArg> args) {
  if (!place || !end || place > end || !format) return nullptr;
  const UnpackArg* arg = args.begin();
  for (const char* f = format; *f; ++f) {
    if (skip(*f)) continue;
    if (arg == args.end()) return nullptr;
    const UnpackArg& a = *arg++;
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*f)));
    bool ok = true;
    switch (letter) {
      case 'c':
        ok = a.kind == UnpackArg::kByte && get(place, end, a.place, 1);
        break;
      case 'w':
        ok = a.kind == UnpackArg::kWord && get(place, end, a.place, 2);
        break;
      case 'd':
        ok = a.kind == UnpackArg::kDword && get(place, end, a.place, 4);
        break;
      case 'f':
        ok = a.kind == UnpackArg::kFloat && get(place, end, a.place, 4);
        break;
      case 's': {
        WORD n = 0;
        if (a.kind != UnpackArg::kText || !a.place || a.size == 0 || !get(place, end, &n, 2)) return nullptr;
        if (static_cast<std::size_t>(end - place) < n) return nullptr;  // runs past the message
        // With n = 10 and a 4-byte destination, 3 bytes and the NUL are stored, yet the position
        // moves on by all 10 so the next field is read from its proper start.
        std::size_t kept = n < a.size ? n : a.size - 1;
        std::memcpy(a.place, place, kept);
        static_cast<char*>(a.place)[kept] = '\0';
        place += n;
        break;
      }
      default:
        break;  // an unknown letter takes its argument and reads nothing
    }
    if (!ok) return nullptr;
  }
  return place;
}

int PackMessageV(ConsoleMessage* message, WORD type, const char* format, std::initializer_list<PackArg> args) {
  message->type = type;
  // The length stays 0 until packing succeeds, so a failed message never claims the partial bytes
  // its body may hold.
  message->length = 0;
  WORD length = 0;
  if (!PackFieldsV(message->body, message->body + sizeof message->body, &length, format, args)) return -1;
  message->length = length;
  return length;
}

const BYTE* MessageBodyEnd(const ConsoleMessage* message) {
  // The length field may come from the sender, so a claim of 2000 is cut to the 1000 bytes the
  // body really has.
  std::size_t n = message->length < sizeof message->body ? message->length : sizeof message->body;
  return message->body + n;
}

void PacketQueue::push(PacketBuffer* buffer) {
  // Clears any old link, so the new tail ends the chain.
  buffer->SetNext(nullptr);
  if (tail) tail->SetNext(buffer);
  else head = buffer;
  tail = buffer;
}

PacketBuffer* PacketQueue::pop() {
  PacketBuffer* buffer = head;
  if (!buffer) return nullptr;
  head = buffer->Next();
  // Without this, the next push would link onto the buffer just removed and leave the head empty.
  if (!head) tail = nullptr;
  // Detached, so treating the result as a chain cannot reach the buffers still queued.
  buffer->SetNext(nullptr);
  return buffer;
}
