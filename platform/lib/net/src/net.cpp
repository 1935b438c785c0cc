/*
 * Implements the WinSock-style calls on Linux sockets by wrapping a descriptor in a
 * reference-counted object of the handle table. A call first turns its SOCKET into that object,
 * then works on the descriptor and translates errno into the WinSock number it leaves as the
 * thread's last error. The recv and send calls share their receive and transmit paths with the
 * overridden read_sync and write_sync, so both ways in see one byte stream. Process-wide state is
 * the startup count and the injected accept failures. The peer-owner lookup stands apart: it asks
 * the kernel over a netlink socket of its own.
 */
#include "plat/net.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/io.h"

namespace plat {

namespace {

// References taken by WSAStartup and not yet released; atomic, so the calls need no lock.
std::atomic<int> g_startups{0};
// Guards the two variables below, so a count is not paired with the error of another injection.
std::mutex g_inject_mutex;
int g_accept_failures = 0;
DWORD g_accept_failure_error = 0;

// Several errno values share one WinSock number, so the mapping cannot be reversed. EPIPE joins
// ECONNRESET: a write after the peer has gone reads as a reset whichever of the two the kernel
// reports. An errno without a case becomes WSAEINVAL.
DWORD wsa_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    default: return WSAEINVAL;
  }
}

// Sets the last error and yields SOCKET_ERROR, so a failing call can do both in one return
// statement.
int fail(DWORD error) {
  SetLastError(error);
  return SOCKET_ERROR;
}

// One socket. The descriptor is closed when the object dies, i.e. after the last handle is gone
// and no call on another thread still uses it; closing the last handle shuts the socket down
// first, so such a call (a blocking accept or recv) returns instead of waiting for good.
//
// A short receive reads ahead what the socket holds (up to kReadAhead bytes) and keeps what the
// caller did not ask for; every receive, by recv or ReadFile, is served from those bytes first.
// So a reader of a header finds the payload that came with it without another system call, and
// bytes it leaves unread are still there for whoever reads the socket next.
class Socket final : public IoObject {
 public:
  // Takes ownership of fd; nothing else may close it afterwards.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() override { ::close(fd_); }

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

  // The flag is set before the shutdown. A call woken by the shutdown with an error then finds
  // closed() true and reports WSAEINTR instead of the errno that the shutdown caused.
  void on_last_handle_closed() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Each returns 0 or the WinSock error.
  DWORD receive(char* buffer, int length, int flags, int* received) {
    *received = 0;
    // Out-of-band data is not part of the ordinary stream, so it bypasses both the kept bytes and
    // the lock.
    if (flags & MSG_OOB) return receive_from_socket(buffer, length, flags, received);
    // One reader at a time, so the bytes kept and the socket's stream stay in order.
    std::lock_guard lock(read_mutex_);
    // Kept bytes are older than anything still in the socket, so they must go out first. With 200
    // bytes read ahead and 10 given, ahead_at_ is 10 and ahead_end_ 200; a request for 20 copies
    // bytes 10 to 29 and moves ahead_at_ to 30.
    if (ahead_at_ < ahead_end_) {
      int kept = static_cast<int>(ahead_end_ - ahead_at_);
      int given = std::min(length, kept);
      std::memcpy(buffer, ahead_.get() + ahead_at_, static_cast<size_t>(given));
      // A peek leaves ahead_at_ where it is, so the next receive gives the same bytes again.
      if (flags & MSG_PEEK) {
        *received = given;
        return 0;
      }
      ahead_at_ += static_cast<std::size_t>(given);
      *received = given;
      // Without MSG_WAITALL a short count is a valid answer: returning the kept bytes now avoids
      // blocking for more while data is already in hand.
      if (given == length || (flags & MSG_WAITALL) == 0) return 0;
      // MSG_WAITALL: the rest straight from the socket.
      int rest = 0;
      DWORD error = receive_from_socket(buffer + given, length - given, flags, &rest);
      *received += rest;
      return error;
    }
    // Nothing is kept at this point. A request of 4096 bytes or more gains nothing from the detour
    // and would cost an extra copy. MSG_WAITALL must not reach the read-ahead below, which would
    // then wait for a full 4096 bytes however few were asked for.
    if (length >= static_cast<int>(kReadAhead) || (flags & MSG_WAITALL) || length == 0)
      return receive_from_socket(buffer, length, flags, received);
    // Allocated on the first short receive, so a socket that is only written to or read in large
    // blocks does not pay for the buffer.
    if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
    int got = 0;
    // MSG_PEEK is removed because the bytes really are taken from the socket here; the peek is
    // imitated below by not advancing ahead_at_. On an error the two positions are still equal, so
    // nothing counts as kept.
    if (DWORD error = receive_from_socket(ahead_.get(), static_cast<int>(kReadAhead), flags & ~MSG_PEEK, &got))
      return error;
    ahead_at_ = 0;
    // When the peer has closed, got is 0: the kept range is empty, the caller receives 0 bytes,
    // and the next receive asks the socket again.
    ahead_end_ = static_cast<std::size_t>(got);
    int given = std::min(length, got);
    std::memcpy(buffer, ahead_.get(), static_cast<size_t>(given));
    if ((flags & MSG_PEEK) == 0) ahead_at_ = static_cast<std::size_t>(given);
    *received = given;
    return 0;
  }

