// Named pipes: "\\machine\pipe\name" (case-insensitive) is <machine root>/pipe/<name folded>,
// a Unix stream socket; every write travels as one framed message. Servers create instances
// with CreateNamedPipe in one process; clients in any process of the host reach them with
// CreateFile (plat/io.h). See docs/platform-pipes.md for the framing and the bookkeeping.
#pragma once
#include <memory>

#include "plat/io.h"
#include "plat/names.h"
#include "plat/security_descriptor.h"
#include "plat/types.h"

namespace plat {

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
inline constexpr DWORD NMPWAIT_NOWAIT = 1;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

// One server instance in the listening state. The first instance of a name fixes the
// instance limit (1..255), the pipe type, the default time-out (0 -> 50 ms) and the access
// (security attributes); past the limit -> 231. A name served by another live process -> 231.
// Only the local machine can create pipes (another machine -> 123).
HANDLE CreateNamedPipe(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                       DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                       SECURITY_ATTRIBUTES* security);

// Waits for a client. A client that came before the call -> FALSE with 535 (connected); one
// that came and already left -> FALSE with 232. Also readies a disconnected instance again.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// Ends the instance's connection: unread data is dropped and the client's next call fails
// with 233. The instance waits for ConnectNamedPipe before it takes another client.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Read mode (PIPE_READMODE_BYTE / PIPE_READMODE_MESSAGE) of either end; message mode on a
// byte-type pipe -> 87. Collection count and time-out are not supported (must be NULL).
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* max_collection, DWORD* timeout);

// Without taking anything: up to `size` bytes of the next message (or of the current one's
// unread rest), the message bytes waiting in the pipe (this message's and every later one's)
// and the unread bytes of the current message (0 in byte read mode).
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* total_available,
                   DWORD* left_this_message);

// Waits until an instance of the pipe can take a client: TRUE; time-out -> 121; no such pipe
// -> 2 at once; unknown machine -> 53. NMPWAIT_USE_DEFAULT_WAIT uses the server's default.
BOOL WaitNamedPipe(const char* name, DWORD timeout);

// Open (waiting up to `timeout` for a free instance), message read mode, write, read one
// message, close. The reply itself is waited for without limit, as on Windows; a reply
// longer than `out_size` -> FALSE with 234 and the first out_size bytes.
BOOL CallNamedPipe(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size,
                   DWORD* read, DWORD timeout);

namespace pipes {

// CallNamedPipe with one bound on the whole exchange: no free instance in time -> 121; no
// reply in time -> 1460 (ERROR_TIMEOUT). For callers that must not hang on a silent server.
BOOL transact(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size,
              DWORD* read, DWORD timeout);

// CallNamedPipe (the same wait of `timeout` for a free instance), except that the reply is
// awaited at most `reply_limit` ms once the request is written: no reply in time -> 1460.
BOOL call_with_reply_limit(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* read, DWORD timeout, DWORD reply_limit);

// CreateFile for "\\m\pipe\name": a client end in byte read mode. No instance listening ->
// 231; no pipe -> 2; refused by the pipe's access check -> 5; unknown machine -> 53.
std::shared_ptr<IoObject> open_client(const names::UncName& name, DWORD access, DWORD flags);

}  // namespace pipes
}  // namespace plat
