// Device handles: a connection to the device server behind <root>/dev/NAME.
//
// Every request carries a tag, and whoever has the turn to read takes the server's answers and
// completes the matching operation, so an overlapped read that waits for the device and a device
// control on the same handle go on independently. A thread that waits for an answer takes the
// turn itself (the newest waiter has it), so its answer wakes it directly instead of going
// through another thread; the handle's reader thread has the turn while nobody waits. Each
// reader waits in an epoll set of its own holding the device socket and its wake-up descriptor;
// the turn moves by switching the socket's interest in those sets, so a thread that loses the
// turn while it waits sleeps on undisturbed and one that gets it back is not woken unless an
// answer is already there (the service's event thread waits on the handle all the time: without
// this every request would wake it twice).
#include "plat/devices.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "plat/device_protocol.h"
#include "plat/machine.h"
#include "plat/sync.h"

namespace plat::devices {

namespace {

using wire::Op;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A thread blocked on a device is a blocking point of the layer: TerminateThread ends it there.
// The request wakes the wait (threads::TerminationWaker), so nothing polls for it.

std::uintptr_t load(std::uintptr_t& field) {
  return std::atomic_ref<std::uintptr_t>(field).load(std::memory_order_acquire);
}

// One operation waiting for its answer.
struct Pending {
  void* buffer = nullptr;   // where the answer's payload goes (read data, control output)
  DWORD size = 0;           // room in buffer
  OVERLAPPED* overlapped = nullptr;  // set for overlapped operations
  DWORD written = 0;        // writes: the bytes sent, which a successful answer acknowledges
  bool read = false;        // a read: an answer that crosses its cancel is kept for the next read
  bool done = false;        // synchronous operations: the answer arrived
  DWORD status = 0;
  DWORD bytes = 0;
};

class DeviceFile final : public IoObject {
 public:
  DeviceFile(int fd, DWORD access, DWORD flags)
      : fd_(fd), access_(access), overlapped_handle_((flags & FILE_FLAG_OVERLAPPED) != 0) {}

  ~DeviceFile() override {
    shut(ERROR_OPERATION_ABORTED);
    if (reader_.joinable()) reader_.join();
    for (const Wakeable& spare : spare_wakeables_) close_wakeable(spare);
    ::close(fd_);
  }

  // Sends the open request and waits for its answer; then the reader thread takes over.
  DWORD handshake() {
    wire::RequestHeader header{static_cast<std::uint32_t>(Op::open), 0, access_, 0};
    ssize_t sent;
    while ((sent = ::send(fd_, &header, sizeof header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(sizeof header)) return ERROR_FILE_NOT_FOUND;
    // A server that accepted but never answers counts as absent rather than hanging the caller.
    // A signal that interrupts the wait does not end it: it goes on for the rest of the 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    wire::ResponseHeader answer{};
    ssize_t got = -1;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      got = ::recv(fd_, &answer, sizeof answer, 0);
      if (got >= 0 || errno != EINTR) break;
    }
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (got != static_cast<ssize_t>(sizeof answer)) return ERROR_FILE_NOT_FOUND;
    if (answer.status != ERROR_SUCCESS) return answer.status;
    reader_ = std::thread([this] { read_answers(); });
    return ERROR_SUCCESS;
  }

  void on_last_handle_closed() override { shut(ERROR_OPERATION_ABORTED); }

  BOOL read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    if (read) *read = 0;
    if ((access_ & GENERIC_READ) == 0) return fail(ERROR_ACCESS_DENIED);
    wire::RequestHeader header{static_cast<std::uint32_t>(Op::read), 0, 0, size};
    return run(header, nullptr, 0, buffer, size, read, overlapped);
  }

  BOOL write_file(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) override {
    if (written) *written = 0;
    if ((access_ & GENERIC_WRITE) == 0) return fail(ERROR_ACCESS_DENIED);
    wire::RequestHeader header{static_cast<std::uint32_t>(Op::write), 0, 0, size};
    return run(header, buffer, size, nullptr, 0, written, overlapped);
  }

