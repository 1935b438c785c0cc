// Servers of the request protocol (named pipe and TCP), the socket helpers, the client's pipe
// open and the one query of the older 208-byte pipe protocol.
#pragma once
#include "msglib/zrvobject.h"
#include "plat/net.h"
#include "plat/sync.h"
#include "plat/types.h"

// A connection thread: receives its ZrvObject* (as the parameter), owns it, and closes and
// deletes it when the client is done.
using ZrvConnectionRoutine = plat::LPTHREAD_START_ROUTINE;

// Security attributes that admit the LocalSystem account and the Administrators group only,
// with inheritable handles. Fills a fresh record; 0 or the error.
DWORD GetPipeSecurityAttributes(plat::SECURITY_ATTRIBUTES* attributes);

// One instance of a server pipe: duplex, message type and read mode, blocking, at most 255
// instances, 8000-byte buffers, the service security attributes (built once per process).
// `openFlags` may add FILE_FLAG_OVERLAPPED, for a server that bounds its reads.
HANDLE NpCreatePipe(const char* name, DWORD openFlags = 0);

// Accepts clients on the pipe and runs `routine` in a thread of its own for each (detach 0:
// one client at a time). Returns 0 when it can no longer create or connect instances; while
// all instances are busy it waits for one to be free, and a client that came and went before
// it was served is dropped.
DWORD NpServer(const char* pipeName, ZrvConnectionRoutine routine, int detach);

BOOL SockStartup();
int SockBind(plat::SOCKET s, WORD port);   // INADDR_ANY; non-zero on failure
plat::SOCKET SockListen(WORD port);        // INVALID_SOCKET (-1) on failure
// Accepts TCP clients on `port` (all addresses) and runs `routine` in a thread of its own for
// each (detach 0: one client at a time). At most SOCK_MAX_CONNECTIONS are served at once; a
// client beyond them is closed as soon as it is accepted. An accept that fails for want of
// descriptors or buffers (WSAEMFILE, WSAENOBUFS) is tried again after SOCK_ACCEPT_RETRY_MS
// (clock time); any other failure ends the server (0), as does a port it cannot listen on.
DWORD SockServer(WORD port, ZrvConnectionRoutine routine, int detach);
inline constexpr LONG SOCK_MAX_CONNECTIONS = 255;
inline constexpr DWORD SOCK_ACCEPT_RETRY_MS = 100;
int SockConnect(plat::SOCKET s, const char* host, WORD port);  // 0, or -1 with the socket closed
plat::SOCKET SockOpenClient(const char* host, WORD port);

// The client's open of a request pipe: 5 tries (500 ms apart, except in the counter build).
HANDLE NpCreateFile(const char* pipeName);

inline constexpr DWORD LEGACY_REQUEST_SIZE = 208;
inline constexpr DWORD LEGACY_REQUEST_DRIVER_TYPE = 0x812;
inline constexpr DWORD LEGACY_CALL_TIMEOUT = 10000;
// The DriverType mask served on `machine` (".", or a machine name), from its legacy request
// pipe; 0 when the pipe does not answer or answers with a non-zero status.
DWORD GetLegacyDriverType(const char* machine);
