// Tavrix.HWX: the hardware plug-in for the K20 management hardware behind "\\.\TAVRIX". This
// file holds initialisation, events, client handles and the shutdown.
#include <cstring>
#include <new>

#include "k20_plugin.h"
#include "plat/sync.h"

#define ZRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace k20 {

using namespace plat;

// Row order is delivery order, because next_event takes the first row whose bit is pending: with
// bits 0 and 24 both set, id 9 goes out before id 12. Bits 0 to 30 appear once each.
const K20EventTableRow K20EventTable[K20_EVENT_ROWS] = {
    {24, 9, K20Value::plus12},   {25, 13, K20Value::plus5},    {26, 21, K20Value::slot1},
    {27, 17, K20Value::minus12}, {28, 5, K20Value::thermal2},  {29, 1, K20Value::thermal1},
    {30, 25, K20Value::slot2},   {16, 11, K20Value::plus12},   {17, 15, K20Value::plus5},
    {18, 23, K20Value::slot1},   {19, 19, K20Value::minus12},  {20, 7, K20Value::thermal2},
    {21, 3, K20Value::thermal1}, {22, 27, K20Value::slot2},    {23, 31, K20Value::none},
    {8, 10, K20Value::plus12},   {9, 14, K20Value::plus5},     {10, 22, K20Value::slot1},
    {11, 18, K20Value::minus12}, {12, 6, K20Value::thermal2},  {13, 2, K20Value::thermal1},
    {14, 26, K20Value::slot2},   {15, 30, K20Value::state},    {0, 12, K20Value::plus12},
    {1, 16, K20Value::plus5},    {2, 24, K20Value::slot1},     {3, 20, K20Value::minus12},
    {4, 8, K20Value::thermal2},  {5, 4, K20Value::thermal1},   {6, 28, K20Value::slot2},
    {7, 29, K20Value::state},
};

Plugin& plugin() {
  // Never destroyed: the service's threads may still be inside the plug-in at process end.
  static Plugin* state = new Plugin;
  return *state;
}

namespace {

// Counts a call into the plug-in, or refuses it once the plug-in has been shut down.
class Call {
 public:
  Call() : plugin_(plugin()) {
    // The count must go up before closed is read, while shutdown() sets closed before it reads the
    // count. Whatever the interleaving, either this call sees the closing and is refused, or
    // shutdown() sees the call and releases nothing. Swapping either pair could let a call run on
    // closed handles.
    plugin_.active.fetch_add(1);
    refused_ = plugin_.closed.load();
  }
  // Runs for refused calls too, since they were counted as well.
  ~Call() { plugin_.active.fetch_sub(1); }
  bool refused() const { return refused_; }