  BOOL device_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                         DWORD* returned, OVERLAPPED* overlapped) override {
    if (returned) *returned = 0;
    if ((in == nullptr && in_size > 0) || (out == nullptr && out_size > 0)) return fail(ERROR_NOACCESS);
    wire::RequestHeader header{static_cast<std::uint32_t>(Op::control), 0, code, out_size};
    return run(header, in, in_size, out, out_size, returned, overlapped);
  }

  BOOL overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
    if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (load(overlapped->Internal) == ERROR_IO_PENDING) {
      if (!wait) return fail(ERROR_IO_INCOMPLETE);
      // The record is completed under the lock, so waiting on our own condition needs no event
      // (a record without one waits on the handle, as on Windows).
      threads::TerminationWaker waker(&DeviceFile::wake_waiters, this);
      std::unique_lock lock(mutex_);
      bool heed_termination = true;
      auto done = [overlapped] { return load(overlapped->Internal) != ERROR_IO_PENDING; };
      while (!done()) {
        {
          Waiting waiting(*this, overlapped);
          await(lock, waiting, done, heed_termination);
        }
        if (done()) break;
        lock.unlock();
        threads::check_termination();  // the operation goes on; only the waiting thread ends
        heed_termination = false;      // (not ended: it waits inside an unwind, so it waits on)
        lock.lock();
      }
    }
    if (transferred) *transferred = static_cast<DWORD>(load(overlapped->InternalHigh));
    DWORD status = static_cast<DWORD>(load(overlapped->Internal));
    return io::finish(status);
  }

