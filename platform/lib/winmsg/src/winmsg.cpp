/*
 * Carries WM_COPYDATA messages between processes as Unix datagrams, with one socket file per
 * window title under the machine's "windows" directory. FindWindowA turns a title whose file
 * exists into a handle, SendMessageA turns the handle back into the title and sends one datagram,
 * and serve_window binds the file and passes what arrives to a callback. OutputDebugStringA needs
 * no handle and sends straight to a fixed title. The handle table is shared by the whole process
 * and guarded by its mutex.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/unix_address.h"
#include "plat/winmsg.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

fs::path window_path(const std::string& title) {
  return machine::local_root() / "windows" / names::file_name_for(title, false);
}

// Window handles are interned titles: a handle stays valid for the life of the process, and
// whether an owner is there is decided when a message is sent.
struct WindowTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::uintptr_t> ids;
  // The index is the handle, so the entry at 0 gives the first real title handle 1 and leaves null
  // to mean no window.
  std::vector<std::string> titles{""};
};

WindowTable& windows() {
  static WindowTable* t = new WindowTable;
  return *t;
}

HWND intern(const std::string& title) {
  auto& t = windows();
  std::lock_guard lock(t.mutex);
  // A new title gets the current size of titles as its id, which is the index the push_back then
  // fills; both steps need the same lock to stay in step. A known title keeps its id.
  auto [it, added] = t.ids.emplace(title, t.titles.size());
  if (added) t.titles.push_back(title);
  return reinterpret_cast<HWND>(it->second);
}

bool title_of(HWND window, std::string* title) {
  auto& t = windows();
  std::lock_guard lock(t.mutex);
  auto id = reinterpret_cast<std::uintptr_t>(window);
  if (id == 0 || id >= t.titles.size()) return false;
  *title = t.titles[id];
  return true;
}

bool send_datagram(const std::string& title, const std::string& bytes) {
  UnixAddress address(window_path(title));
  if (!address.valid()) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An owner that is there but busy gets a short, bounded wait; an absent one costs nothing.
  timeval limit{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssize_t sent = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                        address.addr(), address.size());
  close(fd);
  // An empty datagram counts as sent when sendto returns 0, which lets serve_window use one as a
  // probe.
  return sent == static_cast<ssize_t>(bytes.size());
}

std::string copydata_datagram(const COPYDATASTRUCT& data) {
  std::string bytes(8, '\0');
  // dwData travels as 8 bytes, lowest first: 7 becomes 07 followed by seven zero bytes.
  // serve_window rebuilds it in the same order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(data.dwData) >> (8 * i)) & 0xFF);
  if (data.cbData && data.lpData) bytes.append(static_cast<const char*>(data.lpData), data.cbData);
  return bytes;
}

}  // namespace

HWND FindWindowA(const char* /*class_name*/, const char* title) {
  if (title == nullptr) return nullptr;
  std::error_code ec;
  // Only the file's existence is tested, so a file left by a dead owner still gives a handle and
  // the send fails later.
  if (!fs::exists(window_path(title), ec)) return nullptr;
  return intern(title);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM /*wparam*/, LPARAM lparam) {
  LastErrorGuard keep;
  int saved_errno = errno;
  std::string title;
  LRESULT result = 0;
  if (message == WM_COPYDATA && lparam != 0 && title_of(window, &title)) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    result = send_datagram(title, copydata_datagram(*data)) ? TRUE : FALSE;
  }
  errno = saved_errno;
  return result;
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  LastErrorGuard keep;
  int saved_errno = errno;
  // The length counts the terminating null, so "abc" gives 4 bytes of text and a 12-byte datagram.
  COPYDATASTRUCT data{0, static_cast<DWORD>(std::strlen(text) + 1), const_cast<char*>(text)};
  send_datagram(winmsg::kDebuggerTitle, copydata_datagram(data));
  errno = saved_errno;
}

namespace winmsg {

DWORD serve_window(const std::string& title,
                   const std::function<void(std::uintptr_t, const std::string&)>& on_copydata,
                   const std::function<bool()>& keep_running) {
  fs::path path = window_path(title);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  UnixAddress address(path);
  if (!address.valid()) return ERROR_INVALID_NAME;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return win32_from_errno(errno);
  if (bind(fd, address.addr(), address.size()) != 0) {
    if (errno != EADDRINUSE) {
      DWORD error = win32_from_errno(errno);
      close(fd);
      return error;
    }
    // A file left by an owner that died is taken over; a live owner keeps its title.
    if (send_datagram(title, std::string())) {
      // The probe was delivered, so another socket is bound here; its loop drops the empty
      // datagram as shorter than 8 bytes.
      close(fd);
      return ERROR_ALREADY_EXISTS;
    }
    fs::remove(path, ec);
    if (bind(fd, address.addr(), address.size()) != 0) {
      DWORD error = win32_from_errno(errno);
      close(fd);
      return error;
    }
  }
  std::vector<char> buffer(256 * 1024);
  // The callback runs on this thread between polls, and an idle loop notices a false keep_running
  // within about 100 ms.
  while (keep_running()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 8) continue;  // probes and runts
    std::uint64_t data = 0;
    for (int i = 0; i < 8; ++i) data |= static_cast<std::uint64_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
    on_copydata(static_cast<std::uintptr_t>(data), std::string(buffer.data() + 8, static_cast<std::size_t>(n - 8)));
  }
  close(fd);
  fs::remove(path, ec);
  return ERROR_SUCCESS;
}

}  // namespace winmsg
}  // namespace plat