  DWORD transmit(const char* buffer, int length, int flags, int* sent) {
    int done = 0;
    // The kernel may take only part of the data, so the loop sends the remainder until the whole
    // length is out. A length of 0 makes no system call and succeeds.
    while (done < length) {
      // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; without it the default
      // action of SIGPIPE would end the process.
      ssize_t n = ::send(fd_, buffer + done, static_cast<size_t>(length - done), flags | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        *sent = done;
        return error_now(errno, flags);
      }
      done += static_cast<int>(n);
    }
    *sent = done;
    return 0;
  }

 protected:
  // Uses the same receive as recv with no flags, so bytes read ahead by one are found by the
  // other.
  DWORD read_sync(void* buffer, DWORD size, DWORD* read) override {
    int n = 0;
    DWORD error = receive(static_cast<char*>(buffer), clamp(size), 0, &n);
    *read = static_cast<DWORD>(n);
    return error;
  }

  DWORD write_sync(const void* buffer, DWORD size, DWORD* written) override {
    int n = 0;
    DWORD error = transmit(static_cast<const char*>(buffer), clamp(size), 0, &n);
    *written = static_cast<DWORD>(n);
    return error;
  }

 public:
  // The buffers go out as one stream in one sendmsg (when the socket takes them all).
  DWORD write_gather(const WriteBuffer* buffers, DWORD count, DWORD* written) override {
    *written = 0;
    // Bounds the iovec array on the stack; a longer list goes to the base class's version.
    constexpr DWORD kMost = 128;
    if (count > kMost) return IoObject::write_gather(buffers, count, written);
    iovec parts[kMost];
    DWORD total = 0;
    for (DWORD i = 0; i < count; ++i) {
      // iovec has only a non-const pointer because reads and writes share it; sending does not
      // modify the data.
      parts[i] = {const_cast<void*>(buffers[i].data), buffers[i].size};
      total += buffers[i].size;
    }
    if (int err = io::send_gathered(fd_, parts, count)) return error_now(err);
    *written = total;
    return 0;
  }

 private:
  // The socket paths count in int, so a larger DWORD is cut: 0x80000000 becomes 0x7FFFFFFF rather
  // than a negative length. The caller learns from the returned count how much was moved.
  static int clamp(DWORD size) { return size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size); }

  DWORD receive_from_socket(char* buffer, int length, int flags, int* received) {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(length), flags);
      if (n >= 0) {
        *received = static_cast<int>(n);
        return 0;
      }
      // A signal does not end the receive; the call is repeated with the same arguments, as
      // nothing was delivered.
      if (errno != EINTR) return error_now(errno, flags);
    }
  }
  // A call cut short because this socket was closed under it reports an interrupted call; a
  // blocking call that ran out of its SO_RCVTIMEO / SO_SNDTIMEO reports a time-out.
  DWORD error_now(int err, int flags = 0) const {
    // Checked before errno is looked at, because the shutdown on close can surface as various
    // errors.
    if (closed()) return WSAEINTR;
    // On a call without MSG_DONTWAIT, EAGAIN is how Linux reports that the socket's time limit ran
    // out. With MSG_DONTWAIT it only means that nothing was ready, and becomes WSAEWOULDBLOCK.
    bool timed_out = (err == EAGAIN || err == EWOULDBLOCK) && (flags & MSG_DONTWAIT) == 0;
    return timed_out ? WSAETIMEDOUT : wsa_from_errno(err);
  }

  static constexpr std::size_t kReadAhead = 4096;

  int fd_;
  std::atomic<bool> closed_{false};
  // Held for a whole receive; protects ahead_, ahead_at_ and ahead_end_.
  std::mutex read_mutex_;
  std::unique_ptr<char[]> ahead_;  // bytes read from the socket, [ahead_at_, ahead_end_) not yet given
  std::size_t ahead_at_ = 0, ahead_end_ = 0;
};

