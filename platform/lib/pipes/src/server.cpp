// Server instances. The first instance of a name in a process binds the pipe's socket and
// starts a listener thread that hands each arriving client to an instance in the listening
// state (or answers 231 / 5). The serving process holds an exclusive flock on the name's lock
// file, so a name is served by one live process at a time and a crashed server's socket is
// replaced by the next one.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "connection.h"
#include "handshake.h"
#include "overlapped_reader.h"
#include "plat/machine.h"
#include "plat/pipes.h"

#include "plat/registry.h"
#include "plat/security.h"

namespace plat {
namespace pipes::detail {

namespace fs = std::filesystem;

class ServerInstance;

// How long a client that connected has to say what it wants.
constexpr auto kHandshakeBound = std::chrono::seconds(5);
// Clients that may wait for their handshake at once; while that many wait, new ones stay in the
// socket's queue.
constexpr std::size_t kMaxPending = 64;
// How long the listener leaves the queue alone after an accept that lacked descriptors or
// buffers: the queue stays readable, so trying again at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Everything this process knows about one pipe name it serves.
// How long a name stays after its last instance closed. A server that closes an instance and
// creates the next one (one client at a time) keeps its name across the gap: callers meanwhile
// see a busy pipe and wait for the next instance instead of finding no pipe at all.
constexpr auto kLinger = std::chrono::milliseconds(250);

class ServedPipe : public std::enable_shared_from_this<ServedPipe> {
 public:
  ServedPipe(fs::path root, std::string key) : root_(std::move(root)), key_(std::move(key)) {}
  ~ServedPipe() { stop(); }

  DWORD start(const fs::path& socket, const fs::path& lock);
  void stop();

  // Settings of the name's first instance (also of the first one after all had closed).
  void configure(DWORD max_instances, DWORD pipe_type, DWORD default_timeout, security::Grant grant) {
    max_instances_ = max_instances;
    pipe_type_ = pipe_type;
    default_timeout_ = default_timeout;
    grant_ = grant;
    retire_at_ = steady::time_point::max();
  }
  // The last instance closed: the name goes away after kLinger unless a new instance comes.
  void linger();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ServerInstance*> instances;  // under mutex; so are the settings

  const std::string& key() const { return key_; }
  DWORD max_instances() const { return max_instances_; }
  DWORD pipe_type() const { return pipe_type_; }

 private:
  void listen_loop();
  // The listener's end of a lingering name: the last reference to this object when it ended
  // (the listener holds it until it returns), else null.
  std::shared_ptr<ServedPipe> retire();
  void answer(int fd, char request);
  // Sends a reply that ends the connection, then closes it.
  void refuse(int fd, DWORD status);
  bool peer_allowed(int fd);

  fs::path root_;
  std::string key_;
  fs::path socket_;
  DWORD max_instances_ = 1, pipe_type_ = 0, default_timeout_ = 50;
  security::Grant grant_ = security::Grant::nobody;
  steady::time_point retire_at_ = steady::time_point::max();
  bool stopping_ = false;
  int listen_fd_ = -1, lock_fd_ = -1, wake_fd_ = -1;
  std::thread listener_;
};

enum class InstanceState { listening, connected, disconnected, closed };

class ServerInstance final : public IoObject {
 public:
  ServerInstance(std::shared_ptr<ServedPipe> pipe, bool message_read, bool overlapped)
      : pipe_(std::move(pipe)), message_read_(message_read), overlapped_(overlapped) {}

  std::shared_ptr<ServedPipe> pipe_;
  InstanceState state = InstanceState::listening;  // under pipe_->mutex
  std::shared_ptr<Connection> connection;          // under pipe_->mutex
  int waiters = 0;                                 // threads in ConnectNamedPipe
  bool message_read_;                              // under pipe_->mutex
  const bool overlapped_;
  OverlappedReader reader_;

  std::shared_ptr<Connection> current() {
    std::lock_guard lock(pipe_->mutex);
    return connection;
  }

  BOOL flush_buffers() override { return flush_buffers_until(steady::time_point::max()); }
  BOOL flush_buffers_until(steady::time_point deadline) override {
    auto c = current();
    DWORD status = c ? c->flush(deadline) : ERROR_PIPE_NOT_CONNECTED;
    return io::finish(status);
  }

