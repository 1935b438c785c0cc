/*
 * Moves framed messages over one pipe or socket handle and releases that handle in Close.
 * SendMessage lays out the header and passes it with the payload's chunks to one gathered write;
 * RecvMessage reads and checks the header, then reads the payload into memory it hands to the
 * caller. Reads and plain writes go through transfer and transferOnce, which use the object's
 * single overlapped record, so one must finish before the next starts.
 */
#include "msglib/zrvobject.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "msglib/testing.h"
#include "plat/pipes.h"
#include "plat/sync.h"

using namespace plat;

namespace msglib {
namespace {
std::atomic<int> g_failAllocations{0};
}

namespace testing {
void FailPayloadAllocations(int count) { g_failAllocations = count; }
}  // namespace testing

namespace detail {
void* AllocatePayload(DWORD length) {
  // Compare-and-swap keeps racing threads from taking the count below zero; a lost race reloads
  // `pending` and looks again. With a count of 2, two calls give NULL and the third allocates.
  int pending = g_failAllocations.load();
  while (pending > 0) {
    if (g_failAllocations.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  return std::malloc(length);
}
}  // namespace detail
}  // namespace msglib

namespace {

void PutU32(BYTE* at, DWORD value) {
  DWORD net = htonl(value);
  std::memcpy(at, &net, 4);
}

DWORD GetU32(const BYTE* at) {
  DWORD net;
  std::memcpy(&net, at, 4);
  return ntohl(net);
}

}  // namespace

// A constructor cannot report that CreateEvent failed, so the open methods and the servers test
// for a null event before the object is used.
ZrvObject::ZrvObject() { overlapped.hEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr); }

ZrvObject::ZrvObject(HANDLE connectedPipe) : ZrvObject() {
  kind = ZRV_KIND_PIPE;
  handle = connectedPipe;
  serverSide_ = true;
}

// `ownsWinSock_` stays false: the reference belongs to the listener, and Close must not release
// it.
ZrvObject::ZrvObject(SOCKET accepted) : ZrvObject() {
  kind = ZRV_KIND_SOCKET;
  handle = socket_handle(accepted);
}

ZrvObject::~ZrvObject() { Close(); }

DWORD ZrvObject::peerClosedError() const {
  return kind == ZRV_KIND_SOCKET ? WSAECONNRESET : ERROR_BROKEN_PIPE;
}

// A transfer that completes inside the call is done; one that goes on (an overlapped handle) is
// waited for on the record's event, a blocking point where a terminated thread ends.
DWORD ZrvObject::transferOnce(void* buffer, DWORD n, bool write, DWORD* moved) {
  overlapped.Offset = 0;
  overlapped.OffsetHigh = 0;
  *moved = 0;
  BOOL started = write ? WriteFile(handle, buffer, n, moved, &overlapped) : ReadFile(handle, buffer, n, moved, &overlapped);
  if (!started) {
    if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
    WaitForSingleObject(overlapped.hEvent, INFINITE);
    if (!GetOverlappedResult(handle, &overlapped, moved, TRUE)) {
      return kind == ZRV_KIND_SOCKET ? static_cast<DWORD>(WSAGetLastError()) : GetLastError();
    }
  }
  // A read at the end of a socket's stream succeeds with zero bytes. Passed on as success, it
  // would leave `done` unchanged in transfer and its loop would not end.
  return *moved == 0 ? peerClosedError() : 0;
}

// One call may move less than it was asked to, hence the loop. If each moves its full share, 2500
// bytes go as 1000, 1000 and 500. For `n` 0 nothing is called and the result is 0.
DWORD ZrvObject::transfer(void* buffer, DWORD n, bool write) {
  BYTE* at = static_cast<BYTE*>(buffer);
  DWORD done = 0;
  while (done < n) {
    DWORD moved = 0;
    if (DWORD error = transferOnce(at + done, std::min(n - done, NP_CHUNK), write, &moved)) return error;
    done += moved;
  }
  return 0;
}

DWORD ZrvObject::NpWriteData(const void* buffer, DWORD n) {
  return transfer(const_cast<void*>(buffer), n, true);
}

DWORD ZrvObject::NpReadData(void* buffer, DWORD n) { return transfer(buffer, n, false); }

namespace {

// The offsets repeat the layout of NpHeader, and NpReadHeader uses the same ones, so all three
// change together.
void PutHeader(BYTE* header, DWORD length, DWORD code, DWORD argument, DWORD extra) {
  std::memset(header, 0, sizeof(NpHeader));  // bytes 6 and 7 go out as zero
  PutU32(header + 0, length);
  WORD identifier = htons(NP_IDENTIFIER);
  std::memcpy(header + 4, &identifier, 2);
  PutU32(header + 8, code);
  PutU32(header + 12, argument);
  PutU32(header + 16, extra);
}

}  // namespace

DWORD ZrvObject::NpWriteHeader(DWORD length, DWORD code, DWORD argument, DWORD extra) {
  BYTE header[sizeof(NpHeader)];
  PutHeader(header, length, code, argument, extra);
  return NpWriteData(header, sizeof header);
}

// `length` and `code` must not be null. Outputs are written only after the identifier check, so a
// failure leaves them as they were.
DWORD ZrvObject::NpReadHeader(DWORD* length, DWORD* code, DWORD* argument, DWORD* extra) {
  BYTE header[sizeof(NpHeader)];
  if (DWORD error = NpReadData(header, sizeof header)) return error;
  WORD identifier;
  std::memcpy(&identifier, header + 4, 2);
  if (ntohs(identifier) != NP_IDENTIFIER) {
    ZRV_DIAG("ERROR: NpReadHeader failed. MSG_INVALID_IDENTIFIER");
    return ERROR_INVALID_PARAMETER;
  }
  *length = GetU32(header + 0);
  *code = GetU32(header + 8);
  if (argument) *argument = GetU32(header + 12);
  if (extra) *extra = GetU32(header + 16);
  return 0;
}

// The header and the payload's chunks leave in one gathered write: on a pipe each is still its
// own message (the reader reads them as the protocol has them), and the reader finds the
// payload there with its header instead of waking twice.
DWORD ZrvObject::SendMessage(const void* payload, DWORD length, DWORD code, DWORD argument, DWORD extra) {
  // The header, the full chunks and a last partial one: 1 + 65536 / 1000 + 1 = 67. The largest
  // payload makes 65 full chunks and one of 536 bytes, and so fills the array exactly.
  constexpr DWORD kMostParts = 1 + NP_MAX_PAYLOAD / NP_CHUNK + 1;
  if (length > NP_MAX_PAYLOAD) {  // longer than any receiver takes: sent the plain way
    if (DWORD error = NpWriteHeader(length, code, argument, extra)) return error;
    return NpWriteData(payload, length);
  }
  BYTE header[sizeof(NpHeader)];
  PutHeader(header, length, code, argument, extra);
  WriteBuffer parts[kMostParts];
  DWORD count = 0;
  parts[count++] = {header, sizeof header};
  // Cuts the payload where transfer would: 2500 bytes give parts of 1000, 1000 and 500 after the
  // header. With `length` 0 the header goes alone and `payload` is not touched.
  for (DWORD at = 0; at < length; at += NP_CHUNK)
    parts[count++] = {static_cast<const BYTE*>(payload) + at, std::min(length - at, NP_CHUNK)};
  DWORD written = 0;
  if (!io::write_gather(handle, parts, count, &written)) return GetLastError();
  return 0;
}

DWORD ZrvObject::SendMessage(const NpMessage& message) {
  return SendMessage(message.payload, message.length, message.code, message.argument, message.extra);
}

DWORD ZrvObject::RecvMessage(void** payload, DWORD* length, DWORD* code, DWORD* argument, DWORD* extra) {
  // A caller that reuses its message must not find a freed payload there after a failure.
  if (payload) *payload = nullptr;
  DWORD received = 0;
  DWORD receivedCode = 0;
  if (DWORD error = NpReadHeader(&received, &receivedCode, argument, extra)) return error;
  if (code) *code = receivedCode;
  if (length) *length = received;
  if (received == 0) return 0;
  if (received > NP_MAX_PAYLOAD) {
    Close();
    return ERROR_INVALID_PARAMETER;
  }
  void* buffer = msglib::detail::AllocatePayload(received);
  if (buffer == nullptr) {
    ZRV_DIAG("ERROR: RecvMessage failed(new). Error Code = %d", static_cast<int>(ERROR_OUTOFMEMORY));
    return ERROR_OUTOFMEMORY;
  }
  if (DWORD error = NpReadData(buffer, received)) {
    std::free(buffer);
    return error;
  }
  // Dropped only after it was read, so that the connection stands at the next header.
  if (payload == nullptr) {
    std::free(buffer);
    return ERROR_INVALID_PARAMETER;
  }
  *payload = buffer;
  return 0;
}

DWORD ZrvObject::RecvMessage(NpMessage* message) {
  return RecvMessage(&message->payload, &message->length, &message->code, &message->argument, &message->extra);
}

// The status travels in the argument field, so a status of 2 with code 0 arrives as argument 2.
DWORD ZrvObject::SendStatus(DWORD status, DWORD code, DWORD extra) { return NpWriteHeader(0, code, status, extra); }

DWORD ZrvObject::TransactMessage(const void* payload, DWORD length, DWORD code, DWORD argument,
                                 DWORD* replyArgument, DWORD* replyCode) {
  if (DWORD error = SendMessage(payload, length, code, argument, 0)) return error;
  void* reply = nullptr;
  DWORD replyLength = 0;
  DWORD receivedCode = 0;
  DWORD receivedArgument = 0;
  DWORD error = RecvMessage(&reply, &replyLength, &receivedCode, &receivedArgument, nullptr);
  // Correct before the error check too, since a failed RecvMessage leaves `reply` NULL.
  std::free(reply);
  if (error) return error;
  if (replyArgument) *replyArgument = receivedArgument;
  if (replyCode) *replyCode = receivedCode;
  return 0;
}

DWORD ZrvObject::NpReadLine(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return ERROR_INVALID_PARAMETER;
  int count = 0;
  // Single-byte reads take nothing beyond the newline, which is kept in the result. With `size` 4
  // and the input "abcd\n", the first call stores "abc" and gives ERROR_MORE_DATA; the next stores
  // "d\n" and gives 0.
  while (count < size - 1) {
    char c;
    if (DWORD error = NpReadData(&c, 1)) return error;
    buffer[count++] = c;
    if (c == '\n') {
      buffer[count] = '\0';
      return 0;
    }
  }
  buffer[count] = '\0';
  return ERROR_MORE_DATA;
}

void ZrvObject::Close() {
  // Released ahead of the handle check because an object that was never opened still has its
  // event. Both members are reset once released, so the destructor can call this again after an
  // explicit Close.
  if (overlapped.hEvent) {
    CloseHandle(overlapped.hEvent);
    overlapped.hEvent = nullptr;
  }
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  if (kind == ZRV_KIND_SOCKET) {
    closesocket(reinterpret_cast<SOCKET>(handle));
    if (ownsWinSock_) WSACleanup();
    ownsWinSock_ = false;
  } else {
    if (serverSide_) DisconnectNamedPipe(handle);
    CloseHandle(handle);
  }
  handle = INVALID_HANDLE_VALUE;
}