 private:
  Plugin& plugin_;
  bool refused_;
};

// Waits for one of the plug-in's semaphores: 0, 170 on time-out, or the wait's error.
DWORD take(HANDLE semaphore) {
  switch (WaitForSingleObject(semaphore, kSemaphoreWaitMs)) {
    case WAIT_OBJECT_0:
      return ERROR_SUCCESS;
    case WAIT_TIMEOUT:
      return ERROR_BUSY;
    default:
      // A failed wait must never answer 0, because callers take 0 to mean that they hold the
      // semaphore and must release it.
      return GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE;
  }
}

// Releases it again: `result`, or the release's error.
DWORD give(HANDLE semaphore, DWORD result) {
  // A failed release replaces the result, even a successful one.
  if (!ReleaseSemaphore(semaphore, 1, nullptr)) return GetLastError() ? GetLastError() : ERROR_TOO_MANY_POSTS;
  return result;
}

// Takes the handle by reference and nulls it, so closing again does nothing.
void close_once(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// Also works on a half-initialised plug-in, since handles that were never opened are still null.
void close_all(Plugin& p) {
  close_once(p.device);
  close_once(p.read_event);
  close_once(p.control_event);
  close_once(p.event_semaphore);
  close_once(p.control_semaphore);
  free_log();
}

// Reads the next status record into the cache; only a whole record is taken, so a failed or
// short read leaves no pending bits behind.
bool read_status(Plugin& p) {
  K20StatusRecord fresh{};
  DWORD got = 0;
  p.read_record = OVERLAPPED{};
  // The reset above also clears the event handle, so it has to be set again for each read. The
  // event semaphore keeps a second read from reusing the record while one is pending.
  p.read_record.hEvent = p.read_event;
  BOOL ok = ReadFile(p.device, &fresh, sizeof fresh, &got, &p.read_record);
  // TRUE waits for completion. The device writes into a local record, so returning while the read
  // is pending would leave it writing into a dead stack frame.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(p.device, &p.read_record, &got, TRUE);
  if (!ok || got != sizeof fresh) return false;
  p.cached = fresh;
  return true;
}

std::int32_t value_of(const K20StatusRecord& r, K20Value field) {
  switch (field) {
    case K20Value::thermal1: return r.thermal1;
    case K20Value::thermal2: return r.thermal2;
    case K20Value::plus5: return r.plus5;
    case K20Value::plus12: return r.plus12;
    case K20Value::minus12: return r.minus12;
    case K20Value::slot1: return r.slot1;
    case K20Value::slot2: return r.slot2;
    case K20Value::state: return static_cast<std::int32_t>(r.state);
    case K20Value::none: break;
  }
  return 0;
}

DWORD next_event(Plugin& p, DWORD* event_id, void* buffer, DWORD size, DWORD* length) {
  // Checked before anything is read or any bit is cleared, so a caller with too small a buffer can
  // retry without losing the event.
  if (size < sizeof(K20EventData)) {
    *length = sizeof(K20EventData);
    return ERROR_MORE_DATA;
  }
  // A new record is read only when the cached one is used up, as one record can hold several
  // events and each call delivers one.
  if (p.cached.pending == 0 && !read_status(p)) return ERROR_INVALID_DATA;
  // Runs again for every event of the same record, which is harmless: the results 3, 1 and 2 are
  // not recoded further.
  p.cached.state = recode_state_for_event(p.cached.state);
  for (const K20EventTableRow& row : K20EventTable) {
    std::uint32_t bit = 1u << row.bit;
    if ((p.cached.pending & bit) == 0) continue;
    // Clearing the bit moves the next call on. With bits 29 and 5 pending, this call delivers id 1
    // and the next one id 4, both from the same record.
    p.cached.pending &= ~bit;
    K20EventData data{(p.cached.asserted & bit) ? 1u : 0u, value_of(p.cached, row.value)};
    std::memcpy(buffer, &data, sizeof data);
    *event_id = row.id;
    *length = sizeof data;
    return ERROR_SUCCESS;
  }
  // Without this the next call would find pending still non-zero and would not read a new record.
  p.cached.pending = 0;  // only bit 31, which names nothing
  return ERROR_INVALID_DATA;
}

// Process end: release what is not in use. Registered only once initialisation has touched
// every part of the platform it needs, so it runs before their own teardown.
struct ReleaseAtExit {
  ~ReleaseAtExit() { shutdown(); }
};

}  // namespace

std::uint32_t recode_state_for_event(std::uint32_t state) {
  switch (state) {
    case 0: return 3;
    case 62: return 1;
    case 144: return 2;
    default: return state;
  }
}

// Only clients see 191 as 0; events carry it unchanged. The two do not collide, because a raw 0
// becomes 3.
std::uint32_t recode_state_for_client(std::uint32_t state) {
  return state == 191 ? 0 : recode_state_for_event(state);
}

// Every call reuses one control record and event, so calls must not overlap: ZrvIoControl holds
// the control semaphore, and the preload runs before that semaphore exists. The buffer serves as
// both input and output, so its input may be overwritten.
DWORD device_control(DWORD code, void* buffer, DWORD in_size, DWORD out_size, DWORD* returned) {
  Plugin& p = plugin();
  DWORD got = 0;
  p.control_record = OVERLAPPED{};
  p.control_record.hEvent = p.control_event;
  BOOL ok = DeviceIoControl(p.device, code, buffer, in_size, buffer, out_size, &got, &p.control_record);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(p.device, &p.control_record, &got, TRUE);
  // A failure without an error code still gets a non-zero answer, since 0 means success here.
  if (!ok) return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
  if (returned) *returned = got;
  return ERROR_SUCCESS;
}

void preload_log() {
  Plugin& p = plugin();
  // Points at the link to fill next, which keeps the device's order and needs no special case for
  // the first entry. The list must be empty at the start.
  LogNode** tail = &p.log_head;
  for (std::size_t n = 0; n < kMaxLogEntries; ++n) {
    auto* node = new (std::nothrow) LogNode{};  // zeroed, so nothing stale is ever formatted
    if (node == nullptr) return;
    DWORD returned = 0;
    DWORD status = device_control(K20_IOCTL_NEXT_LOG_ENTRY, &node->entry, sizeof node->entry,
                                  sizeof node->entry, &returned);
    // An error, a short entry or the end marker ends the loading; the entries linked so far are
    // kept.
    if (status != ERROR_SUCCESS || returned != sizeof node->entry || node->entry.type == K20_LOG_END) {
      delete node;
      return;
    }
    *tail = node;
    tail = &node->next;
  }
}

void free_log() {
  Plugin& p = plugin();
  while (LogNode* node = p.log_head) {
    // The head moves on before the node is deleted, so log_head ends up null and a second call
    // does nothing.
    p.log_head = node->next;
    delete node;
  }
}

bool shutdown() {
  Plugin& p = plugin();
  p.closed.store(true);
  // Does not wait for the calls inside. The plug-in stays closed even then, as closed is not set
  // back.
  if (p.active.load() != 0) return false;  // a thread is inside: leave everything to process end
  close_all(p);
  return true;
}

}  // namespace k20

