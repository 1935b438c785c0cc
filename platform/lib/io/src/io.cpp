// The generic I/O calls: they find the handle's IoObject and let its kind do the work. The
// defaults complete every operation inside the call and then signal the overlapped record.
#include "plat/io.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "io_internal.h"
#include "plat/clock.h"
#include "plat/names.h"
#include "plat/sync.h"

namespace plat {

namespace {

// The acquire pairs with the release store in complete: whoever sees a final status in Internal
// also sees the byte count that was stored before it.
std::uintptr_t load(std::uintptr_t& field) {
  return std::atomic_ref<std::uintptr_t>(field).load(std::memory_order_acquire);
}

// Constant-initialised, so registering from another library's static initialiser is safe.
std::atomic<io::UncOpener> unc_openers[2];

// The enum value is the index into unc_openers, so a further UncKind needs a larger array.
std::atomic<io::UncOpener>& unc_opener(io::UncKind kind) { return unc_openers[static_cast<int>(kind)]; }

// A record without an event is allowed and makes this a no-op. Because the last error is kept,
// callers may signal before or after they set their result.
void signal_event(HANDLE event, bool set) {
  if (event == nullptr) return;
  LastErrorGuard keep;  // a stale event handle must not change the operation's result
  if (set)
    SetEvent(event);
  else
    ResetEvent(event);
}

}  // namespace

using io::finish;

// Success leaves the last error as it was; only a failing status overwrites it.
BOOL io::finish(DWORD status) {
  if (status == ERROR_SUCCESS) return TRUE;
  SetLastError(status);
  return FALSE;
}

void IoObject::complete(OVERLAPPED* overlapped, DWORD status, DWORD transferred) {
  if (overlapped == nullptr) return;
  // Once the status is stored the caller may see the operation done and drop the record, so
  // nothing of the record is read after that.
  HANDLE event = overlapped->hEvent;
  // The count goes in before the status. With the order reversed, a thread polling Internal could
  // see the operation as done and still read the 0 that start_overlapped put there.
  std::atomic_ref<std::uintptr_t>(overlapped->InternalHigh).store(transferred, std::memory_order_relaxed);
  std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(status, std::memory_order_release);
  // Uses the copied handle, and comes after the status so that a waiter woken by the event no
  // longer finds the record pending.
  signal_event(event, true);
}

// A second registration for the same kind replaces the first.
void io::register_opener(UncKind kind, UncOpener opener) { unc_opener(kind).store(opener); }

void io::start_overlapped(OVERLAPPED* overlapped) {
  if (overlapped == nullptr) return;
  // The reset has to come before the operation starts; done later, it could wipe out the signal of
  // a completion.
  signal_event(overlapped->hEvent, false);
  std::atomic_ref<std::uintptr_t>(overlapped->InternalHigh).store(0, std::memory_order_relaxed);
  std::atomic_ref<std::uintptr_t>(overlapped->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
}

// Runs the whole operation inside the call: the record is marked pending, read_sync does the
// transfer, and complete publishes the result. With a null record both record steps do nothing, so
// plain and overlapped reads share this path.
BOOL IoObject::read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  io::start_overlapped(overlapped);
  DWORD got = 0;
  DWORD status = read_sync(buffer, size, &got);
  if (read) *read = got;
  complete(overlapped, status, got);
  return finish(status);
}

BOOL IoObject::write_file(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) {
  io::start_overlapped(overlapped);
  DWORD put = 0;
  DWORD status = write_sync(buffer, size, &put);
  if (written) *written = put;
  complete(overlapped, status, put);
  return finish(status);
}

// Reports the outcome held in the record, waiting for it if asked. The status in the record
// decides, not the event, so the loop checks Internal again after each wake-up.
BOOL IoObject::overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (overlapped == nullptr) return finish(ERROR_INVALID_PARAMETER);
  // A completed operation answers at once, even when its event was already consumed by a wait.
  if (load(overlapped->Internal) == ERROR_IO_PENDING) {
    if (!wait) return finish(ERROR_IO_INCOMPLETE);
    while (load(overlapped->Internal) == ERROR_IO_PENDING) {
      if (overlapped->hEvent == nullptr) {
        // A record without an event: the record itself is watched until the operation ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) {
        return FALSE;
      }
    }
  }
  // The count is handed out even when the operation failed, so a partial transfer stays visible.
  if (transferred) *transferred = static_cast<DWORD>(load(overlapped->InternalHigh));
  return finish(static_cast<DWORD>(load(overlapped->Internal)));
}

// The default transfers end inside the call, so there is nothing left to cancel.
BOOL IoObject::cancel_io() { return TRUE; }
BOOL IoObject::flush_buffers() { return TRUE; }
BOOL IoObject::flush_buffers_until(std::chrono::steady_clock::time_point) { return flush_buffers(); }

BOOL IoObject::device_io_control(DWORD, void*, DWORD, void*, DWORD, DWORD* returned, OVERLAPPED*) {
  if (returned) *returned = 0;
  return finish(ERROR_INVALID_FUNCTION);
}

DWORD IoObject::write_gather(const WriteBuffer* buffers, DWORD count, DWORD* written) {
  *written = 0;
  for (DWORD i = 0; i < count; ++i) {
    DWORD put = 0;
    // Stops at the first failure, and bytes of the failing buffer are not counted. With buffers of
    // 4, 10 and 6 bytes where the third fails, *written is 14.
    if (!write_file(buffers[i].data, buffers[i].size, &put, nullptr)) return GetLastError();
    *written += put;
  }
  return ERROR_SUCCESS;
}

