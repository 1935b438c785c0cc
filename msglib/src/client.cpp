/*
 * Opens the client end of a connection, over a pipe or TCP, and trades one request for one reply
 * on it. The open methods store the handle and its kind in the object; ZrvOpen then asks the
 * server for a driver type. Control and status requests send through SendMessage and share
 * ReceiveReply for the answer. Replies carry nothing that ties them to a request, so each must be
 * read before the next request goes out. The legacy query at the end makes a single pipe call and
 * uses no connection object.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "msglib/servers.h"
#include "msglib/zrvobject.h"
#include "plat/clock.h"
#include "plat/pipes.h"

using namespace plat;

namespace {
// With pauses on, an absent pipe costs 5 x 500 ms = 2500 ms before the open fails, since the pause
// follows the last try too.
inline constexpr int kOpenTries = 5;
inline constexpr DWORD kOpenPauseMs = 500;
// A busy pipe (the server is between clients and has not made its next instance yet) is waited
// on for at most this long per try, until an instance listens, rather than tried again at once.
inline constexpr DWORD kFreeInstanceWaitMs = 500;
}  // namespace

// Returns 0 or -1. A failure closes `s`, so the caller has only its WinSock reference left to
// release.
int SockConnect(SOCKET s, const char* host, WORD port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = plat::inet_addr(host);
  // Text that is no dotted address gives INADDR_NONE and is looked up as a host name; the entry's
  // first address is used.
  if (address.sin_addr.s_addr == INADDR_NONE) {
    hostent* entry = plat::gethostbyname(host);
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
      ZRV_DIAG("ERROR:Can't resolve hostname %s\n", host ? host : "");
      closesocket(s);
      return -1;
    }
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
  }
  if (plat::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ZRV_DIAG("ERROR:Could not connect to port %d on server %s\n", port, host);
    closesocket(s);
    return -1;
  }
  return 0;
}

// The socket carries its own WinSock reference, released by ZrvObject::Close; a failed open
// releases it here.
SOCKET SockOpenClient(const char* host, WORD port) {
  SOCKET s = msglib::detail::OpenStreamSocket();
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  if (SockConnect(s, host, port) != 0) {
    ZRV_DIAG("ERROR:Unable to connect");
    WSACleanup();
    return INVALID_SOCKET;
  }
  return s;
}

HANDLE NpCreateFile(const char* pipeName) {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    HANDLE pipe = CreateFile(pipeName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    LastErrorGuard keep;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      // The result can be ignored: the next CreateFile decides, and another client may take the
      // free instance first.
      WaitNamedPipe(pipeName, kFreeInstanceWaitMs);
    } else if (kZrvPauseBetweenTries) {
      Sleep(kOpenPauseMs);
    }
  }
  return INVALID_HANDLE_VALUE;
}

BOOL ZrvObject::OpenPipe(const char* pipeName) {
  handle = NpCreateFile(pipeName);
  kind = ZRV_KIND_PIPE;
  serverSide_ = false;
  // The constructor makes the event and Close releases it, so an object closed once cannot be
  // opened again: this gives FALSE even with a good handle.
  return handle != INVALID_HANDLE_VALUE && overlapped.hEvent != nullptr;
}

BOOL ZrvObject::OpenSocket(const char* host, WORD port) {
  SOCKET s = SockOpenClient(host, port);
  kind = ZRV_KIND_SOCKET;
  if (s == INVALID_SOCKET) {
    handle = INVALID_HANDLE_VALUE;
    return FALSE;
  }
  handle = socket_handle(s);
  ownsWinSock_ = true;
  return overlapped.hEvent != nullptr;
}

BOOL ZrvObject::ZrvOpen(const char* pipeName, DWORD driverTypeMask) {
  if (!OpenPipe(pipeName)) return FALSE;
  DWORD status = 0;
  DWORD error = TransactMessage(nullptr, 0, ZRV_REQUEST_OPEN, driverTypeMask, &status, nullptr);
  if (error) {
    ZRV_DIAG("ERROR: ZrvObject::ZrvStatus(SendMessage) failed Error Code = %d", static_cast<int>(error));
    return FALSE;
  }
  // A refusal gives FALSE but leaves the pipe open and able to carry requests until it is closed.
  return status == ZRV_STATUS_SUCCESS;
}

namespace {

// A request that failed on the way leaves the caller no reply.
DWORD NoReply(DWORD error, void** reply, DWORD* replyLength) {
  if (reply) *reply = nullptr;
  if (replyLength) *replyLength = 0;
  return error;
}

// The reply to a device-control or status request: a status reply (argument not 0) carries an
// error and no output; a data reply carries the plug-in's result and its output.
DWORD ReceiveReply(ZrvObject& connection, void** reply, DWORD* replyLength) {
  DWORD code = 0;
  DWORD argument = 0;
  DWORD length = 0;
  void* payload = nullptr;
  DWORD error = connection.RecvMessage(&payload, &length, &code, &argument, nullptr);
  if (error) {
    ZRV_DIAG("ERROR: ZrvObject::ZrvIoControl(RecvMessage) failed Error Code = %d", static_cast<int>(error));
    return NoReply(error, reply, replyLength);
  }
  if (argument != 0) {
    std::free(payload);
    payload = nullptr;
    length = 0;
  }
  if (reply) {
    *reply = payload;
  } else {
    std::free(payload);
  }
  if (replyLength) *replyLength = length;
  // An argument of 2 gives 2 and no output. An argument of 0 with code 234 gives 234, and a
  // payload that came along is the caller's to free.
  return argument != 0 ? argument : code;
}

}  // namespace

// Transport errors and the server's results share the return value. Outputs that were asked for
// are set on success and failure alike, so the caller can free the reply without checking first.
DWORD ZrvObject::ZrvIoControl(DWORD controlCode, const void* in, DWORD inLength, void** reply, DWORD* replyLength) {
  if (DWORD error = SendMessage(in, inLength, ZRV_REQUEST_IO_CONTROL, controlCode, 0)) {
    ZRV_DIAG("ERROR: ZrvObject::ZrvIoControl(SendMessage) failed Error Code = %d", static_cast<int>(error));
    return NoReply(error, reply, replyLength);
  }
  return ReceiveReply(*this, reply, replyLength);
}

DWORD ZrvObject::ZrvStatus(DWORD statusCode, void** reply, DWORD* replyLength) {
  if (DWORD error = SendMessage(nullptr, 0, ZRV_REQUEST_STATUS, statusCode, 0)) {
    ZRV_DIAG("ERROR: ZrvObject::ZrvStatus(SendMessage) failed Error Code = %d", static_cast<int>(error));
    return NoReply(error, reply, replyLength);
  }
  return ReceiveReply(*this, reply, replyLength);
}

void ZrvObject::ZrvClose() { Close(); }

DWORD GetLegacyDriverType(const char* machine) {
  char pipeName[300];
  std::snprintf(pipeName, sizeof pipeName, "\\\\%s\\pipe\\QorZarv", machine ? machine : ".");
  BYTE request[LEGACY_REQUEST_SIZE] = {};
  BYTE reply[LEGACY_REQUEST_SIZE] = {};
  DWORD code = LEGACY_REQUEST_DRIVER_TYPE;
  std::memcpy(request, &code, 4);
  DWORD read = 0;
  if (!CallNamedPipe(pipeName, request, sizeof request, reply, sizeof reply, &read, LEGACY_CALL_TIMEOUT)) {
    ZRV_DIAG("ERROR:CallNamedPipe FAILED LastError=%d", static_cast<int>(GetLastError()));
    return 0;
  }
  DWORD types = 0;
  DWORD status = 0;
  // The types come first, then a status, both in the machine's own byte order, unlike the framed
  // headers: the words {8, 0} give 8, and {1, 1} give 0, the same value as a failed call.
  std::memcpy(&types, reply, 4);
  std::memcpy(&status, reply + 4, 4);
  return status == 0 ? types : 0;
}