  void on_last_handle_closed() override;

  BOOL read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    auto c = current();
    if (!overlapped_ || !overlapped || !c) return IoObject::read_file(buffer, size, read, overlapped);
    return reader_.read(c, buffer, size, read, overlapped);
  }

  BOOL cancel_io() override {
    reader_.cancel();
    return TRUE;
  }

 protected:
  DWORD read_sync(void* buffer, DWORD size, DWORD* read) override {
    auto c = current();
    if (!c) return ERROR_PIPE_NOT_CONNECTED;
    return c->read(buffer, size, read, steady::time_point::max());
  }
  DWORD write_sync(const void* buffer, DWORD size, DWORD* written) override {
    auto c = current();
    if (!c) return ERROR_PIPE_NOT_CONNECTED;
    return c->write(buffer, size, written);
  }

 public:
  DWORD write_gather(const WriteBuffer* buffers, DWORD count, DWORD* written) override {
    *written = 0;
    auto c = current();
    if (!c) return ERROR_PIPE_NOT_CONNECTED;
    return c->write_frames(buffers, count, written);
  }
};

namespace {

// The names this process serves, by socket path.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ServedPipe>> pipes;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handles may close during exit
  return *r;
}

}  // namespace

void ServerInstance::on_last_handle_closed() {
  std::shared_ptr<Connection> gone;
  bool last = false;
  {
    std::lock_guard lock(pipe_->mutex);
    state = InstanceState::closed;
    gone = std::move(connection);
    auto& list = pipe_->instances;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    last = list.empty();
    pipe_->changed.notify_all();
  }
  if (gone) gone->close();  // the client reads what is queued, then gets 109
  reader_.stop();
  if (last) pipe_->linger();
}

void ServedPipe::linger() {
  {
    std::lock_guard lock(mutex);
    if (!instances.empty()) return;  // a new instance came in the meantime
    retire_at_ = steady::now() + kLinger;
  }
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);  // the listener takes the new deadline
}

std::shared_ptr<ServedPipe> ServedPipe::retire() {
  auto& r = registry();
  std::lock_guard registry_lock(r.mutex);
  {
    std::lock_guard lock(mutex);
    if (!instances.empty() || steady::now() < retire_at_) return nullptr;
  }
  auto self = shared_from_this();  // the registry's reference goes; this one ends with the thread
  r.pipes.erase(key_);
  listener_.detach();  // this is the listener itself
  ::unlink(socket_.c_str());  // before the lock goes, so the next server never loses its socket
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);
  listen_fd_ = wake_fd_ = lock_fd_ = -1;
  return self;
}

DWORD ServedPipe::start(const fs::path& socket, const fs::path& lock) {
  socket_ = socket;
  std::error_code ec;
  fs::create_directories(socket.parent_path(), ec);
  // Read-only is enough for flock, so a server of another user can still take a lock file left here.
  lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) return win32_from_errno(errno);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    return ERROR_PIPE_BUSY;  // another live process serves this name
  }
  ::unlink(socket.c_str());  // left by a server that ended without closing
  UnixAddress address(socket);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!address.valid() || listen_fd_ < 0) return ERROR_INVALID_NAME;
  if (::bind(listen_fd_, address.addr(), address.size()) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
    DWORD err = win32_from_errno(errno);
    stop();
    return err;
  }
  // Every local user may reach the socket; the listener decides who is let in (SO_PEERCRED).
  ::chmod(socket.c_str(), 0666);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    DWORD err = win32_from_errno(errno);
    stop();
    return err;
  }
  listener_ = std::thread([this] { listen_loop(); });
  return ERROR_SUCCESS;
}

