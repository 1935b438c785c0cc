/*
 * Finds files by Windows naming rules on a case-sensitive file system and copies them so that a
 * target is replaced whole or not at all. CopyFile first turns both names into real paths, then
 * rejects bad sources and targets before it creates anything. The data goes to a temporary file
 * next to the target, is flushed, and gets the target's name as the last step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "plat/errors.h"
#include "plat/modules.h"
#include "plat/names.h"

namespace plat {
namespace fs = std::filesystem;

namespace files {

// Walks the path part by part, extending the real path found so far. With "drivers" on disk,
// "Drivers\new.sys" becomes "drivers/new.sys": the first part is matched, the second is missing
// and stays as written.
fs::path resolve_ignoring_case(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '\\', '/');
  const fs::path given(name);
  fs::path out = given.root_path();
  bool exists = true;
  std::error_code ec;
  for (const fs::path& part : given.relative_path()) {
    fs::path exact = out / part;
    // An exact spelling wins over a sibling that differs in case. symlink_status does not follow
    // links, so a dangling link counts as existing.
    if (!exists || part == "." || part == ".." || fs::symlink_status(exact, ec).type() != fs::file_type::not_found) {
      out = exact;
      continue;
    }
    fs::path found;
    // A relative path starts with nothing resolved. The search then reads ".", but the result is
    // built from the empty path and gains no "./" prefix.
    const fs::path dir = out.empty() ? fs::path(".") : out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (names::iequals(it->path().filename().string(), part.string())) {
        found = out / it->path().filename();
        break;
      }
    }
    if (found.empty()) {
      exists = false;
      out = exact;
    } else {
      out = found;
    }
  }
  return out;
}

}  // namespace files

namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: 4096 of 65536
// taken leaves 61440. On a write error errno is left for the caller.
bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

BOOL CopyFile(const char* existing_file, const char* new_file, BOOL fail_if_exists) {
  if (existing_file == nullptr || new_file == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const fs::path source = files::resolve_ignoring_case(existing_file);
  const fs::path target = files::resolve_ignoring_case(new_file);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return fail(fs::is_directory(source, ec) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, ec)) return fail(ERROR_PATH_NOT_FOUND);
  if (fs::is_directory(target, ec)) return fail(ERROR_ACCESS_DENIED);
  // This early check spares a useless copy; the link step below settles the race with a target
  // created later.
  if (fail_if_exists && fs::exists(target, ec)) return fail(ERROR_FILE_EXISTS);

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(win32_from_errno(errno));
  struct stat st {};
  ::fstat(in, &st);
  // The copy must be in the target's directory because rename and link do not work across file
  // systems.
  fs::path temp = target;
  temp += ".copy-" + std::to_string(::getpid());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // close may change errno, so the reason is saved first.
    int error = errno;
    ::close(in);
    return fail(win32_from_errno(error));
  }
  DWORD error = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = win32_from_errno(errno);
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buffer, n)) {
      error = win32_from_errno(errno);
      break;
    }
  }
  ::close(in);
  // Flushing before the target's name is touched lets a late write error still leave the old
  // target in place.
  if (error == 0 && ::fsync(out) != 0) error = win32_from_errno(errno);
  if (::close(out) != 0 && error == 0) error = win32_from_errno(errno);
  // fail_if_exists: link, which refuses a target that appeared meanwhile; else rename over it.
  if (error == 0 && fail_if_exists && ::link(temp.c_str(), target.c_str()) != 0)
    error = errno == EEXIST ? ERROR_FILE_EXISTS : win32_from_errno(errno);
  else if (error == 0 && !fail_if_exists && std::rename(temp.c_str(), target.c_str()) != 0)
    error = win32_from_errno(errno);
  ::unlink(temp.c_str());  // the copy's name (gone already after a rename)
  if (error != 0) return fail(error);
  return TRUE;
}

}  // namespace plat
