#include "connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "plat/errors.h"

namespace plat::pipes::detail {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the flag is shared between processes");

Connection::Connection(int data, int state_fd, bool client, bool message_mode)
    : data_(data), client_(client), message_mode_(message_mode) {
  if (state_fd >= 0) {
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, state_fd, 0);
    if (page != MAP_FAILED) state_ = static_cast<Shared*>(page);
    ::close(state_fd);
  }
}

Connection::~Connection() {
  ::close(data_);
  if (cancel_ >= 0) ::close(cancel_);
  if (state_) ::munmap(state_, sizeof(Shared));
}

bool Connection::check_control() {
  return client_ && state_ && state_->disconnected.load() != 0;
}

DWORD Connection::broken_status() {
  if (closed_) return ERROR_INVALID_HANDLE;
  return check_control() ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

bool Connection::peer_gone() {
  pollfd p{data_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

DWORD Connection::wait_data(steady::time_point deadline) {
  for (;;) {
    if (closed_) return ERROR_INVALID_HANDLE;
    pollfd fds[2] = {{data_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    int timeout = poll_timeout(deadline);
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return ERROR_BROKEN_PIPE;
    if (n == 0 && timeout >= 0 && steady::now() >= deadline) return ERROR_TIMEOUT;
    if (n <= 0) continue;
    // The server raises the flag before it shuts the socket, so a wake-up sees it.
    if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
    if (fds[1].revents) {
      clear_cancel();
      return ERROR_OPERATION_ABORTED;
    }
    if (fds[0].revents) return ERROR_SUCCESS;
  }
}

void Connection::cancel_reads() {
  std::uint64_t one = 1;
  (void)::write(cancel_, &one, sizeof one);
}

bool Connection::clear_cancel() {
  if (cancel_ < 0) cancel_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::uint64_t count;
  (void)::read(cancel_, &count, sizeof count);
  return cancel_ >= 0;
}

bool Connection::readable_now() {
  if (check_control() || closed_ || ahead_waiting_.load(std::memory_order_acquire)) return true;
  pollfd p{data_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Connection::publish_ahead(std::uint32_t bytes) {
  ahead_waiting_.store(ahead_size() > 0, std::memory_order_release);
  if (state_) state_->ahead[client_ ? 1 : 0].store(bytes, std::memory_order_seq_cst);
}

DWORD Connection::recv_some(char* buffer, std::size_t size, std::size_t* got, steady::time_point deadline) {
  // Bytes that are there are taken at once; only an empty socket costs a poll.
  for (;;) {
    if (closed_) return ERROR_INVALID_HANDLE;
    if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
    if (ahead_size() > 0) {
      std::size_t n = std::min(size, ahead_size());
      std::memcpy(buffer, ahead_.get() + ahead_begin_, n);
      ahead_begin_ += n;
      if (ahead_begin_ == ahead_end_) ahead_begin_ = ahead_end_ = 0;
      publish_ahead(static_cast<std::uint32_t>(ahead_size()));
      *got = n;
      return ERROR_SUCCESS;
    }
    // A large read goes straight into the caller's buffer; a small one takes what is there.
    const bool direct = size >= kReadAhead;
    if (!direct && !ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
    // Marked before the bytes leave the socket, so that the other side's flush never sees them
    // in neither place.
    if (!direct) publish_ahead(1);
    ssize_t n = ::recv(data_, direct ? buffer : ahead_.get(), direct ? size : kReadAhead, MSG_DONTWAIT);
    if (n > 0) {
      if (direct) {
        *got = static_cast<std::size_t>(n);
        return ERROR_SUCCESS;
      }
      ahead_end_ = static_cast<std::size_t>(n);
      continue;
    }
    if (!direct) publish_ahead(0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return broken_status();  // the other end is gone
    if (DWORD status = wait_data(deadline)) return status;
  }
}

DWORD Connection::recv_exact(char* buffer, std::size_t size, std::size_t* done, steady::time_point deadline) {
  *done = 0;
  for (std::size_t got = 0; *done < size; *done += got) {
    if (DWORD status = recv_some(buffer + *done, size - *done, &got, deadline)) return status;
  }
  return ERROR_SUCCESS;
}

DWORD Connection::read(void* buffer, DWORD size, DWORD* got, steady::time_point deadline) {
  *got = 0;
  std::lock_guard lock(read_mutex_);
  if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
  if (!message_mode_ && size == 0) return ERROR_SUCCESS;
  char* out = static_cast<char*>(buffer);
  for (;;) {
    if (!in_frame_) {
      std::size_t taken = 0;
      DWORD status = recv_exact(header_ + header_got_, sizeof header_ - header_got_, &taken, deadline);
      header_got_ += taken;
      if (status) return status;
      std::memcpy(&left_, header_, sizeof left_);
      header_got_ = 0;
      in_frame_ = true;
    }
    if (left_ == 0 && held_.empty()) {
      in_frame_ = false;
      if (message_mode_) return ERROR_SUCCESS;  // a zero-length message
      continue;                                 // nothing to give in a byte stream
    }
    // What an earlier, unfinished read took comes first.
    std::size_t take = message_mode_ ? std::min<std::size_t>(size, held_.size() + left_) : std::min<std::size_t>(size, held_.size());
    std::size_t from_held = std::min(take, held_.size());
    if (from_held) std::memcpy(out, held_.data(), from_held);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(from_held));
    if (message_mode_) {
      std::size_t taken = 0;
      DWORD status = recv_exact(out + from_held, take - from_held, &taken, deadline);
      left_ -= static_cast<std::uint32_t>(taken);
      if (status) {
        // Not delivered: kept for the next read (held_ was used up before the socket was read).
        held_.insert(held_.begin(), out, out + from_held + taken);
        return status;
      }
      *got = static_cast<DWORD>(take);
      if (!held_.empty() || left_ > 0) return ERROR_MORE_DATA;
      in_frame_ = false;
      return ERROR_SUCCESS;
    }
    std::size_t n = from_held;
    if (n == 0) {
      // Byte mode: whatever of the current frame is there, at least one byte.
      if (DWORD status = recv_some(out, std::min<DWORD>(size, left_), &n, deadline)) return status;
      left_ -= static_cast<std::uint32_t>(n);
    }
    if (left_ == 0 && held_.empty()) in_frame_ = false;
    *got = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
  }
}

DWORD Connection::write(const void* buffer, DWORD size, DWORD* put) {
  WriteBuffer one{buffer, size};
  return write_frames(&one, 1, put);
}

DWORD Connection::write_frames(const WriteBuffer* buffers, DWORD count, DWORD* put) {
  *put = 0;
  if (count > kMaxFramesPerWrite) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(write_mutex_);
  if (closed_) return ERROR_INVALID_HANDLE;
  if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
  // Each buffer is a frame (its length, then its bytes); all go out in one sendmsg when the
  // socket takes them.
  std::uint32_t lengths[kMaxFramesPerWrite];
  iovec parts[2 * kMaxFramesPerWrite];
  for (DWORD i = 0; i < count; ++i) {
    lengths[i] = buffers[i].size;
    parts[2 * i] = {&lengths[i], sizeof lengths[i]};
    parts[2 * i + 1] = {const_cast<void*>(buffers[i].data), buffers[i].size};
  }
  if (io::send_gathered(data_, parts, 2 * count) != 0) return broken_status();
  for (DWORD i = 0; i < count; ++i) *put += buffers[i].size;
  return ERROR_SUCCESS;
}

DWORD Connection::flush(steady::time_point deadline) {
  std::lock_guard lock(write_mutex_);
  if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
  // Bytes we sent stay charged to our socket until the other end has read them.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (closed_) return ERROR_INVALID_HANDLE;
    int queued = 0;
    bool sent = ::ioctl(data_, SIOCOUTQ, &queued) != 0 || queued <= 0;
    // Read off the socket is not yet read by the other end while it holds the bytes ahead.
    if (sent && (!state_ || state_->ahead[client_ ? 0 : 1].load(std::memory_order_seq_cst) == 0))
      return ERROR_SUCCESS;
    if (peer_gone()) return ERROR_SUCCESS;
    if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
    const auto now = steady::now();
    if (now >= deadline) return ERROR_TIMEOUT;
    std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

namespace {

// The message bytes in `queued` bytes of the stream, which start inside a frame with `left`
// bytes to come (in_frame) or at a frame header; a frame's header is not data.
std::size_t data_bytes(const char* queued, std::size_t size, bool in_frame, std::uint32_t left) {
  std::size_t at = 0, total = 0;
  if (in_frame) at = total = std::min<std::size_t>(left, size);
  while (size - at >= sizeof(std::uint32_t)) {
    std::uint32_t length = 0;
    std::memcpy(&length, queued + at, sizeof length);
    at += sizeof length;
    std::size_t arrived = std::min<std::size_t>(length, size - at);
    total += arrived;
    at += arrived;
  }
  return total;
}

}  // namespace

DWORD Connection::peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message) {
  std::lock_guard lock(read_mutex_);
  DWORD got = 0, total = 0, left = 0;
  if (check_control()) return ERROR_PIPE_NOT_CONNECTED;
  // The stream as a reader meets it: what an unfinished read kept, then the socket's bytes.
  std::vector<char> view = in_frame_ ? held_ : std::vector<char>(header_, header_ + header_got_);
  if (ahead_size() > 0) view.insert(view.end(), ahead_.get() + ahead_begin_, ahead_.get() + ahead_end_);
  const std::size_t kept = view.size();
  int queued = 0;
  if (::ioctl(data_, FIONREAD, &queued) != 0) queued = 0;
  if (queued == 0 && kept == 0 && peer_gone()) return broken_status();
  view.resize(kept + static_cast<std::size_t>(std::max(queued, 0)));
  ssize_t n = queued > 0 ? ::recv(data_, view.data() + kept, static_cast<std::size_t>(queued), MSG_PEEK | MSG_DONTWAIT) : 0;
  view.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  const std::size_t header = in_frame_ ? 0 : sizeof(std::uint32_t);
  const std::uint32_t frame_rest = in_frame_ ? static_cast<std::uint32_t>(held_.size()) + left_ : 0;
  if (view.size() > header) {
    // Everything queued: the first frame gives the view, all of them the bytes waiting.
    std::uint32_t frame_left = frame_rest;
    if (header) std::memcpy(&frame_left, view.data(), header);
    got = static_cast<DWORD>(std::min<std::size_t>({view.size() - header, size, frame_left}));
    if (buffer && got) std::memcpy(buffer, view.data() + header, got);
    total = static_cast<DWORD>(data_bytes(view.data(), view.size(), in_frame_, frame_rest));
    left = message_mode_ ? frame_left - got : 0;
  }
  if (read) *read = got;
  if (available) *available = total;
  if (left_this_message) *left_this_message = left;
  return ERROR_SUCCESS;
}

void Connection::disconnect() {
  if (state_) state_->disconnected.store(1);
  ::shutdown(data_, SHUT_RDWR);
}

void Connection::close() {
  closed_ = true;
  ::shutdown(data_, SHUT_RDWR);
}

}  // namespace plat::pipes::detail
