/*
 * Appends records to tab-separated spool files and reads them back. Writing escapes each field,
 * joins the fields into one line and writes it under an exclusive file lock; reading splits at the
 * tabs first and unescapes afterwards. That order matters: a tab inside a field is stored as a
 * backslash and a t, so a real tab can only be a separator. No state is shared but the cached
 * program name.
 */
#include "plat/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "plat/errors.h"

namespace fs = std::filesystem;

namespace plat::spool {
namespace {

// The writing program's file name, read once: a process keeps its program until it execs.
const std::string& program_name() {
  static const std::string name = [] {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("?") : exe.filename().string();
  }();
  return name;
}

// Empty fields are kept: two tabs in a row give an empty string between them, and a line without
// tabs gives one field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// Writes all of `data` to fd; 0 or the errno.
int write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data; the loop goes on from what was done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

fs::path path(const fs::path& machine_root, std::string_view name) {
  return machine_root / "spool" / std::string(name);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      // Covers the escaped backslash; for an unknown escape the backslash is dropped and the
      // character kept.
      default: out += text[i];
    }
  }
  return out;
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  // One millisecond count supplies both parts, so they agree: 1500 ms gives second 1 and the
  // suffix .500Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Written over the NUL that strftime left at buf + n.
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

DWORD append(const fs::path& machine_root, std::string_view name, const std::vector<std::string>& fields) {
  LastErrorGuard keep;
  std::string line = utc_now() + "\t" + std::to_string(::getpid()) + "\t" + escape(program_name());
  for (const auto& field : fields) line += "\t" + escape(field);
  line += "\n";

  std::error_code ec;
  // The error is not examined here: if the directory is missing, the open below fails and reports
  // it.
  fs::create_directories(machine_root / "spool", ec);
  int fd = ::open(path(machine_root, name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return win32_from_errno(errno);
  // O_APPEND places each write at the end; the lock keeps a record whole even where a write
  // could be split (a full disk, a signal).
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The error is held in a variable, so unlocking and closing cannot overwrite it through errno.
  int err = write_all(fd, line);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return err == 0 ? ERROR_SUCCESS : win32_from_errno(err);
}

std::vector<Record> read(const fs::path& machine_root, std::string_view name) {
  std::vector<Record> records;
  // A file that cannot be opened leaves the stream failed, so the loop does not run and the result
  // is empty.
  std::ifstream in(path(machine_root, name));
  std::string line;
  while (std::getline(in, line)) {
    auto fields = split_tabs(line);
    // Time, pid and program are required; a record with no further fields is valid.
    if (fields.size() < 3) continue;
    Record r;
    r.time = fields[0];
    r.pid = std::strtol(fields[1].c_str(), nullptr, 10);
    r.program = unescape(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) r.fields.push_back(unescape(fields[i]));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace plat::spool
