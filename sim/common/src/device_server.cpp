// Serving a device: one thread accepts handles, one thread per handle reads its requests.
#include "sim/device_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "plat/device_protocol.h"
#include "plat/errors.h"

namespace sim {

namespace wire = plat::devices::wire;

namespace detail {

// Shared by the serving thread and every Reply made for it. The descriptor is closed only when the
// last of them is gone, so a late answer cannot reach a reused descriptor number.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  static Reply reply_for(std::shared_ptr<Connection> self, std::uint32_t tag) {
    {
      std::lock_guard lock(self->mutex);
      self->outstanding.insert(tag);
    }
    return Reply(std::move(self), tag);
  }

  bool send(std::uint32_t tag, DWORD status, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex);
    // Erasing the tag claims the request: under the lock just one caller finds it, and later ones
    // get false.
    if (closed || outstanding.erase(tag) == 0) return false;
    // Data beyond max_payload is cut off.
    std::size_t length = std::min<std::size_t>(data.size(), wire::max_payload);
    // Header and data go out in a single send. The tag is already spent by then, so a failed send
    // cannot be tried again.
    std::vector<std::uint8_t> frame(sizeof(wire::ResponseHeader) + length);
    wire::ResponseHeader header{tag, status};
    std::memcpy(frame.data(), &header, sizeof header);
    if (length) std::memcpy(frame.data() + sizeof header, data.data(), length);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }

  bool live(std::uint32_t tag) {
    std::lock_guard lock(mutex);
    return !closed && outstanding.count(tag) != 0;
  }

  void cancel(std::uint32_t tag) {
    std::lock_guard lock(mutex);
    outstanding.erase(tag);
  }

  // Shuts the socket down but leaves the descriptor open, since Replies may still hold this
  // connection; their sends now return false.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    outstanding.clear();
    ::shutdown(fd, SHUT_RDWR);
  }

  int fd;
  std::mutex mutex;  // closed, outstanding, and the sending side of fd
  bool closed = false;
  std::set<std::uint32_t> outstanding;
};

}  // namespace detail

Reply::Reply(std::shared_ptr<detail::Connection> connection, std::uint32_t tag)
    : connection_(std::move(connection)), tag_(tag) {}

bool Reply::send(DWORD status, std::span<const std::uint8_t> data) const {
  return connection_ && connection_->send(tag_, status, data);
}

bool Reply::live() const { return connection_ && connection_->live(tag_); }

// Operations a device does not override are answered at once, so the caller is not left waiting.
void DeviceSession::read(std::uint32_t, Reply reply) { reply.send(plat::ERROR_INVALID_FUNCTION); }
void DeviceSession::write(std::span<const std::uint8_t>, Reply reply) {
  reply.send(plat::ERROR_INVALID_FUNCTION);
}
void DeviceSession::control(std::uint32_t, std::span<const std::uint8_t>, std::uint32_t, Reply reply) {
  reply.send(plat::ERROR_INVALID_FUNCTION);
}

DeviceServer::DeviceServer(const std::filesystem::path& machine_root, std::string_view name, Opener opener)
    : listener_(wire::socket_path(machine_root, name)), opener_(std::move(opener)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no new connection can raise serving_ while the count runs down
// to zero. The connection threads are detached and can be awaited only through this count.
DeviceServer::~DeviceServer() {
  listener_.stop();
  acceptor_.join();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return serving_ == 0; });
}

void DeviceServer::accept_loop() {
  for (int fd; (fd = listener_.accept()) >= 0;) {
    auto connection = std::make_shared<detail::Connection>(fd);
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread starts, so the destructor cannot miss a connection that was just
      // accepted.
      ++serving_;
    }
    std::thread([this, connection] {
      serve(connection);
      std::lock_guard lock(mutex_);
      --serving_;
      // Notified under the lock, so the destructor cannot go on and destroy the mutex and
      // condition while this thread still uses them.
      idle_.notify_all();
    }).detach();
  }
}

void DeviceServer::serve(std::shared_ptr<detail::Connection> connection) {
  std::unique_ptr<DeviceSession> session;
  std::vector<std::uint8_t> frame(sizeof(wire::RequestHeader) + wire::max_payload);
  for (;;) {
    if (!listener_.wait_readable(connection->fd)) break;
    // Never blocks here, where the stop could not wake the thread; waiting is left to
    // wait_readable.
    ssize_t got = ::recv(connection->fd, frame.data(), frame.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < static_cast<ssize_t>(sizeof(wire::RequestHeader))) break;  // gone, or not our protocol
    wire::RequestHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    // Points into the frame buffer that the next request overwrites, so a session that answers
    // later must copy what it needs.
    std::span<const std::uint8_t> payload(frame.data() + sizeof header, got - sizeof header);
    auto op = static_cast<wire::Op>(header.op);

    if (!session) {
      if (op != wire::Op::open) break;
      DWORD error = plat::ERROR_FILE_NOT_FOUND;
      session = opener_(header.arg, error);
      Reply answer = detail::Connection::reply_for(connection, header.tag);
      // An opener that refuses but sets error to 0 yields ERROR_ACCESS_DENIED, so a refusal is
      // never reported as success.
      answer.send(session ? plat::ERROR_SUCCESS : (error ? error : plat::ERROR_ACCESS_DENIED));
      if (!session) break;
      continue;
    }
    switch (op) {
      case wire::Op::read:
        session->read(header.size, detail::Connection::reply_for(connection, header.tag));
        break;
      case wire::Op::write:
        session->write(payload, detail::Connection::reply_for(connection, header.tag));
        break;
      case wire::Op::control:
        session->control(header.arg, payload, header.size, detail::Connection::reply_for(connection, header.tag));
        break;
      case wire::Op::cancel:
        // The request to cancel is named by arg, not by the header's own tag, and the cancel
        // itself gets no answer.
        connection->cancel(header.arg);
        break;
      default:
        detail::Connection::reply_for(connection, header.tag).send(plat::ERROR_INVALID_FUNCTION);
        break;
    }
  }
  // Closed before the session is destroyed, so Replies kept elsewhere already count as dead during
  // its teardown.
  connection->close();
  session.reset();
}

}  // namespace sim
