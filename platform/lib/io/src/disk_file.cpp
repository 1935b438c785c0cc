// Files on disk: CreateFile's dispositions over open(2), reads and writes at the file position
// or at an overlapped record's offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "io_internal.h"

namespace plat::io {

namespace {

// Couples a descriptor with the mutex that guards its file position. Reads and writes run in
// transfer under that lock, and SetFilePointer and SetEndOfFile take the same one, so they cannot
// slip in between a positioned transfer and the seek that follows it. Reads and writes end inside
// the call, so the inherited overlapped_result finds their record already complete.
class DiskFile final : public IoObject {
 public:
  // Takes ownership of fd: the destructor closes it, so nobody else may.
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { ::close(fd_); }

  BOOL read_file(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) override {
    start_overlapped(overlapped);
    DWORD got = 0;
    // transfer hands the lambda a null pointer for a read at the file position, or the address of
    // the record's offset, which selects pread.
    DWORD status = transfer(overlapped, [&](off_t* at) {
      ssize_t n = at ? ::pread(fd_, buffer, size, *at) : ::read(fd_, buffer, size);
      if (n > 0) got = static_cast<DWORD>(n);
      return n;
    });
    if (read) *read = got;
    complete(overlapped, status, got);
    return finish(status);
  }

  BOOL write_file(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped) override {
    start_overlapped(overlapped);
    DWORD put = 0;
    DWORD status = transfer(overlapped, [&](off_t* at) -> ssize_t {
      // Files take all bytes: keep writing after a short write.
      const char* p = static_cast<const char*>(buffer);
      // put lives outside the lambda, so a repeat after EINTR resumes behind the bytes already
      // written. If the first write takes 6 of 10 bytes, the next one starts at p + 6 with 4 left.
      while (put < size) {
        ssize_t n = at ? ::pwrite(fd_, p + put, size - put, *at + put) : ::write(fd_, p + put, size - put);
        if (n < 0) return n;
        put += static_cast<DWORD>(n);
      }
      // The total is returned, not the last write's count, because transfer adds it to the offset
      // to place the file position.
      return put;
    });
    if (written) *written = put;
    complete(overlapped, status, put);
    return finish(status);
  }

  BOOL flush_buffers() override {
    if (::fsync(fd_) != 0) return finish(win32_from_errno(errno));
    return TRUE;
  }

  int fd() const { return fd_; }
  std::mutex& position_mutex() { return mutex_; }

 private:
  // A record's offset names the position, and the file position follows the transfer, the way
  // a handle opened without overlapped mode behaves.
  template <class Op>
  DWORD transfer(OVERLAPPED* overlapped, Op op) {
    std::lock_guard lock(mutex_);
    off_t at = 0;
    off_t* where = nullptr;
    if (overlapped) {
      // The high half is widened before the shift so that its bits survive: OffsetHigh 1 and
      // Offset 2 give 4294967298.
      at = static_cast<off_t>((static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
      where = &at;
    }
    ssize_t n;
    do {
      n = op(where);
    } while (n < 0 && errno == EINTR);
    // The kernel answers EBADF when the descriptor was not opened for this direction, such as a
    // write on a read-only one; callers expect access denied for that.
    if (n < 0) return errno == EBADF ? ERROR_ACCESS_DENIED : win32_from_errno(errno);
    // pread and pwrite leave the file position alone, so it is moved here: 2 bytes at offset 4
    // leave it at 6.
    if (where) ::lseek(fd_, at + n, SEEK_SET);
    return ERROR_SUCCESS;
  }

  int fd_;
  std::mutex mutex_;
};

std::string native_path(const char* path) {
  // Backslashes separate directories in the names the system writes (".\KPX.BIN").
  std::string out(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

std::shared_ptr<IoObject> open_disk_file(const char* path, DWORD access, DWORD creation, DWORD flags,
                                         SECURITY_ATTRIBUTES* security) {
  (void)security;
  int mode = O_CLOEXEC;
  bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
  // Access with neither generic bit set opens the file read-only.
  mode |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (flags & FILE_FLAG_WRITE_THROUGH) mode |= O_DSYNC;
  switch (creation) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      mode |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  std::string native = native_path(path);
  struct stat before {};
  // open with O_CREAT does not tell whether it made the file, so existence is noted beforehand for
  // the ERROR_ALREADY_EXISTS report at the end.
  bool existed = ::stat(native.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);  // a directory is not a file to read or write
    return nullptr;
  }
  int fd = ::open(native.c_str(), mode, 0666);
  if (fd < 0) {
    // Saved at once, because the stat of the directory below can overwrite errno.
    int err = errno;
    if (err == EEXIST) SetLastError(ERROR_FILE_EXISTS);
    else if (err == ENOENT) {
      // A missing directory on the way is 3; a missing file in an existing directory is 2.
      auto slash = native.rfind('/');
      // The directory part of "a/b/f" is "a/b", of "/f" it is "/", and a bare "f" is looked up in
      // ".".
      std::string dir = slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
      struct stat st {};
      SetLastError(::stat(dir.c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    } else if (err == ENOTDIR) SetLastError(ERROR_PATH_NOT_FOUND);
    else SetLastError(win32_from_errno(err));
    return nullptr;
  }
  bool reports_existing = creation == CREATE_ALWAYS || creation == OPEN_ALWAYS;
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return std::make_shared<DiskFile>(fd);
}

namespace {
std::shared_ptr<DiskFile> disk_file(HANDLE file) { return handle_get<DiskFile>(file); }
}  // namespace

}  // namespace plat::io

namespace plat {

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  auto f = io::disk_file(file);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) {
    SetLastError(win32_from_errno(errno));
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A size of 0x140000000 is split into a high part of 1 and a returned low part of 0x40000000.
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);  // callers tell a real 0xFFFFFFFF size apart by the last error
  return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  auto f = io::disk_file(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  // The -1 marks an unknown method, which is refused before the file is touched.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the distance is a signed 32-bit value; with one, a signed 64-bit value.
  std::int64_t move = distance_high
                          ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32) |
                                                      static_cast<std::uint32_t>(distance))
                          : static_cast<std::int64_t>(distance);
  std::lock_guard lock(f->position_mutex());
  off_t now = ::lseek(f->fd(), 0, SEEK_CUR);
  // Finding the end moves the real position, which is why now is read first: a refused move puts
  // it back.
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? now : ::lseek(f->fd(), 0, SEEK_END);
  if (base + move < 0) {
    ::lseek(f->fd(), now, SEEK_SET);
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  off_t at = ::lseek(f->fd(), base + move, SEEK_SET);
  // distance_high is both input and output: it brought the upper half of the distance and leaves
  // with the upper half of the new position.
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<std::uint64_t>(at) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = io::disk_file(file);
  if (!f) return FALSE;
  // Held across both calls, so that the position read is still the current one when the file is
  // cut there.
  std::lock_guard lock(f->position_mutex());
  off_t at = ::lseek(f->fd(), 0, SEEK_CUR);
  if (::ftruncate(f->fd(), at) != 0) {
    SetLastError(win32_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