// The returned pointer keeps the Socket alive for the caller's whole operation. If another thread
// closes the handle meanwhile, the descriptor stays open until this reference goes, so its number
// cannot be reused under a running call. A handle to another kind of object fails the cast and
// yields WSAENOTSOCK.
std::shared_ptr<Socket> lookup(SOCKET s) {
  auto object = handle_lookup(socket_handle(s));
  auto sock = std::dynamic_pointer_cast<Socket>(object);
  if (!sock) SetLastError(WSAENOTSOCK);
  return sock;
}

bool initialised() {
  if (g_startups.load() > 0) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

// Gates the TCP_NODELAY and SO_REUSEADDR settings. A failing getsockopt counts as not a stream, so
// those options are then left alone.
bool is_stream(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// Requests travel as a header and a payload written separately; with Nagle's algorithm and
// delayed acknowledgements every such request would wait about 40 ms for the second write.
void no_delay(int fd) {
  if (!is_stream(fd)) return;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Common last step of socket and accept. The Socket owns fd from its construction, so the failure
// path has no close of its own.
SOCKET insert(int fd) {
  no_delay(fd);
  HANDLE h = handle_insert(std::make_shared<Socket>(fd));
  if (h == nullptr) {
    SetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  return reinterpret_cast<SOCKET>(h);
}

bool valid_host_name(const char* name) {
  std::size_t n = std::strlen(name);
  if (n == 0 || n > 253) return false;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Storage behind the hostent that gethostbyname returns, one per thread.
struct HostStorage {
  hostent entry{};
  std::string name;
  // The pointers in address_list point into this vector, so it must not grow once they have been
  // taken.
  std::vector<in_addr> addresses;
  std::vector<char*> address_list;
  // An empty, null-terminated list: aliases are not reported, but callers can still walk
  // h_aliases.
  char* aliases[1] = {nullptr};
};

}  // namespace

int WSAStartup(WORD version_requested, WSADATA* data) {
  if (data == nullptr) return static_cast<int>(WSAEFAULT);
  // The major version is in the low byte and the minor in the high one, so comparing whole words
  // would order versions wrongly.
  BYTE major = LOBYTE(version_requested);
  BYTE minor = HIBYTE(version_requested);
  *data = WSADATA{};
  data->wHighVersion = MAKEWORD(2, 2);
  // The refusal still fills in 2.2 as the version on offer, but returns before the count is
  // raised, so it needs no WSACleanup.
  if (major < 1) {
    data->wVersion = MAKEWORD(2, 2);
    return static_cast<int>(WSAVERNOTSUPPORTED);
  }
  // Requests above 2.2 are lowered to it: 2.3 and 3.0 both give 2.2, while 1.1 is granted as
  // asked.
  data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version_requested;
  std::snprintf(data->szDescription, sizeof data->szDescription, "POSIX TCP sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = 0x7FFF;
  ++g_startups;
  return 0;
}

int WSACleanup() {
  int current = g_startups.load();
  // A failed exchange reloads current, so the loop ends either with one reference released or with
  // none left to release. Testing and subtracting in one atomic step keeps the count from dropping
  // below zero when threads race.
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) return fail(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int family, int type, int protocol) {
  if (!initialised()) return INVALID_SOCKET;
  if (family != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // Close-on-exec is set as the descriptor is created, so a program started by another thread
  // cannot inherit it in between.
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    SetLastError(wsa_from_errno(errno));
    return INVALID_SOCKET;
  }
  return insert(fd);
}

int bind(SOCKET s, const sockaddr* address, int length) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (address == nullptr || length < 0) return fail(WSAEFAULT);
  if (is_stream(sock->fd())) {
    int on = 1;
    ::setsockopt(sock->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(sock->fd(), address, static_cast<socklen_t>(length)) != 0) return fail(wsa_from_errno(errno));
  return 0;
}

int listen(SOCKET s, int backlog) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (::listen(sock->fd(), backlog) != 0) return fail(wsa_from_errno(errno));
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  auto sock = lookup(s);
  if (!sock) return INVALID_SOCKET;
  {
    // The lock's scope ends before the blocking accept below; holding it there would stall
    // inject_accept_failures and other accept calls. An injected failure is used up without
    // touching the queue of waiting clients.
    std::lock_guard lock(g_inject_mutex);
    if (g_accept_failures > 0) {
      --g_accept_failures;
      SetLastError(g_accept_failure_error);
      return INVALID_SOCKET;
    }
  }
  for (;;) {
    // Reloaded from the caller's capacity on each attempt, since accept4 uses it for both input
    // and output.
    socklen_t len = length ? static_cast<socklen_t>(*length) : 0;
    int fd = ::accept4(sock->fd(), length ? address : nullptr, length ? &len : nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (length) *length = static_cast<int>(len);
      return insert(fd);
    }
    int err = errno;
    // Tested before the retry, so an accept whose listener was closed ends instead of going round
    // again.
    if (sock->closed()) {
      SetLastError(WSAEINTR);
      return INVALID_SOCKET;
    }
    // These concern a signal or one queued connection, not the listener, so waiting goes on for
    // the next client.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    SetLastError(wsa_from_errno(err));
    return INVALID_SOCKET;
  }
}

int connect(SOCKET s, const sockaddr* address, int length) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (address == nullptr || length < 0) return fail(WSAEFAULT);
  if (::connect(sock->fd(), address, static_cast<socklen_t>(length)) == 0) return 0;
  if (errno != EINTR) return fail(wsa_from_errno(errno));
  // Interrupted: the connection goes on in the background; wait for its outcome.
  pollfd p{sock->fd(), POLLOUT, 0};
  // Calling connect again would report a connection already in progress. Writability marks the end
  // of the attempt, good or bad, and SO_ERROR below tells which: 0 means connected.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return fail(wsa_from_errno(errno));
  }
  int err = 0;
  socklen_t err_length = sizeof err;
  ::getsockopt(sock->fd(), SOL_SOCKET, SO_ERROR, &err, &err_length);
  return err == 0 ? 0 : fail(wsa_from_errno(err));
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  // A null buffer is accepted with length 0, where there is nothing to read from it.
  if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
  int sent = 0;
  DWORD error = sock->transmit(buffer, length, flags, &sent);
  return error ? fail(error) : sent;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
  int received = 0;
  DWORD error = sock->receive(buffer, length, flags, &received);
  return error ? fail(error) : received;
}

int closesocket(SOCKET s) {
  // The lookup comes first so that a handle of another kind, such as an event, is refused and
  // stays open. Its temporary reference is gone before CloseHandle runs.
  if (!lookup(s)) return SOCKET_ERROR;
  if (!CloseHandle(socket_handle(s))) return fail(WSAENOTSOCK);
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (value == nullptr || length < 0) return fail(WSAEFAULT);
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    // The value is read as a four-byte DWORD; a shorter buffer would be read past its end.
    if (length < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
    DWORD milliseconds = 0;
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    timeval limit{};  // 0: no limit
    if (milliseconds != 0) {
      // The limit is converted from clock time to real time, which is what the kernel counts in. A
      // real duration of 1500 ms becomes tv_sec 1 and tv_usec 500000.
      auto real = std::chrono::duration_cast<std::chrono::microseconds>(clock::real_duration(milliseconds));
      // A limit that converts to less than a microsecond is raised to one, because a zero timeval
      // would mean no limit at all.
      if (real.count() < 1) real = std::chrono::microseconds(1);
      limit.tv_sec = static_cast<time_t>(real.count() / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(real.count() % 1000000);
    }
    if (::setsockopt(sock->fd(), level, name, &limit, sizeof limit) != 0) return fail(wsa_from_errno(errno));
    return 0;
  }
  if (::setsockopt(sock->fd(), level, name, value, static_cast<socklen_t>(length)) != 0)
    return fail(wsa_from_errno(errno));
  return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* length) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (address == nullptr || length == nullptr || *length < 0) return fail(WSAEFAULT);
  // length carries the buffer's capacity in and the address's size out; it is left unchanged on
  // failure.
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getpeername(sock->fd(), address, &len) != 0) return fail(wsa_from_errno(errno));
  *length = static_cast<int>(len);
  return 0;
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
  auto sock = lookup(s);
  if (!sock) return SOCKET_ERROR;
  if (address == nullptr || length == nullptr || *length < 0) return fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getsockname(sock->fd(), address, &len) != 0) return fail(wsa_from_errno(errno));
  *length = static_cast<int>(len);
  return 0;
}