// The fallback for kinds that override neither this nor read_file: reading is refused, with a
// count of 0.
DWORD IoObject::read_sync(void*, DWORD, DWORD* read) {
  *read = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD IoObject::write_sync(const void*, DWORD, DWORD* written) {
  *written = 0;
  return ERROR_INVALID_FUNCTION;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  // The shared pointer keeps the object alive for the length of the call, even if another thread
  // closes the handle meanwhile. For a bad handle the last error is left to handle_get.
  auto object = handle_get<IoObject>(file);
  if (!object) return FALSE;
  if (buffer == nullptr && size > 0) return finish(ERROR_NOACCESS);
  return object->read_file(buffer, size, read, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) {
  if (written) *written = 0;
  auto object = handle_get<IoObject>(file);
  if (!object) return FALSE;
  if (buffer == nullptr && size > 0) return finish(ERROR_NOACCESS);
  return object->write_file(buffer, size, written, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  auto object = handle_get<IoObject>(file);
  if (!object) return FALSE;
  return object->overlapped_result(overlapped, transferred, wait);
}

BOOL CancelIo(HANDLE file) {
  auto object = handle_get<IoObject>(file);
  return object ? object->cancel_io() : FALSE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = handle_get<IoObject>(file);
  return object ? object->flush_buffers() : FALSE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped) {
  auto object = handle_get<IoObject>(device);
  if (!object) return FALSE;
  return object->device_io_control(code, in, in_size, out, out_size, returned, overlapped);
}

BOOL io::flush_within(HANDLE handle, DWORD milliseconds) {
  auto object = handle_get<IoObject>(handle);
  // The duration becomes a fixed point in time once, here, so an override that waits in several
  // steps does not start the limit afresh with each.
  return object ? object->flush_buffers_until(clock::deadline(milliseconds)) : FALSE;
}

BOOL io::write_gather(HANDLE handle, const WriteBuffer* buffers, DWORD count, DWORD* written) {
  if (written) *written = 0;
  auto object = handle_get<IoObject>(handle);
  if (!object) return FALSE;
  // All buffers are checked before the first is sent, so a bad payload pointer cannot leave a lone
  // header with the other end.
  for (DWORD i = 0; i < count; ++i)
    if (buffers[i].data == nullptr && buffers[i].size > 0) return finish(ERROR_NOACCESS);
  DWORD put = 0;
  DWORD status = object->write_gather(buffers, count, &put);
  if (written) *written = put;
  return finish(status);
}

// Uses up the parts array as it goes, so the caller cannot send it again without refilling it. A
// count of 0 returns 0 without a system call.
int io::send_gathered(int fd, iovec* parts, std::size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Steps over what went out, into the middle of a part if need be.
    auto skip = static_cast<std::size_t>(n);
    // With parts of 4 and 10 bytes and 6 sent, the first part is dropped, skip falls to 2, and the
    // second goes on at its third byte with 8 left. The >= also drops finished and empty parts.
    while (count > 0 && skip >= parts->iov_len) {
      skip -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + skip;
      parts->iov_len -= skip;
    }
  }
  return 0;
}

BOOL io::read_within(HANDLE handle, void* buffer, DWORD size, DWORD* read, DWORD milliseconds) {
  if (read) *read = 0;
  // Manual-reset and initially unset, so the event stays signalled after the wait below and a
  // later wait on it returns at once.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return FALSE;
  // Owns the record: a read still pending when the caller leaves (also by a thread's end) is
  // cancelled and waited for first.
  struct Read {
    HANDLE handle, event;
    OVERLAPPED record;
    ~Read() {
      LastErrorGuard keep;
      DWORD ignored = 0;
      if (load(record.Internal) == ERROR_IO_PENDING) {
        CancelIo(handle);
        // Waiting after the cancel is essential: the record and often the buffer live on a stack
        // that is about to go away, and the operation may write to them until it has ended.
        GetOverlappedResult(handle, &record, &ignored, TRUE);
      }
      CloseHandle(event);
    }
  } op{handle, event, {}};
  op.record.hEvent = event;
  DWORD got = 0;
  BOOL ok = ReadFile(handle, buffer, size, &got, &op.record);
  // A read that finished or failed inside ReadFile skips the wait and keeps its own result.
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    bool in_time = WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0;
    if (!in_time) CancelIo(handle);
    // Asked even after a cancel, since the read may have completed just before it. In that case
    // its data and success are returned, and only an aborted read is turned into ERROR_TIMEOUT.
    ok = GetOverlappedResult(handle, &op.record, &got, TRUE);
    if (!ok && !in_time && GetLastError() == ERROR_OPERATION_ABORTED) SetLastError(ERROR_TIMEOUT);
  }
  if (read) *read = got;
  return ok;
}

HANDLE CreateFile(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                  DWORD creation, DWORD flags, HANDLE template_file) {
  (void)share;  // share modes are not enforced on this platform
  (void)template_file;
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // UNC names are tried first, and whatever does not parse as one is taken as a disk path. The
  // creation value is not passed on to openers.
  if (auto unc = names::parse_unc(name)) {
    io::UncOpener open = unc_opener(unc->is_pipe ? io::UncKind::pipe : io::UncKind::device).load();
    if (open == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<IoObject> object = open(*unc, access, flags);
    if (!object) return INVALID_HANDLE_VALUE;
    return handle_insert(std::move(object));
  }
  auto file = io::open_disk_file(name, access, creation, flags, security);
  if (!file) return INVALID_HANDLE_VALUE;
  // CREATE_ALWAYS and OPEN_ALWAYS report an existing file with 183 on success.
  DWORD note = GetLastError();
  // The note is put back afterwards, so that nothing done while inserting the handle can replace
  // the 0 or 183 meant for the caller.
  HANDLE handle = handle_insert(std::move(file));
  SetLastError(note);
  return handle;
}

}  // namespace plat
