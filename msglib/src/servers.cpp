#include "msglib/servers.h"

#include <atomic>
#include <memory>
#include <new>

#include "internal.h"
#include "plat/clock.h"
#include "plat/pipes.h"
#include "plat/security_descriptor.h"

using namespace plat;

namespace {

inline constexpr DWORD kPipeBufferSize = 8000;
// How long a server whose instances are all in use waits before it tries again.
inline constexpr DWORD kBusyRetryMs = 100;

// A descriptor with its ACL: both live as long as the process.
struct PipeSecurity {
  SECURITY_DESCRIPTOR descriptor;
  ACL acl;
};

// Runs `routine` for a new connection object; FALSE when the object or the thread could not
// be made (the object, and with it the connection, is then gone).
BOOL StartConnection(ZrvObject* object, ZrvConnectionRoutine routine, void* parameter, int detach) {
  if (object->overlapped.hEvent == nullptr) {
    delete object;
    return FALSE;
  }
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread == nullptr) {
    delete object;
    return FALSE;
  }
  if (!detach) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return TRUE;
}

BOOL StartConnection(ZrvObject* object, ZrvConnectionRoutine routine, int detach) {
  return StartConnection(object, routine, object, detach);
}

// A socket connection's thread, counted among the connections its server serves at once.
struct CountedConnection {
  ZrvConnectionRoutine routine;
  ZrvObject* object;
  std::shared_ptr<std::atomic<LONG>> served;
};

DWORD RunCountedConnection(void* parameter) {
  std::unique_ptr<CountedConnection> connection(static_cast<CountedConnection*>(parameter));
  // Counted down however the routine ends (also when its thread is stopped).
  struct Release {
    std::atomic<LONG>& served;
    ~Release() { --served; }
  } release{*connection->served};
  return connection->routine(connection->object);
}

// Accept failures that pass once descriptors or buffers are free again.
bool IsResourceShortage(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

}  // namespace

DWORD GetPipeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
  auto* security = new (std::nothrow) PipeSecurity{};
  if (security == nullptr) return ERROR_OUTOFMEMORY;
  if (!InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !InitializeAcl(&security->acl, sizeof security->acl, ACL_REVISION) ||
      !AddAccessAllowedAce(&security->acl, ACL_REVISION, GENERIC_ALL, sid_local_system()) ||
      !AddAccessAllowedAce(&security->acl, ACL_REVISION, GENERIC_ALL, sid_administrators()) ||
      !SetSecurityDescriptorDacl(&security->descriptor, TRUE, &security->acl, FALSE)) {
    DWORD error = GetLastError();
    delete security;
    return error;
  }
  attributes->nLength = 12;
  attributes->lpSecurityDescriptor = &security->descriptor;
  attributes->bInheritHandle = TRUE;
  return 0;
}

HANDLE NpCreatePipe(const char* name, DWORD openFlags) {
  // The same LocalSystem-and-Administrators attributes GetPipeSecurityAttributes fills, built
  // once per process, so that creating an instance per client allocates nothing.
  return CreateNamedPipe(name, PIPE_ACCESS_DUPLEX | openFlags, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                         security::service_attributes());
}

DWORD NpServer(const char* pipeName, ZrvConnectionRoutine routine, int detach) {
  for (;;) {
    HANDLE pipe = NpCreatePipe(pipeName);
    if (pipe == INVALID_HANDLE_VALUE) {
      // All instances serve clients: one becomes free when its client leaves.
      if (GetLastError() == ERROR_PIPE_BUSY) {
        Sleep(kBusyRetryMs);
        continue;
      }
      return 0;
    }
    if (!ConnectNamedPipe(pipe, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_DATA) {  // the client came and went before it was served
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        continue;
      }
      if (error != ERROR_PIPE_CONNECTED) {
        CloseHandle(pipe);
        return 0;
      }
    }
    auto* object = new (std::nothrow) ZrvObject(pipe);
    if (object == nullptr) {
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      continue;
    }
    StartConnection(object, routine, detach);
  }
}

BOOL SockStartup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    ZRV_DIAG("ERROR:Could not find a usable WinSock.dll");
    return FALSE;
  }
  if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
    ZRV_DIAG("ERROR:WinSock.dll is wrong version (requires 1.1)");
    WSACleanup();
    return FALSE;
  }
  return TRUE;
}

int SockBind(SOCKET s, WORD port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return plat::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

SOCKET msglib::detail::OpenStreamSocket() {
  if (!SockStartup()) {
    ZRV_DIAG("ERROR:Winsock did not initialize properly");
    return INVALID_SOCKET;
  }
  SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    ZRV_DIAG("ERROR:Unable to create socket");
    WSACleanup();
  }
  return s;
}

// A listener that cannot be set up keeps neither its socket nor its WinSock reference.
SOCKET SockListen(WORD port) {
  SOCKET s = msglib::detail::OpenStreamSocket();
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  const char* failure = nullptr;
  if (SockBind(s, port) != 0)
    failure = "ERROR:Unable to bind socket";
  else if (plat::listen(s, SOMAXCONN) != 0)  // the system's maximum: bursts wait in the queue, not in SYN retries
    failure = "ERROR:Unable to initiate listen";
  if (failure == nullptr) return s;
  ZRV_DIAG("%s", failure);
  closesocket(s);
  WSACleanup();
  return INVALID_SOCKET;
}

DWORD SockServer(WORD port, ZrvConnectionRoutine routine, int detach) {
  SOCKET listener = SockListen(port);
  if (listener == INVALID_SOCKET) return 0;
  // Shared with the connection threads, which may outlive this server.
  auto served = std::make_shared<std::atomic<LONG>>(0);
  for (;;) {
    SOCKET client = plat::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      int error = WSAGetLastError();
      ZRV_DIAG("ERROR:accept(sock) failed Error Code = %d", error);
      if (IsResourceShortage(error)) {
        // The pending client stays queued and the listener readable: waiting, not retrying at
        // once, lets descriptors come free without spinning.
        Sleep(SOCK_ACCEPT_RETRY_MS);
        continue;
      }
      closesocket(listener);
      WSACleanup();  // the listener's reference, taken by SockListen
      return 0;
    }
    if (served->load() >= SOCK_MAX_CONNECTIONS) {
      closesocket(client);  // refused: the client sees the connection closed
      continue;
    }
    auto* object = new (std::nothrow) ZrvObject(client);
    if (object == nullptr) {
      closesocket(client);
      continue;
    }
    auto* counted = new (std::nothrow) CountedConnection{routine, object, served};
    if (counted == nullptr) {
      delete object;
      continue;
    }
    ++*served;
    if (!StartConnection(object, RunCountedConnection, counted, detach)) {
      --*served;
      delete counted;
    }
  }
}