in_addr_t inet_addr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  return ::inet_addr(text);
}

hostent* gethostbyname(const char* name) {
  if (!initialised()) return nullptr;
  if (name == nullptr || !valid_host_name(name)) {
    SetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With one socket type requested, getaddrinfo does not repeat an address for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    SetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  // Reused by the thread's next successful lookup, which overwrites the names and addresses behind
  // the pointer returned earlier.
  thread_local HostStorage storage;
  storage.name = name;
  storage.addresses.clear();
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) storage.addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
  }
  ::freeaddrinfo(found);
  storage.address_list.clear();
  // Runs only after the vector is complete: a push_back that reallocated would leave earlier
  // pointers dangling.
  for (auto& address : storage.addresses) storage.address_list.push_back(reinterpret_cast<char*>(&address));
  storage.address_list.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = AF_INET;
  storage.entry.h_length = sizeof(in_addr);
  storage.entry.h_addr_list = storage.address_list.data();
  return &storage.entry;
}

namespace net {

namespace {

// The kernel answers a socket-diagnostics request inside the call; the bound only keeps a lookup
// from ever hanging.
constexpr int kDiagAnswerBoundMs = 1000;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

PeerOwner tcp_peer_owner(SOCKET s, uid_t* owner) {
  auto sock = lookup(s);
  if (!sock) return PeerOwner::lookup_failed;
  sockaddr_in local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  // A socket that is not connected, such as a listener, fails at getpeername and ends here as
  // lookup_failed.
  if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET)
    return PeerOwner::lookup_failed;
  int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return PeerOwner::lookup_failed;
  // The peer's own socket, by its exact address pair: its source is our peer, its destination us.
  DiagRequest request{};
  // Without a dump flag the request names a single socket, so one answer is enough.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state, all set, so the peer's state does not rule it out.
  request.body.idiag_states = ~0u;
  // Ports and addresses are already in network order, as the diagnostics request wants them, so
  // they are copied without conversion.
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  // The no-cookie mark lets the address pair alone identify the socket.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  PeerOwner result = PeerOwner::lookup_failed;
  alignas(nlmsghdr) char answer[1024];
  ssize_t n = -1;
  pollfd ready{diag, POLLIN, 0};
  // The receive runs only if the whole request was sent and an answer came in time. Otherwise n
  // stays -1 and the length check below returns lookup_failed.
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
          static_cast<ssize_t>(sizeof request) &&
      ::poll(&ready, 1, kDiagAnswerBoundMs) == 1)
    n = ::recv(diag, answer, sizeof answer, 0);
  ::close(diag);
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  if (n < static_cast<ssize_t>(sizeof *h) || !NLMSG_OK(h, static_cast<unsigned>(n))) return result;
  if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    // Only ENOENT proves that this host has no such socket; another error leaves the result at
    // lookup_failed.
    if (static_cast<nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) result = PeerOwner::not_on_this_host;
  } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // A connection in TIME_WAIT (its timer 3) is reported with uid 0 and no file. A socket closed
    // by its owner but not yet gone keeps the owner's uid on newer kernels and reports 0 on older
    // ones: uid 0 counts only for a socket that still has a file.
    constexpr std::uint8_t kTimeWaitTimer = 3;
    bool time_wait = found->idiag_state == TCP_TIME_WAIT || found->idiag_timer == kTimeWaitTimer;
    // A live socket of root has uid 0 but a nonzero inode, so it goes to the other branch and is
    // reported as owned by 0. *owner is written only there.
    if (time_wait || (found->idiag_uid == 0 && found->idiag_inode == 0)) {
      result = PeerOwner::no_owner;
    } else {
      *owner = found->idiag_uid;
      result = PeerOwner::owned;
    }
  }
  return result;
}

// Replaces what is left of an earlier injection rather than adding to it; a count of 0 cancels it.
void inject_accept_failures(int count, DWORD error) {
  std::lock_guard lock(g_inject_mutex);
  g_accept_failures = count;
  g_accept_failure_error = error;
}
int startup_count() { return g_startups.load(); }
}  // namespace net

}  // namespace plat