using namespace k20;

ZRV_EXPORT DWORD ZrvInit() {
  Call call;
  if (call.refused()) return 0;
  Plugin& p = plugin();
  p.device = plat::CreateFile("\\\\.\\TAVRIX", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                              plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, nullptr);
  if (p.device == plat::INVALID_HANDLE_VALUE) {
    // CreateFile reports failure with INVALID_HANDLE_VALUE, while the rest of the state uses null
    // for a handle that is not open.
    p.device = nullptr;
    return 0;
  }
  p.read_event = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  p.control_event = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (p.read_event == nullptr || p.control_event == nullptr) {
    plat::LastErrorGuard keep;
    close_all(p);
    return 0;
  }
  // Needs the device and the control event, so it comes after both. A log that cannot be read does
  // not fail the initialisation; the list is then short or empty.
  preload_log();
  // A count of 1 with a maximum of 1 makes each semaphore a lock. There are two, so that a thread
  // waiting for an event does not hold up the controls.
  p.control_semaphore = plat::CreateSemaphore(nullptr, 1, 1, nullptr);
  p.event_semaphore = plat::CreateSemaphore(nullptr, 1, 1, nullptr);
  if (p.control_semaphore == nullptr || p.event_semaphore == nullptr) {
    plat::LastErrorGuard keep;
    close_all(p);
    return 0;
  }
  // Reached only on success; being a function-local static, it is registered once even if ZrvInit
  // runs again.
  static ReleaseAtExit release_at_exit;
  return DRIVER_TYPE_K20_MASK;
}

ZRV_EXPORT DWORD ZrvGetEvent(DWORD* eventId, void* buffer, DWORD bufferSize, DWORD* length) {
  Call call;
  if (call.refused()) return plat::ERROR_INVALID_HANDLE;
  Plugin& p = plugin();
  // Held while the read waits for the device, so a second caller gets 170 if that takes longer
  // than five seconds.
  if (DWORD busy = take(p.event_semaphore)) return busy;
  DWORD result = next_event(p, eventId, buffer, bufferSize, length);
  return give(p.event_semaphore, result);
}

// Ignores its arguments and only takes and releases the control semaphore: 0 means the controls
// are free, 170 that one has held it for the whole wait.
ZRV_EXPORT DWORD ZrvStatus(HANDLE, DWORD, void*, DWORD, DWORD*) {
  Call call;
  if (call.refused()) return plat::ERROR_INVALID_HANDLE;
  Plugin& p = plugin();
  if (DWORD busy = take(p.control_semaphore)) return busy;
  return give(p.control_semaphore, plat::ERROR_SUCCESS);
}

ZRV_EXPORT DWORD ZrvIoControl(HANDLE handle, DWORD controlCode, const void* in, DWORD inLength, void* out,
                              DWORD outSize, DWORD* outLength) {
  // Set before any early return, so a refused or busy call also reports a length of 0.
  if (outLength) *outLength = 0;
  Call call;
  if (call.refused()) return plat::ERROR_INVALID_HANDLE;
  Plugin& p = plugin();
  if (DWORD busy = take(p.control_semaphore)) return busy;
  DWORD ignored = 0;
  DWORD result = dispatch_control(static_cast<K20LogCursor*>(handle), controlCode, in, inLength, out, outSize,
                                  outLength ? outLength : &ignored);
  return give(p.control_semaphore, result);
}

ZRV_EXPORT HANDLE ZrvOpen() {
  Call call;
  if (call.refused()) return nullptr;
  // The client owns the cursor until ZrvCloseHandle. Null means refused or out of memory, and the
  // log controls answer it with ERROR_INVALID_HANDLE.
  return new (std::nothrow) K20LogCursor{plugin().log_head};
}

// Not counted as a call, because it touches only the client's own cursor; it therefore works after
// shutdown too, and deleting null does nothing.
ZRV_EXPORT void ZrvCloseHandle(HANDLE handle) { delete static_cast<K20LogCursor*>(handle); }
