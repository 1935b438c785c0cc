// Files, pipe ends, sockets and devices behind one set of I/O calls (ReadFile, WriteFile,
// overlapped records, CreateFile). Each kind of object derives from IoObject and implements
// the calls with the semantics of its kind.
#pragma once
#include <sys/uio.h>

#include <chrono>
#include <memory>

#include "plat/errors.h"
#include "plat/handles.h"
#include "plat/names.h"
#include "plat/types.h"

namespace plat {

// An overlapped record. Starting an operation resets hEvent; completion (also inside the call)
// sets it. Internal holds the operation's Win32 status, InternalHigh the bytes transferred.
struct OVERLAPPED {
  std::uintptr_t Internal = 0;
  std::uintptr_t InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};

// One buffer of a gathered write (io::write_gather).
struct WriteBuffer {
  const void* data;
  DWORD size;
};

class IoObject : public KernelObject {
 public:
  // Each call has the full semantics of the Windows call for this kind of object: it returns
  // TRUE/FALSE and sets the thread's last error (ERROR_IO_PENDING for an operation that goes on).
  // The defaults complete synchronously through read_sync/write_sync and then set the record's
  // event; kinds with real asynchronous operations (devices) override them.
  virtual BOOL read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
  virtual BOOL write_file(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped);
  virtual BOOL overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
  virtual BOOL cancel_io();
  virtual BOOL flush_buffers();
  // FlushFileBuffers that gives up at `deadline` with ERROR_TIMEOUT; kinds whose flush waits for
  // a peer (pipes) override it, the default flushes without a bound.
  virtual BOOL flush_buffers_until(std::chrono::steady_clock::time_point deadline);
  virtual BOOL device_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                                 DWORD* returned, OVERLAPPED* overlapped);
  // io::write_gather: the Win32 status. The default writes each buffer with write_file; kinds
  // that can send several in one system call override it.
  virtual DWORD write_gather(const WriteBuffer* buffers, DWORD count, DWORD* written);

  // Records a completed operation in the record and sets its event (also for helpers that
  // finish an object's operations on another thread).
  static void complete(OVERLAPPED* overlapped, DWORD status, DWORD transferred);

 protected:
  // Synchronous transfers: return the Win32 status (0 success, 234 more data, 109 broken ...).
  virtual DWORD read_sync(void* buffer, DWORD size, DWORD* read);
  virtual DWORD write_sync(const void* buffer, DWORD size, DWORD* written);
};

namespace io {
// The result of a call from its Win32 status: TRUE for 0, else FALSE with the status as the
// thread's last error.
BOOL finish(DWORD status);

// For kinds that complete operations later: starting an operation resets the record's event
// and marks it pending (Internal = 997); IoObject::complete finishes it.
void start_overlapped(OVERLAPPED* overlapped);

// ReadFile for a peer that may stay silent: waits at most `milliseconds` (clock time) for the
// read. `handle` must be open for overlapped I/O; a handle without it reads inside the call,
// without a bound. A read that does not end in time is cancelled and fails with ERROR_TIMEOUT
// (1460). The wait is a blocking point of the layer: a terminated thread ends there, its read
// cancelled first, so the buffer is never written afterwards.
BOOL read_within(HANDLE handle, void* buffer, DWORD size, DWORD* read, DWORD milliseconds);
// FlushFileBuffers for a peer that may stay silent: waits at most `milliseconds` (clock time)
// for the peer to take what was written; a peer that has not taken it by then leaves it unread
// and the call fails with ERROR_TIMEOUT (1460).
BOOL flush_within(HANDLE handle, DWORD milliseconds);
// WriteFile of each buffer in turn, inside the call and without an overlapped record, in one
// system call where the kind allows: a pipe end sends each buffer as its own message, a socket
// sends them as one stream. For senders of a header and its payload, which the other end then
// finds together. TRUE with *written the bytes of every buffer, or FALSE with the error of the
// first buffer that failed (*written the bytes before it).
BOOL write_gather(HANDLE handle, const WriteBuffer* buffers, DWORD count, DWORD* written);
// For kinds built on a stream socket: sends every byte of `parts` (changed on the way) with
// sendmsg, going on after partial sends and interruptions, never raising SIGPIPE. 0 or the errno.
int send_gathered(int fd, iovec* parts, std::size_t count);
// Opens a UNC name for CreateFile; nullptr with the last error. The facilities that serve such
// names register theirs when they are linked in (pipes: "\\m\pipe\NAME", devices: "\\m\NAME"),
// so that the I/O layer does not depend on them. A kind nobody registered gives 2.
using UncOpener = std::shared_ptr<IoObject> (*)(const names::UncName& name, DWORD access, DWORD flags);
enum class UncKind { pipe, device };
void register_opener(UncKind kind, UncOpener opener);
}  // namespace io

// Access and creation values of CreateFile.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Moving a file's position (SetFilePointer).
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// "\\m\pipe\name" -> a pipe client end; "\\m\NAME" -> a device of machine m; anything else -> a
// file on disk. Failure -> INVALID_HANDLE_VALUE with the last error.
HANDLE CreateFile(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                  DWORD creation, DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
BOOL CancelIo(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped);

// Disk files only (other kinds fail with 6 / 1 as on Windows).
DWORD GetFileSize(HANDLE file, DWORD* size_high);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
BOOL SetEndOfFile(HANDLE file);

}  // namespace plat
