// The request protocol: framed messages (a 20-byte header and a payload) over a named pipe or a
// TCP socket, and the connection object that sends and receives them.
#pragma once
#include "plat/io.h"
#include "plat/net.h"
#include "plat/types.h"

// Every header field travels in network byte order; the payload travels as the two ends keep it.
struct NpHeader {
  DWORD length;      // payload bytes that follow the header
  WORD identifier;   // always NP_IDENTIFIER
  BYTE unused[2];    // sent as zero, ignored on receipt
  DWORD code;        // request code, or the result in a reply
  DWORD argument;    // request argument, or the status in a status reply
  DWORD extra;       // 0 throughout the system
};
static_assert(sizeof(NpHeader) == 20);

inline constexpr WORD NP_IDENTIFIER = 673;
// Transfers move at most this many bytes per WriteFile/ReadFile. Server pipes are read in message
// mode, so the sender's chunking is what the reader must use: part of the protocol.
inline constexpr DWORD NP_CHUNK = 1000;
// The largest payload a receiver accepts. Real payloads are a few KiB; a peer announcing more
// is refused before anything is allocated.
inline constexpr DWORD NP_MAX_PAYLOAD = 64 * 1024;

enum ZrvRequestCode : DWORD {
  ZRV_REQUEST_DRIVER_TYPES = 1000,
  ZRV_REQUEST_POST_EVENT = 1001,  // argument = event id << 16 | DriverType, payload = event data
  ZRV_REQUEST_IO_CONTROL = 1002,  // argument = control code, payload = input
  ZRV_REQUEST_STATUS = 1003,      // argument = status code
  ZRV_REQUEST_OPEN = 1004,        // argument = DriverType mask
};

// Status word of a header-only reply (length 0, code 0); otherwise a Win32 error code.
enum ZrvReplyStatus : DWORD {
  ZRV_STATUS_SUCCESS = 0,
  ZRV_STATUS_OPEN_EXCEPTION = 1,
  ZRV_STATUS_NO_PLUGIN = 2,
  ZRV_STATUS_NO_HANDLE = 6,
  ZRV_STATUS_UNKNOWN_REQUEST = 22,
  ZRV_STATUS_EXCEPTION = 1064,
};

// A received message. The payload (NULL when length is 0) is allocated by the library with
// malloc and freed by the receiver with free.
struct NpMessage {
  void* payload = nullptr;
  DWORD length = 0;
  DWORD code = 0;
  DWORD argument = 0;
  DWORD extra = 0;
};

inline constexpr int ZRV_KIND_SOCKET = 45;
inline constexpr int ZRV_KIND_PIPE = 46;

// One connection, used by one thread at a time; its single overlapped record and event serve
// reads and writes in turn. Operations return 0 or a Win32/WinSock error. A transfer error
// leaves the connection unusable: the owner closes it.
class ZrvObject {
 public:
  ZrvObject();                                // a client object, opened later
  explicit ZrvObject(HANDLE connectedPipe);   // a server's connected pipe instance
  explicit ZrvObject(plat::SOCKET accepted);  // a server's accepted socket
  ~ZrvObject();                               // closes what is still open
  ZrvObject(const ZrvObject&) = delete;
  ZrvObject& operator=(const ZrvObject&) = delete;

  DWORD NpWriteHeader(DWORD length, DWORD code, DWORD argument, DWORD extra);
  DWORD NpReadHeader(DWORD* length, DWORD* code, DWORD* argument, DWORD* extra);
  DWORD NpWriteData(const void* buffer, DWORD n);
  DWORD NpReadData(void* buffer, DWORD n);

  DWORD SendMessage(const void* payload, DWORD length, DWORD code, DWORD argument, DWORD extra);
  DWORD SendMessage(const NpMessage& message);
  // A payload longer than NP_MAX_PAYLOAD gives 87 and closes the connection (the stream cannot
  // be resynchronised). payload NULL with a non-empty payload: the bytes are consumed, 87.
  // *payload is NULL after every failure.
  DWORD RecvMessage(void** payload, DWORD* length, DWORD* code, DWORD* argument, DWORD* extra);
  DWORD RecvMessage(NpMessage* message);
  DWORD SendStatus(DWORD status, DWORD code, DWORD extra);
  // Sends a request and receives its reply; a reply payload is received and freed.
  DWORD TransactMessage(const void* payload, DWORD length, DWORD code, DWORD argument,
                        DWORD* replyArgument, DWORD* replyCode);
  DWORD NpReadLine(char* buffer, int size);
  void Close();

  // Client side.
  BOOL OpenPipe(const char* pipeName);
  BOOL OpenSocket(const char* host, WORD port);
  BOOL ZrvOpen(const char* pipeName, DWORD driverTypeMask);
  DWORD ZrvIoControl(DWORD controlCode, const void* in, DWORD inLength, void** reply, DWORD* replyLength);
  DWORD ZrvStatus(DWORD statusCode, void** reply, DWORD* replyLength);
  void ZrvClose();

  int kind = 0;                           // ZRV_KIND_SOCKET or ZRV_KIND_PIPE once it has a handle
  HANDLE handle = plat::INVALID_HANDLE_VALUE;  // the pipe, or the socket's handle
  plat::OVERLAPPED overlapped{};          // its own unnamed auto-reset event

 private:
  DWORD transfer(void* buffer, DWORD n, bool write);
  // One ReadFile/WriteFile of at most `n` bytes; *moved what it moved (0: the peer closed).
  DWORD transferOnce(void* buffer, DWORD n, bool write, DWORD* moved);
  DWORD peerClosedError() const;

  bool serverSide_ = false;    // a server's pipe instance is disconnected before it is closed
  bool ownsWinSock_ = false;   // a client socket took its own WinSock reference
};
