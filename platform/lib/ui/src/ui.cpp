#include "plat/ui.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "plat/errors.h"
#include "plat/machine.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
ui::AnswerHook& hook() {
  static auto* h = new ui::AnswerHook;
  return *h;
}

// A record is one line: tabs, line breaks and backslashes inside a field are escaped.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string program_name() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("?") : exe.filename().string();
}

// Writes the box to the spool and to standard error; each in one write, so lines of several
// processes never interleave.
void record(const ui::Box& box) {
  LastErrorGuard keep;
  char type[16];
  std::snprintf(type, sizeof type, "0x%08X", box.type);
  std::string line = utc_now() + "\t" + std::to_string(::getpid()) + "\t" + escape(program_name()) + "\t" + type +
                     "\t" + escape(box.caption) + "\t" + escape(box.text) + "\n";
  fs::path root = machine::local_root();
  std::error_code ec;
  fs::create_directories(root / "spool", ec);
  int fd = ::open(ui::spool_path(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }
  std::string shown = "MessageBox [" + box.caption + "] " + box.text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, shown.data(), shown.size());
  (void)ignored;
}

std::optional<int> hooked_answer(const ui::Box& box) {
  ui::AnswerHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (!h) return std::nullopt;
  return h(box);
}

bool hook_installed() {
  std::lock_guard lock(hook_mutex());
  return static_cast<bool>(hook());
}

ui::Box make_box(const char* text, const char* caption, UINT type) {
  // A NULL caption is "Error" on the platform this system was written for.
  return ui::Box{caption ? caption : "Error", text ? text : "", type};
}

int wake_pipe[2] = {-1, -1};

extern "C" void on_close_signal(int) {
  int saved = errno;
  if (wake_pipe[1] >= 0) {
    char b = 1;
    ssize_t ignored = ::write(wake_pipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// Waits for a person: standard input closes or gives a line, or SIGINT/SIGTERM arrives. The
// signal handlers are in place from construction, so a signal sent once the box is visible in
// the spool always closes it.
class PersonWait {
 public:
  PersonWait() : lock_(one_waiter()) {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    armed_ = true;
  }
  ~PersonWait() {
    if (!armed_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    int r = wake_pipe[0], w = wake_pipe[1];
    wake_pipe[0] = wake_pipe[1] = -1;
    ::close(r);
    ::close(w);
  }
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

  void wait() {
    if (!armed_) return;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLNVAL | POLLERR)) return;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char c;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0 || c == '\n') return;
      }
    }
  }

 private:
  static std::mutex& one_waiter() {
    static auto* m = new std::mutex;
    return *m;
  }
  std::lock_guard<std::mutex> lock_;
  struct sigaction old_int_ {}, old_term_ {};
  bool armed_ = false;
};

}  // namespace

int MessageBox(HWND, const char* text, const char* caption, UINT type) {
  ui::Box box = make_box(text, caption, type);
  record(box);
  if (auto answer = hooked_answer(box)) return *answer;
  return ui::default_answer(type);
}

namespace ui {

int default_answer(UINT type) {
  static const std::vector<int> buttons[] = {
      {IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL}};
  UINT set = type & 0xF;
  const auto& choice = set < std::size(buttons) ? buttons[set] : buttons[0];
  UINT index = (type >> 8) & 0xF;
  return index < choice.size() ? choice[index] : choice[0];
}

void set_answer_hook(AnswerHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

int message_box_wait(HWND, const char* text, const char* caption, UINT type) {
  Box box = make_box(text, caption, type);
  if (hook_installed()) {
    record(box);
    if (auto answer = hooked_answer(box)) return *answer;
    return default_answer(type);
  }
  PersonWait person;
  record(box);
  person.wait();
  return default_answer(type);
}

fs::path spool_path(const fs::path& machine_root) { return machine_root / "spool" / "messagebox"; }

std::vector<SpoolRecord> read_spool(const fs::path& machine_root) {
  std::vector<SpoolRecord> records;
  std::ifstream in(spool_path(machine_root));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() != 6) continue;
    SpoolRecord r;
    r.time = fields[0];
    r.pid = std::strtol(fields[1].c_str(), nullptr, 10);
    r.program = unescape(fields[2]);
    r.box.type = static_cast<UINT>(std::strtoul(fields[3].c_str(), nullptr, 16));
    r.box.caption = unescape(fields[4]);
    r.box.text = unescape(fields[5]);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace ui
}  // namespace plat
