#include "plat/spool.h"
#include "plat/ui.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/termination.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

constexpr const char* kSpool = "messagebox";

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
ui::AnswerHook& hook() {
  static auto* h = new ui::AnswerHook;
  return *h;
}

// Writes the box to the spool and to standard error; each in one write, so lines of several
// processes never interleave.
void record(const ui::Box& box) {
  LastErrorGuard keep;
  char type[16];
  std::snprintf(type, sizeof type, "0x%08X", box.type);
  spool::append(machine::local_root(), kSpool, {type, box.caption, box.text});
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

ui::Box make_box(HWND owner, const char* text, const char* caption, UINT type) {
  // A NULL caption is "Error" on the platform this system was written for.
  return ui::Box{caption ? caption : "Error", text ? text : "", type, owner};
}

// Waits for a person: standard input closes or gives a line, or SIGINT/SIGTERM arrives. The wait
// hears those signals from construction, so a signal sent once the box is visible in the spool
// always closes it; whoever else listens (a service's dispatcher: STOP) hears them too.
class PersonWait {
 public:
  PersonWait() : lock_(one_waiter()) {
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    token_ = termination::subscribe(wake_pipe_[1], 1, termination::kTerminate | termination::kInterrupt);
  }
  ~PersonWait() {
    termination::unsubscribe(token_);  // no handler writes to the pipe once this returns
    for (int fd : wake_pipe_)
      if (fd >= 0) ::close(fd);
  }
  PersonWait(const PersonWait&) = delete;
  PersonWait& operator=(const PersonWait&) = delete;

  void wait() {
    if (token_ < 0) return;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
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
  int wake_pipe_[2] = {-1, -1};
  int token_ = -1;
};

}  // namespace

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  ui::Box box = make_box(owner, text, caption, type);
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

int message_box_wait(HWND owner, const char* text, const char* caption, UINT type) {
  if (hook_installed()) return MessageBox(owner, text, caption, type);
  PersonWait person;
  record(make_box(owner, text, caption, type));
  person.wait();
  return default_answer(type);
}

fs::path spool_path(const fs::path& machine_root) { return spool::path(machine_root, kSpool); }

std::vector<SpoolRecord> read_spool(const fs::path& machine_root) {
  std::vector<SpoolRecord> records;
  for (auto& line : spool::read(machine_root, kSpool)) {
    if (line.fields.size() != 3) continue;
    SpoolRecord r;
    r.time = std::move(line.time);
    r.pid = line.pid;
    r.program = std::move(line.program);
    r.box.type = static_cast<UINT>(std::strtoul(line.fields[0].c_str(), nullptr, 16));
    r.box.caption = std::move(line.fields[1]);
    r.box.text = std::move(line.fields[2]);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace ui
}  // namespace plat