void ServedPipe::stop() {
  if (listener_.joinable()) {
    {
      std::lock_guard lock(mutex);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::unlink(socket_.c_str());  // before the lock goes, so the next server never loses its socket
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

bool ServedPipe::peer_allowed(int fd) {
  security::Grant grant;
  {
    std::lock_guard lock(mutex);
    grant = grant_;
  }
  if (grant == security::Grant::everyone) return true;
  if (grant == security::Grant::nobody) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return security::peer_is_admin(settings::admin_group(root_), peer.uid, peer.gid, peer.pid);
}

void ServedPipe::refuse(int fd, DWORD status) {
  Reply reply;
  {
    std::lock_guard lock(mutex);
    reply.pipe_type = pipe_type_;
    reply.default_timeout = default_timeout_;
  }
  reply.status = status;
  (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void ServedPipe::answer(int fd, char request) {
  Reply reply;
  std::unique_lock lock(mutex);
  reply.pipe_type = pipe_type_;
  reply.default_timeout = default_timeout_;
  // Prefer an instance that a thread is waiting on in ConnectNamedPipe.
  ServerInstance* chosen = nullptr;
  for (auto* instance : instances) {
    if (instance->state != InstanceState::listening) continue;
    if (!chosen || (instance->waiters > 0 && chosen->waiters == 0)) chosen = instance;
  }
  if (!chosen) reply.status = ERROR_PIPE_BUSY;
  if (request != kRequestConnect || !chosen) {
    lock.unlock();
    (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  // The shared page of the connection (its disconnect flag), passed to the client.
  int state = ::memfd_create("zarvel-pipe", MFD_CLOEXEC);
  if (state < 0 || ::ftruncate(state, kSharedPageSize) != 0) {
    if (state >= 0) ::close(state);
    lock.unlock();
    reply.status = ERROR_PIPE_BUSY;
    (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  bool sent = send_with_descriptor(fd, &reply, sizeof reply, state, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof reply);
  auto connection = std::make_shared<Connection>(fd, state, false, chosen->message_read_);  // closes `state`
  if (!sent || !connection->valid()) return;  // dropping it closes the socket: the client sees 109
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  chosen->connection = std::move(connection);
  chosen->state = InstanceState::connected;
  changed.notify_all();
}

void ServedPipe::listen_loop() {
  struct Pending {
    int fd;
    steady::time_point deadline;
  };
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  auto accept_after = steady::time_point::min();  // the end of a pause after a failed accept
  for (;;) {
    // The queue is left alone while the pending list is full or after a failed accept.
    bool take_clients = pending.size() < kMaxPending && steady::now() >= accept_after;
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, static_cast<short>(take_clients ? POLLIN : 0), 0}});
    steady::time_point soonest;
    {
      std::lock_guard lock(mutex);
      soonest = retire_at_;
    }
    if (!take_clients && pending.size() < kMaxPending) soonest = std::min(soonest, accept_after);
    for (auto& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
      soonest = std::min(soonest, p.deadline);
    }
    int n = ::poll(fds.data(), fds.size(), poll_timeout(soonest));
    bool stopping = n < 0 && errno != EINTR;  // poll itself failed
    if (fds[0].revents) {
      std::uint64_t count;
      (void)::read(wake_fd_, &count, sizeof count);
      std::lock_guard lock(mutex);
      stopping = stopping || stopping_;
    }
    if (stopping) {
      for (auto& p : pending) ::close(p.fd);
      return;
    }
    if (steady::now() >= soonest) {
      if (auto last_reference = retire()) {
        for (auto& p : pending) ::close(p.fd);  // the name is gone: they find no pipe
        return;  // nothing of this object is used after this point
      }
    }
    auto now = steady::now();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& p = pending[i];
      short ready = fds[i + 2].revents;
      if (ready) {
        char request = 0;
        ssize_t got = ::recv(p.fd, &request, 1, MSG_DONTWAIT);
        if (got == 1) answer(p.fd, request);
        else if (got < 0 && (errno == EAGAIN || errno == EINTR)) still.push_back(p);
        else ::close(p.fd);
      } else if (now >= p.deadline) {
        ::close(p.fd);  // a client that never says what it wants
      } else {
        still.push_back(p);
      }
    }
    pending.swap(still);
    if (fds[1].revents & POLLIN) {
      while (pending.size() < kMaxPending) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_after = steady::now() + kAcceptPause;
          break;
        }
        // Who the peer is is known now: a refused peer is answered at once and holds nothing.
        if (!peer_allowed(fd)) {
          refuse(fd, ERROR_ACCESS_DENIED);
          continue;
        }
        pending.push_back({fd, now + kHandshakeBound});
      }
    }
  }
}

std::shared_ptr<ServerInstance> instance_of(HANDLE pipe) { return handle_get<ServerInstance>(pipe); }

}  // namespace pipes::detail

using pipes::detail::InstanceState;
using pipes::detail::ServerInstance;

HANDLE CreateNamedPipe(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                       DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                       SECURITY_ATTRIBUTES* security) {
  (void)out_buffer_size;  // advisory; the socket's own buffers apply
  (void)in_buffer_size;
  auto unc = name ? names::parse_unc(name) : std::nullopt;
  if (!unc || !unc->is_pipe || !machine::is_local(unc->machine.c_str())) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DWORD type = pipe_mode & PIPE_TYPE_MESSAGE;
  bool message_read = pipe_mode & PIPE_READMODE_MESSAGE;
  if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES || (open_mode & PIPE_ACCESS_DUPLEX) == 0 ||
      (message_read && type != PIPE_TYPE_MESSAGE) || (pipe_mode & PIPE_NOWAIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto root = machine::local_root();
  auto socket = pipes::detail::socket_path(root, unc->name);
  auto& r = pipes::detail::registry();
  std::lock_guard lock(r.mutex);
  auto& served = r.pipes[socket.string()];
  bool fresh = !served;
  if (fresh) {
    served = std::make_shared<pipes::detail::ServedPipe>(root, socket.string());
    served->configure(max_instances, type, default_timeout ? default_timeout : 50, security::grant_of(security));
    if (DWORD status = served->start(socket, pipes::detail::lock_path(root, unc->name))) {
      r.pipes.erase(socket.string());
      SetLastError(status);
      return INVALID_HANDLE_VALUE;
    }
  }
  auto instance = std::make_shared<ServerInstance>(served, message_read, (open_mode & FILE_FLAG_OVERLAPPED) != 0);
  {
    std::lock_guard pipe_lock(served->mutex);
    // The first instance after all had closed (the name still lingering) sets the settings anew.
    if (!fresh && served->instances.empty())
      served->configure(max_instances, type, default_timeout ? default_timeout : 50, security::grant_of(security));
    if (served->instances.size() >= served->max_instances()) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    served->instances.push_back(instance.get());
  }
  return handle_insert(instance);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  auto instance = pipes::detail::instance_of(pipe);
  if (!instance) return FALSE;
  auto& served = *instance->pipe_;
  std::unique_lock lock(served.mutex);
  DWORD status = ERROR_SUCCESS;
  if (instance->state == InstanceState::disconnected) instance->state = InstanceState::listening;
  if (instance->state == InstanceState::connected) {
    status = instance->connection->peer_gone() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
  } else {
    ++instance->waiters;
    served.changed.wait(lock, [&] { return instance->state != InstanceState::listening; });
    --instance->waiters;
    if (instance->state != InstanceState::connected) status = ERROR_INVALID_HANDLE;  // closed meanwhile
  }
  lock.unlock();
  IoObject::complete(overlapped, status, 0);
  return io::finish(status);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = pipes::detail::instance_of(pipe);
  if (!instance) return FALSE;
  std::shared_ptr<pipes::detail::Connection> gone;
  {
    std::lock_guard lock(instance->pipe_->mutex);
    gone = std::move(instance->connection);
    instance->state = InstanceState::disconnected;
  }
  if (gone) gone->disconnect();
  return TRUE;
}

namespace pipes::detail {
// SetNamedPipeHandleState and PeekNamedPipe on a server instance (client.cpp has the client side).
bool server_set_read_mode(HANDLE pipe, bool message, DWORD* status) {
  auto instance = std::dynamic_pointer_cast<ServerInstance>(handle_lookup(pipe));
  if (!instance) return false;
  std::lock_guard lock(instance->pipe_->mutex);
  if (message && instance->pipe_->pipe_type() != PIPE_TYPE_MESSAGE) {
    *status = ERROR_INVALID_PARAMETER;
    return true;
  }
  instance->message_read_ = message;
  if (instance->connection) instance->connection->set_message_mode(message);
  *status = ERROR_SUCCESS;
  return true;
}

std::shared_ptr<Connection> server_connection(HANDLE pipe, bool* is_server) {
  auto instance = std::dynamic_pointer_cast<ServerInstance>(handle_lookup(pipe));
  *is_server = instance != nullptr;
  return instance ? instance->current() : nullptr;
}
}  // namespace pipes::detail

}  // namespace plat
