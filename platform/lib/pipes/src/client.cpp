// Client ends of named pipes, and the calls that open, wait for and use a pipe by name.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "connection.h"
#include "handshake.h"
#include "overlapped_reader.h"
#include "plat/clock.h"
#include "plat/machine.h"
#include "plat/pipes.h"

namespace plat {
namespace pipes::detail {

namespace fs = std::filesystem;

bool server_set_read_mode(HANDLE pipe, bool message, DWORD* status);
std::shared_ptr<Connection> server_connection(HANDLE pipe, bool* is_server);

namespace {

// How long a client waits for the listener's answer before calling the pipe busy.
constexpr auto kAnswerBound = std::chrono::seconds(5);

class ClientEnd final : public IoObject {
 public:
  ClientEnd(std::shared_ptr<Connection> connection, DWORD access, DWORD pipe_type, bool overlapped)
      : connection_(std::move(connection)), access_(access), pipe_type_(pipe_type), overlapped_(overlapped) {}

  Connection& connection() { return *connection_; }
  DWORD pipe_type() const { return pipe_type_; }

  DWORD read_until(void* buffer, DWORD size, DWORD* read, steady::time_point deadline) {
    if (!(access_ & GENERIC_READ)) return ERROR_ACCESS_DENIED;
    return connection_->read(buffer, size, read, deadline);
  }

  BOOL flush_buffers() override { return flush_buffers_until(steady::time_point::max()); }
  BOOL flush_buffers_until(steady::time_point deadline) override { return io::finish(connection_->flush(deadline)); }

  BOOL read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    if (!overlapped_ || !overlapped || !(access_ & GENERIC_READ))
      return IoObject::read_file(buffer, size, read, overlapped);
    return reader_.read(connection_, buffer, size, read, overlapped);
  }

  BOOL cancel_io() override {
    reader_.cancel();
    return TRUE;
  }

  void on_last_handle_closed() override {
    connection_->close();
    reader_.stop();
  }

 protected:
  DWORD read_sync(void* buffer, DWORD size, DWORD* read) override {
    return read_until(buffer, size, read, steady::time_point::max());
  }
  DWORD write_sync(const void* buffer, DWORD size, DWORD* written) override {
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    return connection_->write(buffer, size, written);
  }

 public:
  DWORD write_gather(const WriteBuffer* buffers, DWORD count, DWORD* written) override {
    *written = 0;
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    return connection_->write_frames(buffers, count, written);
  }