  // Cancels every overlapped operation of the handle: each completes with 995 and the server
  // is told to drop it, so its answer never lands in a buffer the caller has taken back.
  BOOL cancel_io() override {
    std::vector<std::uint32_t> tags;
    {
      std::lock_guard lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        Pending* op = it->second;
        if (op->overlapped == nullptr) {
          ++it;
          continue;
        }
        tags.push_back(it->first);
        if (op->read) note_cancelled_read(it->first);
        complete(op->overlapped, ERROR_OPERATION_ABORTED, 0);
        delete op;
        it = pending_.erase(it);
      }
      notify_all();
    }
    for (auto tag : tags) send_cancel(tag);
    return TRUE;
  }

 private:
  struct Waiter;

  // The server may have answered a read before it learnt of its cancel: such an answer carries
  // a message the device has already given away, so it is kept and handed to the handle's next
  // read instead of being dropped. Called with mutex_ held.
  void note_cancelled_read(std::uint32_t tag) {
    cancelled_reads_.insert(tag);
    // The server answers a read before it handles a later cancel or never; old tags can go.
    while (cancelled_reads_.size() > kCancelledReadsKept) cancelled_reads_.erase(cancelled_reads_.begin());
  }

  // Gives the oldest kept answer to a read, which completes at once: its status; *bytes the
  // bytes given. Called with mutex_ held, in the same hold that would otherwise make the read
  // pending, so an answer kept meanwhile is never overtaken by a later one.
  DWORD take_kept(void* buffer, DWORD size, DWORD* bytes) {
    Kept answer = std::move(kept_.front());
    kept_.pop_front();
    *bytes = static_cast<DWORD>(std::min<std::size_t>(answer.data.size(), size));
    if (*bytes) std::memcpy(buffer, answer.data.data(), *bytes);
    return answer.data.size() > size ? ERROR_MORE_DATA : answer.status;
  }

  void send_cancel(std::uint32_t tag) {
    wire::RequestHeader header{static_cast<std::uint32_t>(Op::cancel), 0, tag, 0};
    std::lock_guard lock(send_mutex_);
    ::send(fd_, &header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Sends one request and either waits for its answer (synchronous handle or no record) or
  // leaves it pending on the record (overlapped handle with a record).
  BOOL run(wire::RequestHeader header, const void* payload, DWORD payload_size, void* buffer,
           DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
    if (payload_size > wire::max_payload) {
      if (overlapped) complete(overlapped, ERROR_INVALID_PARAMETER, 0);
      return fail(ERROR_INVALID_PARAMETER);
    }
    // A larger buffer is fine: one answer simply never fills more than a frame holds.
    header.size = std::min(header.size, wire::max_payload);
    bool asynchronous = overlapped != nullptr && overlapped_handle_;
    if (overlapped) io::start_overlapped(overlapped);

    Pending local;
    Pending* op = asynchronous ? new Pending : &local;
    op->buffer = buffer;
    op->size = size;
    op->overlapped = asynchronous ? overlapped : nullptr;
    op->read = static_cast<Op>(header.op) == Op::read;
    if (static_cast<Op>(header.op) == Op::write) op->written = payload_size;
    std::optional<threads::TerminationWaker> waker;
    if (!asynchronous) waker.emplace(&DeviceFile::wake_waiters, this);
    std::unique_lock lock(mutex_);
    if (closed_status_ != ERROR_SUCCESS) {
      DWORD status = closed_status_;
      if (asynchronous) delete op;
      if (overlapped) complete(overlapped, status, 0);
      return fail(status);
    }
    if (op->read && !kept_.empty()) {
      DWORD bytes = 0;
      DWORD status = take_kept(buffer, size, &bytes);
      if (asynchronous) delete op;
      if (transferred) *transferred = bytes;
      if (overlapped) complete(overlapped, status, bytes);
      return io::finish(status);
    }
    header.tag = next_tag_++;
    pending_[header.tag] = op;
    // The caller takes the turn to read before its request goes out, so an answer that comes at
    // once (the server may run before this thread does again) wakes nobody else: a synchronous
    // caller finds it when it waits; an overlapped start takes it if it is there once the request
    // is out, and then gives the turn back (its caller usually waits for the record next). Made
    // and dropped with mutex_ held (declared after the lock, so every return drops it first).
    const void* key = asynchronous ? static_cast<const void*>(overlapped) : &local;
    std::optional<Waiting> waiting(std::in_place, *this, key);
    lock.unlock();
    // One message of header and input, gathered: the send copies the input before the server
    // can answer, so no answer reaches the output before that and the caller may pass one
    // buffer as both.
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), payload_size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload_size ? 2 : 1;
    const ssize_t frame_size = static_cast<ssize_t>(sizeof header + payload_size);
    ssize_t sent = send_request(message, MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server takes no requests now: the turn goes back while this one waits to be sent,
      // so that the answers the server may be blocked on are still read.
      lock.lock();
      waiting.reset();
      lock.unlock();
      sent = send_request(message, 0);
      lock.lock();
      if (!asynchronous) waiting.emplace(*this, key);
    } else {
      lock.lock();
    }
    if (asynchronous && sent == frame_size) {
      if (waiting) take_ready_answers(lock, waiting->me(), header.tag);
      return fail(ERROR_IO_PENDING);
    }
    if (sent != frame_size) {
      auto it = pending_.find(header.tag);
      if (it != pending_.end()) {  // still ours: the reader thread has not failed it yet
        pending_.erase(it);
        if (asynchronous) {
          complete(overlapped, ERROR_GEN_FAILURE, 0);
          delete op;
          return fail(ERROR_GEN_FAILURE);
        }
        op->done = true;
        op->status = ERROR_GEN_FAILURE;
      }
      if (asynchronous) return fail(ERROR_IO_PENDING);
    }

    await(lock, *waiting, [&local] { return local.done; }, true);
    waiting.reset();
    if (!local.done) {
      // The answer must not land in this frame once the thread unwinds: forget the request.
      pending_.erase(header.tag);
      if (local.read) note_cancelled_read(header.tag);
      lock.unlock();
      send_cancel(header.tag);
      threads::check_termination();
      return fail(ERROR_OPERATION_ABORTED);
    }
    lock.unlock();
    if (transferred) *transferred = local.bytes;
    if (overlapped) complete(overlapped, local.status, local.bytes);
    return io::finish(local.status);
  }

  ssize_t send_request(const msghdr& message, int flags) {
    std::lock_guard lock(send_mutex_);
    return ::sendmsg(fd_, &message, MSG_NOSIGNAL | flags);
  }

  // Finishes one operation with the server's answer (or the reason there is none). Called with
  // mutex_ held.
  void finish(std::map<std::uint32_t, Pending*>::iterator it, DWORD status, const std::uint8_t* data,
              std::size_t length) {
    Pending* op = it->second;
    notify(op->overlapped ? static_cast<const void*>(op->overlapped) : op);
    pending_.erase(it);
    DWORD bytes = static_cast<DWORD>(std::min<std::size_t>(length, op->size));
    if (bytes && data) std::memcpy(op->buffer, data, bytes);
    if (op->written && status == ERROR_SUCCESS) bytes = op->written;
    if (op->overlapped) {
      complete(op->overlapped, status, bytes);
      delete op;
    } else {
      op->status = status;
      op->bytes = bytes;
      op->done = true;
    }
  }

  // Takes one answer the server has sent, if there is one, and completes its operation. Called
  // with mutex_ held by the thread whose turn it is; never blocks. *withdrawn: a read whose own
  // request the server must now drop (0: none). False once the server has gone.
  enum class Taken { nothing, answer, server_gone };
  Taken take_answer(std::uint32_t* withdrawn) {
    *withdrawn = 0;
    ssize_t got = ::recv(fd_, frame_.data(), frame_.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Taken::nothing : Taken::server_gone;
    if (got == 0) return Taken::server_gone;
    if (static_cast<std::size_t>(got) < sizeof(wire::ResponseHeader)) return Taken::answer;
    std::size_t length = std::min(static_cast<std::size_t>(got), frame_.size()) - sizeof(wire::ResponseHeader);
    wire::ResponseHeader header;
    std::memcpy(&header, frame_.data(), sizeof header);
    const std::uint8_t* data = frame_.data() + sizeof header;
    // 997 is never an outcome: an operation completed with it would look pending for ever
    // (GetOverlappedResult waits while the record says 997). Such an answer is a device fault.
    if (header.status == ERROR_IO_PENDING) header.status = ERROR_GEN_FAILURE;
    auto it = pending_.find(header.tag);
    if (it == pending_.end()) {  // cancelled
      bool carries_data = header.status == ERROR_SUCCESS || header.status == ERROR_MORE_DATA;
      if (!cancelled_reads_.erase(header.tag) || !carries_data || length == 0) return Taken::answer;
      // A message the device gave away: to the oldest read waiting now (its own request is
      // withdrawn), else kept for the next one.
      it = std::find_if(pending_.begin(), pending_.end(), [](const auto& p) { return p.second->read; });
      if (it == pending_.end()) {
        kept_.push_back(Kept{header.status, std::vector<std::uint8_t>(data, data + length)});
        return Taken::answer;
      }
      *withdrawn = it->first;
      note_cancelled_read(*withdrawn);
    }
    finish(it, header.status, data, length);
    return Taken::answer;
  }

  // Takes one answer if the socket holds one and completes its operation; never blocks. Called
  // and left with mutex_ held by the thread whose turn it is (released while the cancel of a
  // withdrawn read goes out). False when there was none, or the server has gone (then
  // everything waiting has failed as a device that stopped working).
  bool take_one(std::unique_lock<std::mutex>& lock) {
    std::uint32_t withdrawn = 0;
    Taken taken = take_answer(&withdrawn);
    if (taken == Taken::server_gone) {
      shut_locked(ERROR_GEN_FAILURE);
      return false;
    }
    if (withdrawn) {
      lock.unlock();
      send_cancel(withdrawn);
      lock.lock();
    }
    return taken == Taken::answer;
  }

  // Takes the answers already there while `me` has the turn, until operation `tag` has its own.
  void take_ready_answers(std::unique_lock<std::mutex>& lock, Waiter& me, std::uint32_t tag) {
    while (reading_ == &me && closed_status_ == ERROR_SUCCESS && pending_.contains(tag) && take_one(lock)) {
    }
  }

  // One wait of a waiter with a set: sleeps until the server sends something while `me` has the
  // turn, or `me` is woken (its operation done by another, the turn handed to one that cannot
  // be switched, a termination request, the handle closed), then takes what the server sent if
  // it is still its turn. Called and left with mutex_ held.
  void read_once(std::unique_lock<std::mutex>& lock, Waiter& me) {
    // A waiter without the turn sleeps in its set too, with the socket not watched, so that the
    // turn can come back without a wake-up. A set that cannot be switched now (no memory) is
    // passed over: the turn's holder then waits on the socket and its wake-up descriptor
    // directly (a loss of the turn does wake that), any other on its condition.
    const bool mine = reading_ == &me;
    const bool in_set = me.io.epoll >= 0 && (me.io.armed == mine || arm(me.io, mine));
    if (!in_set && !mine) {
      me.cv.wait(lock);
      return;
    }
    epoll_event ready[2];
    pollfd direct[2] = {{fd_, POLLIN, 0}, {me.io.event, POLLIN, 0}};
    me.polling = true;
    lock.unlock();
    int n = in_set ? ::epoll_wait(me.io.epoll, ready, 2, -1) : ::poll(direct, 2, -1);
    lock.lock();
    me.polling = false;
    if (me.poked) {  // whatever woke it, the count goes, so that its next wait does not end at once
      me.poked = false;
      std::uint64_t count;
      [[maybe_unused]] ssize_t drained = ::read(me.io.event, &count, sizeof count);
    }
    bool answer = !in_set && n > 0 && direct[0].revents != 0;
    for (int i = 0; in_set && i < n; ++i) answer = answer || ready[i].data.u32 == kSocketTag;
    if (!answer || reading_ != &me || closed_status_ != ERROR_SUCCESS) return;
    take_one(lock);
  }

  // The handle's own reader: has the turn whenever no waiting thread has it, so answers to
  // overlapped operations nobody waits on in GetOverlappedResult (and the server's going away)
  // are taken too. Sleeps on its condition while a waiter reads.
  void read_answers() {
    std::unique_lock lock(mutex_);
    Waiter me{nullptr, {}, take_wakeable()};
    handle_reader_ = &me;
    while (closed_status_ == ERROR_SUCCESS) {
      if (reading_ == nullptr) reading_ = &me;
      if (reading_ == &me) {
        read_once(lock, me);
      } else {
        idle_reader_ = &me;
        me.cv.wait(lock);
        idle_reader_ = nullptr;
      }
    }
    if (reading_ == &me) reading_ = nullptr;
    handle_reader_ = nullptr;
    give_wakeable(me);
  }

  // Ends the connection; operations still waiting complete with `status`.
  void shut(DWORD status) {
    std::lock_guard lock(mutex_);
    shut_locked(status);
  }

  void shut_locked(DWORD status) {
    if (closed_status_ == ERROR_SUCCESS) {
      closed_status_ = status;
      ::shutdown(fd_, SHUT_RDWR);
    }
    while (!pending_.empty()) finish(pending_.begin(), closed_status_, nullptr, 0);
    notify_all();
  }

  int fd_;
  DWORD access_;
  bool overlapped_handle_;
  std::mutex mutex_;  // pending_, closed_status_, next_tag_, and every record this handle completes
  // What a reader waits in: an epoll set holding the device socket (watched only while `armed`;
  // a set is armed only while its reader has the turn or nobody waits in it) and `event`,
  // written to wake it.
  struct Wakeable {
    int epoll = -1;  // -1: none could be made; its waiter only sleeps until told, and never reads
    int event = -1;
    bool armed = false;
  };
  static constexpr std::uint32_t kSocketTag = 0, kEventTag = 1;
  // Threads waiting for one operation each: its record, or its synchronous Pending. An answer
  // wakes only the thread that waits for it. Under mutex_.
  struct Waiter {
    const void* key;              // the operation waited for; nullptr for the handle's reader
    std::condition_variable cv;   // woken here while it is not polling
    Wakeable io;                  // woken through io.event while it polls
    bool polling = false;         // in read_once's wait, mutex_ released
    bool poked = false;           // io.event was written
  };
  std::vector<Waiter*> waiters_;  // oldest first
  // Wait sets kept for the next waiters (under mutex_).
  std::vector<Wakeable> spare_wakeables_;
  Wakeable take_wakeable() {
    if (!spare_wakeables_.empty()) {
      Wakeable w = spare_wakeables_.back();
      spare_wakeables_.pop_back();
      return w;
    }
    Wakeable w;
    w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    w.event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event socket{0, {.u32 = kSocketTag}};  // not watched until the turn comes
    epoll_event wake{EPOLLIN, {.u32 = kEventTag}};
    if (w.epoll < 0 || w.event < 0 || ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, fd_, &socket) != 0 ||
        ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.event, &wake) != 0) {
      close_wakeable(w);
      return Wakeable{};
    }
    return w;
  }
  static void close_wakeable(const Wakeable& w) {
    if (w.epoll >= 0) ::close(w.epoll);
    if (w.event >= 0) ::close(w.event);
  }
  void give_wakeable(Waiter& w) {
    if (w.io.epoll < 0) return;
    if (w.poked) {  // written after its last wait: the count goes, so its next waiter does not wake at once
      std::uint64_t count;
      [[maybe_unused]] ssize_t drained = ::read(w.io.event, &count, sizeof count);
    }
    spare_wakeables_.push_back(w.io);
  }
  // Starts or stops watching the socket in a reader's set. Called with mutex_ held; the reader
  // may be asleep in it: losing the turn does not wake it, getting it back wakes it only when an
  // answer is waiting.
  bool arm(Wakeable& w, bool on) {
    epoll_event socket{on ? static_cast<std::uint32_t>(EPOLLIN) : 0u, {.u32 = kSocketTag}};
    if (::epoll_ctl(w.epoll, EPOLL_CTL_MOD, fd_, &socket) != 0) return false;
    w.armed = on;
    return true;
  }
  Waiter* reading_ = nullptr;     // whose turn it is to take the server's answers
  Waiter* idle_reader_ = nullptr; // the handle's reader while it sleeps without the turn
  Waiter* handle_reader_ = nullptr;  // the handle's reader while it runs

  static void wake(Waiter* w) {
    if (!w->polling) {
      w->cv.notify_one();
    } else if (!w->poked) {
      w->poked = true;
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t put = ::write(w->io.event, &one, sizeof one);
    }
  }
  // Gives the turn to `w`: one that waits in its set already just has the socket watched again;
  // any other is told, and watches it before it waits.
  void hand_turn(Waiter* w) {
    reading_ = w;
    if (w->polling && arm(w->io, true)) return;
    wake(w);
  }
  // Takes the turn from `w`, which may be asleep in its set: it is not woken, the socket is just
  // no longer watched there. One that cannot be switched is woken to let go.
  void take_turn_from(Waiter* w) {
    if (!w->io.armed || arm(w->io, false)) return;
    wake(w);
  }
  void notify(const void* key) {
    for (Waiter* w : waiters_)
      if (w->key == key) wake(w);
  }
  void notify_all() {
    for (Waiter* w : waiters_) wake(w);
    if (reading_) wake(reading_);
    if (idle_reader_) idle_reader_->cv.notify_one();
    if (handle_reader_ && handle_reader_ != idle_reader_) wake(handle_reader_);  // may sleep in its set without the turn
  }
  // The turn goes to the newest other waiter that can read, else back to the handle's reader;
  // one asleep in its set is not woken for it. Called with mutex_ held by the thread that has it.
  void pass_turn(Waiter& me) {
    reading_ = nullptr;  // its set stays armed: nobody waits in it until its next user has the turn
    Waiter* next = nullptr;
    for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
      if (*it != &me && (*it)->io.epoll >= 0) {
        next = *it;
        break;
      }
    }
    // The handle's reader may still wait in its set (it lost the turn there): it takes it back.
    if (next == nullptr && handle_reader_ != nullptr && handle_reader_ != idle_reader_ && handle_reader_->io.epoll >= 0)
      next = handle_reader_;
    if (next) hand_turn(next);
    else if (idle_reader_) idle_reader_->cv.notify_one();
  }
  // A waiter listed while it lives, with the turn to read while it is the newest waiter that can
  // read (whoever had it stops watching the socket); made and dropped with mutex_ held.
  class Waiting {
   public:
    Waiting(DeviceFile& file, const void* key) : file_(file), me_{key, {}, file.take_wakeable()} {
      file_.waiters_.push_back(&me_);
      if (me_.io.epoll < 0) return;
      Waiter* previous = file_.reading_;
      file_.reading_ = &me_;
      if (previous) file_.take_turn_from(previous);
    }
    ~Waiting() {
      std::erase(file_.waiters_, &me_);
      if (file_.reading_ == &me_) file_.pass_turn(me_);
      file_.give_wakeable(me_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Waiter& me() { return me_; }

   private:
    DeviceFile& file_;
    Waiter me_;
  };
  // Waits (mutex_ held) until done() or, when heed_termination, a termination request: reading
  // answers while it has the turn, else sleeping in its set until it is told or gets the turn.
  template <class Done>
  void await(std::unique_lock<std::mutex>& lock, Waiting& waiting, Done done, bool heed_termination) {
    while (!done() && !(heed_termination && threads::termination_requested())) {
      if (waiting.me().io.epoll >= 0 && closed_status_ == ERROR_SUCCESS)
        read_once(lock, waiting.me());
      else
        waiting.me().cv.wait(lock);
    }
  }
  // A termination request for a thread that waits here: it looks at once.
  static void wake_waiters(void* self) {
    auto* file = static_cast<DeviceFile*>(self);
    std::lock_guard lock(file->mutex_);
    file->notify_all();
  }
  std::map<std::uint32_t, Pending*> pending_;
  struct Kept {
    DWORD status;
    std::vector<std::uint8_t> data;
  };
  static constexpr std::size_t kCancelledReadsKept = 64;
  std::set<std::uint32_t> cancelled_reads_;  // reads cancelled whose answer may still come
  std::deque<Kept> kept_;                    // answers that crossed their cancel, oldest first
  std::uint32_t next_tag_ = 1;
  DWORD closed_status_ = ERROR_SUCCESS;
  std::vector<std::uint8_t> frame_ =  // the answer being taken, by whoever has the turn
      std::vector<std::uint8_t>(sizeof(wire::ResponseHeader) + wire::max_payload);
  std::mutex send_mutex_;
  std::thread reader_;
};

}  // namespace

std::shared_ptr<IoObject> open(const std::filesystem::path& machine_root, std::string_view name,
                               DWORD access, DWORD flags) {
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  int fd = wire::connect_socket(wire::socket_path(machine_root, name));
  if (fd < 0) {
    // No socket, or one that nobody serves any more: the device is not there.
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto device = std::make_shared<DeviceFile>(fd, access, flags);
  if (DWORD status = device->handshake(); status != ERROR_SUCCESS) {
    SetLastError(status);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return device;
}

namespace {
// "\\m\NAME": the device NAME of machine m (53 for an unknown machine).
std::shared_ptr<IoObject> open_unc(const names::UncName& name, DWORD access, DWORD flags) {
  auto root = machine::root_of(name.machine.c_str());
  if (!root) return nullptr;
  return open(*root, name.name, access, flags);
}
}  // namespace

// CreateFile reaches device names through this opener. Every program that links the facility
// keeps this object: the facility's link option names the symbol.
extern "C" const bool plat_devices_opener_registered =
    (io::register_opener(io::UncKind::device, &open_unc), true);

}  // namespace plat::devices
