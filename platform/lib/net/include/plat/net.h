// TCP sockets with the calls and error numbers of WinSock 1.1.
//
// A SOCKET is a HANDLE of the process's handle table (an IoObject), so ReadFile and WriteFile
// with an overlapped record work on it: the transfer is blocking, then the record's event is set.
// Address structures, AF_INET, SOCK_STREAM, INADDR_ANY and the byte-order helpers (htons,
// htonl, ntohs, ntohl) are the C library's: WinSock shares them with BSD sockets unchanged.
// Errors are the WinSock numbers of plat/errors.h (10054 connection reset, 10061 refused ...),
// kept in the thread's last error, which WSAGetLastError reads.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// The socket's handle in the handle table, for ReadFile/WriteFile/GetOverlappedResult.
inline HANDLE socket_handle(SOCKET s) { return reinterpret_cast<HANDLE>(s); }

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
constexpr BYTE LOBYTE(WORD w) { return static_cast<BYTE>(w & 0xFF); }
constexpr BYTE HIBYTE(WORD w) { return static_cast<BYTE>(w >> 8); }

struct WSADATA {
  WORD wVersion = 0;      // the version granted
  WORD wHighVersion = 0;  // the highest version this layer offers (2.2)
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
  unsigned short iMaxSockets = 0;
  unsigned short iMaxUdpDg = 0;
  char* lpVendorInfo = nullptr;
};

// Counted per process: each successful WSAStartup takes a reference that WSACleanup releases.
// `socket` and `gethostbyname` need at least one reference (else WSANOTINITIALISED, 10093);
// calls on a socket that exists do not look at the count. The version granted is the
// one asked for, up to 2.2; below 1.0 -> WSAVERNOTSUPPORTED. Returns 0 or the error.
int WSAStartup(WORD version_requested, WSADATA* data);
int WSACleanup();  // 0, or SOCKET_ERROR with WSANOTINITIALISED when no reference is held
int WSAGetLastError();
void WSASetLastError(int error);

// Calls that fail return INVALID_SOCKET or SOCKET_ERROR and set the WinSock error.
SOCKET socket(int family, int type, int protocol);  // AF_INET stream sockets only
// Stream sockets are bound with SO_REUSEADDR, so a listener can start again on its port while
// connections of its previous run are in TIME_WAIT.
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
// Retried on EINTR and ECONNABORTED (a client that left while queued is no failure).
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int connect(SOCKET s, const sockaddr* address, int length);
int send(SOCKET s, const char* buffer, int length, int flags);  // never raises SIGPIPE
int recv(SOCKET s, char* buffer, int length, int flags);        // 0 = the peer closed
int closesocket(SOCKET s);
// SOL_SOCKET SO_RCVTIMEO / SO_SNDTIMEO take a DWORD of milliseconds (clock time; 0 = no limit):
// a blocking receive or send that runs out of it fails with WSAETIMEDOUT. Other options pass
// through to the system unchanged.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getpeername(SOCKET s, sockaddr* address, int* length);
int getsockname(SOCKET s, sockaddr* address, int* length);

// Dotted address -> network-order address, else INADDR_NONE.
in_addr_t inet_addr(const char* text);
// Resolves a host name (or a dotted address) to its IPv4 addresses. The result lives in storage
// of the calling thread until its next call. Not found -> nullptr with WSAHOST_NOT_FOUND; names
// that are not valid host names are refused without asking any resolver.
hostent* gethostbyname(const char* name);

namespace net {
// Who is at the other end of a connected TCP socket, when that end is a socket of this host.
enum class PeerOwner {
  owned,             // a socket of this host, owned by *owner
  no_owner,          // a socket of this host whose owner is not known any more (TIME_WAIT, or
                     // closed by root or on a kernel that forgets the owner of a closed socket)
  not_on_this_host,  // no socket of this host has the peer's address pair
  lookup_failed,     // the socket's addresses or the kernel's socket diagnostics could not be read
};
// Looks the peer's socket up in the kernel's socket table by its exact address pair (socket
// diagnostics, NETLINK_SOCK_DIAG / inet_diag): the owner of a loopback peer, however it bound.
// One request to the kernel, bounded by a second.
PeerOwner tcp_peer_owner(SOCKET s, uid_t* owner);

// Tests: the next `count` accept calls (process-wide) fail with `error`.
void inject_accept_failures(int count, DWORD error);
// Number of WinSock references held by the process (tests of reference balance).
int startup_count();
}  // namespace net

}  // namespace plat