 private:
  std::shared_ptr<Connection> connection_;
  DWORD access_;
  DWORD pipe_type_;
  bool overlapped_;
  OverlappedReader reader_;
};

struct Target {
  fs::path socket;  // of the pipe on its machine
};

// Where a pipe name lives; 123 for a name that is not a pipe, 53 for an unknown machine.
std::optional<Target> target_of(const char* name) {
  auto unc = name ? names::parse_unc(name) : std::nullopt;
  if (!unc || !unc->is_pipe) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  auto root = machine::root_of(unc->machine.c_str());
  if (!root) return std::nullopt;
  return Target{socket_path(*root, unc->name)};
}

// Whether a descriptor passed as a connection's shared page is one: a file that holds the
// page. Reading the flag past the end of a smaller one would fault.
bool usable_page(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kSharedPageSize);
}

// Connects and asks the listener; returns the socket and the answer (status != 0: socket closed).
int ask(const fs::path& socket, char request, Reply* reply, int* state) {
  *state = -1;
  UnixAddress address(socket);
  if (!address.valid()) {
    reply->status = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply->status = win32_from_errno(errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, address.addr(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    reply->status = err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                    : err == EAGAIN               ? ERROR_PIPE_BUSY  // the listener's queue is full
                                                  : ERROR_FILE_NOT_FOUND;
    return -1;
  }
  // A listener that refuses this peer answers at accept and closes: the request may then fail to
  // go out, and the answer is still there to read (no answer: the pipe went away).
  (void)send_all(fd, &request, 1);
  Ready r = wait_ready(fd, POLLIN, -1, 0, steady::now() + kAnswerBound);
  if (r.timed_out) {
    ::close(fd);
    reply->status = ERROR_PIPE_BUSY;
    return -1;
  }
  ssize_t n = receive_with_descriptor(fd, reply, sizeof *reply, state);
  // A page comes only with a granted connection, and must be one: anything else passed is
  // closed here, so a listener that is not the platform's cannot leave descriptors with us.
  if (*state >= 0 && (request != kRequestConnect || !usable_page(*state))) {
    ::close(*state);
    *state = -1;
  }
  if (n != static_cast<ssize_t>(sizeof *reply)) {
    reply->status = ERROR_FILE_NOT_FOUND;  // the server went away while answering
  } else if (reply->status == ERROR_SUCCESS && request == kRequestConnect && *state < 0) {
    reply->status = ERROR_PIPE_BUSY;
  }
  if (reply->status != ERROR_SUCCESS) {
    if (*state >= 0) ::close(*state);
    *state = -1;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<ClientEnd> open_at(const fs::path& socket, DWORD access, DWORD flags = 0) {
  Reply reply;
  int state = -1;
  int fd = ask(socket, kRequestConnect, &reply, &state);
  if (fd < 0) {
    SetLastError(reply.status);
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(fd, state, true, false);
  if (!connection->valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::make_shared<ClientEnd>(std::move(connection), access, reply.pipe_type,
                                     (flags & FILE_FLAG_OVERLAPPED) != 0);
}

// Waits for a free instance until `deadline` (or the server's default time-out when
// use_default is set): 0, 2 at once for a missing pipe, 5, 121 on time-out.
// use_default is cleared once the deadline has been set from the server's answer.
DWORD wait_for_instance(const fs::path& socket, steady::time_point& deadline, bool& use_default) {
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    Reply reply;
    int state = -1;
    int fd = ask(socket, kRequestProbe, &reply, &state);
    if (fd >= 0) {
      ::close(fd);
      return ERROR_SUCCESS;
    }
    if (reply.status != ERROR_PIPE_BUSY) return reply.status;
    if (use_default) {
      deadline = clock::deadline(reply.default_timeout ? reply.default_timeout : 50);
      use_default = false;
    }
    auto now = steady::now();
    if (now >= deadline) return ERROR_SEM_TIMEOUT;
    std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

steady::time_point wait_deadline(DWORD timeout) {
  if (timeout == NMPWAIT_WAIT_FOREVER) return steady::time_point::max();
  return clock::deadline(timeout);
}

// Opens `name` for an exchange, waiting up to the time-out for a free instance.
std::shared_ptr<ClientEnd> open_waiting(const char* name, DWORD timeout) {
  auto target = target_of(name);
  if (!target) return nullptr;
  bool use_default = timeout == NMPWAIT_USE_DEFAULT_WAIT;
  auto deadline = wait_deadline(timeout);
  for (;;) {
    if (auto end = open_at(target->socket, GENERIC_READ | GENERIC_WRITE)) return end;
    if (GetLastError() != ERROR_PIPE_BUSY) return nullptr;
    DWORD status = wait_for_instance(target->socket, deadline, use_default);
    if (status != ERROR_SUCCESS) {
      SetLastError(status);
      return nullptr;
    }
  }
}

// The reply is awaited until `reply_deadline`, and at most `reply_limit` ms after the request was
// written (INFINITE: no such limit).
BOOL exchange(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read,
              DWORD open_timeout, steady::time_point reply_deadline, DWORD reply_limit = INFINITE) {
  if (read) *read = 0;
  auto end = open_waiting(name, open_timeout);
  if (!end) return FALSE;
  DWORD status = ERROR_SUCCESS;
  if (end->pipe_type() != PIPE_TYPE_MESSAGE) status = ERROR_INVALID_PARAMETER;
  DWORD moved = 0;
  if (!status) {
    end->connection().set_message_mode(true);
    status = end->connection().write(in, in_size, &moved);
  }
  if (!status) {
    if (reply_limit != INFINITE) reply_deadline = std::min(reply_deadline, clock::deadline(reply_limit));
    status = end->read_until(out, out_size, &moved, reply_deadline);
    if (read) *read = moved;
  }
  end->connection().close();  // the rest of a long reply goes with the connection
  return io::finish(status);
}

}  // namespace

}  // namespace pipes::detail

namespace pipes {

std::shared_ptr<IoObject> open_client(const names::UncName& name, DWORD access, DWORD flags) {
  auto root = machine::root_of(name.machine.c_str());
  if (!root) return nullptr;
  return detail::open_at(detail::socket_path(*root, name.name), access, flags);
}

// CreateFile reaches pipe names through this opener. Every program that links the facility keeps
// this object: the facility's link option names the symbol.
extern "C" const bool plat_pipes_opener_registered =
    (io::register_opener(io::UncKind::pipe, &open_client), true);

BOOL transact(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read,
              DWORD timeout) {
  auto deadline = detail::wait_deadline(timeout);
  return detail::exchange(name, in, in_size, out, out_size, read, timeout == 0 ? 1 : timeout, deadline);
}

BOOL call_with_reply_limit(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* read, DWORD timeout, DWORD reply_limit) {
  return detail::exchange(name, in, in_size, out, out_size, read, timeout,
                          std::chrono::steady_clock::time_point::max(), reply_limit);
}

}  // namespace pipes

BOOL WaitNamedPipe(const char* name, DWORD timeout) {
  auto target = pipes::detail::target_of(name);
  if (!target) return FALSE;
  auto deadline = pipes::detail::wait_deadline(timeout);
  bool use_default = timeout == NMPWAIT_USE_DEFAULT_WAIT;
  DWORD status = pipes::detail::wait_for_instance(target->socket, deadline, use_default);
  return io::finish(status);
}

BOOL CallNamedPipe(const char* name, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read,
                   DWORD timeout) {
  return pipes::detail::exchange(name, in, in_size, out, out_size, read, timeout,
                                 std::chrono::steady_clock::time_point::max());
}

BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* max_collection, DWORD* timeout) {
  if (max_collection || timeout || (mode && (*mode & PIPE_NOWAIT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!mode) return handle_lookup(pipe) ? TRUE : FALSE;
  bool message = *mode & PIPE_READMODE_MESSAGE;
  DWORD status = ERROR_SUCCESS;
  if (!pipes::detail::server_set_read_mode(pipe, message, &status)) {
    auto end = handle_get<pipes::detail::ClientEnd>(pipe);
    if (!end) return FALSE;
    if (message && end->pipe_type() != PIPE_TYPE_MESSAGE) status = ERROR_INVALID_PARAMETER;
    else end->connection().set_message_mode(message);
  }
  return io::finish(status);
}

BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* total_available,
                   DWORD* left_this_message) {
  bool is_server = false;
  std::shared_ptr<pipes::detail::Connection> connection = pipes::detail::server_connection(pipe, &is_server);
  DWORD status = ERROR_PIPE_NOT_CONNECTED;
  if (!is_server) {
    auto end = handle_get<pipes::detail::ClientEnd>(pipe);
    if (!end) return FALSE;
    status = end->connection().peek(buffer, size, read, total_available, left_this_message);
  } else if (connection) {
    status = connection->peek(buffer, size, read, total_available, left_this_message);
  }
  return io::finish(status);
}

}  // namespace plat
