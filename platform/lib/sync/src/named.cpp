/*
 * Opens or creates named objects that processes share through files, and hands out handles to
 * them. A request first looks in this process's cache; on a miss it takes the machine-wide
 * creation lock, and the holder lock then decides between building a fresh state file and joining
 * the existing one. The resulting Segment owns the descriptors and the mapped state page, and the
 * request's `make` wraps it in an object. Locks are taken in a fixed order: cache mutex, creation
 * lock, holder lock.
 */
#include "named.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"
#include "plat/security.h"

namespace plat::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMagic = 0x4F4B525Au;

// Sits at the start of the object's file and is read by every process that joins, so its layout is
// a shared format. Its 16 bytes must stay below kStateOffset (64), where the state begins.
struct Header {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint64_t payload_size;
};

// Closes its descriptor on each early return; release() gives it up once a Segment is to own it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

DWORD error_from_errno(int err) {
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENAMETOOLONG) return ERROR_INVALID_NAME;
  return win32_from_errno(err);
}

HANDLE fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Files and directories of named objects: the creator and the machine's admin group only.
void give_to_admins(int fd, const fs::path& root, mode_t mode) {
  ::fchmod(fd, mode);
  gid_t gid;
  // An owner of -1 leaves the file's owner unchanged, so only the group is set.
  if (security::admin_gid(settings::admin_group(root), &gid)) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
}

// Only the caller whose mkdir succeeds sets group and mode; a directory that is already there is
// left as it is. On failure errno still holds mkdir's error, which open_named reports.
bool ensure_directory(const fs::path& dir, const fs::path& root) {
  if (::mkdir(dir.c_str(), 0770) == 0) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The setgid bit makes files created inside take the directory's group.
    if (fd.get() >= 0) give_to_admins(fd.get(), root, 02770);
    return true;
  }
  return errno == EEXIST;
}

// One object per name in each process: every handle a process opens on a name shares one
// mapping and one holder lock.
struct Cache {
  std::mutex mutex;
  // Keyed by the data file's path. The pointers are weak, so the cache doesn't keep an object or
  // its holder lock alive after the last handle is closed.
  std::map<std::string, std::pair<Kind, std::weak_ptr<KernelObject>>> entries;
};

Cache& cache() {
  static auto* c = new Cache;  // never destroyed: handles may be closed during process end
  return *c;
}

struct Paths {
  fs::path root, ipc, data, holder, create_lock;
};

}  // namespace

Segment::Segment(int lock_fd, int data_fd, void* base, std::size_t length, std::uint64_t payload_size)
    : lock_fd_(lock_fd), data_fd_(data_fd), base_(base), length_(length), payload_size_(payload_size) {}

Segment::~Segment() {
  // Only the mapping can be kept; both descriptors are closed in either case.
  if (!keep_mapped_) ::munmap(base_, length_);
  ::close(data_fd_);
  ::close(lock_fd_);  // drops this process's hold on the object
}

void* Segment::state() const { return static_cast<char*>(base_) + kStateOffset; }

namespace {

// The object's files, under the machine-wide creation lock. Returns the segment, or nullptr
// with the error.
std::shared_ptr<Segment> open_files(const NamedRequest& request, const Paths& paths, bool* existed,
                                    DWORD* error) {
  auto failed = [&](DWORD e) {
    *error = e;
    return nullptr;
  };
  int holder_flags = O_RDWR | O_CLOEXEC | (request.create ? O_CREAT : 0);
  Fd holder(::open(paths.holder.c_str(), holder_flags, 0660));
  if (holder.get() < 0) return failed(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
  // Must not block: a refusal is the sign that someone holds the object, and leads to the joining
  // branch.
  bool fresh = ::flock(holder.get(), LOCK_EX | LOCK_NB) == 0;
  Fd data;
  void* base = MAP_FAILED;
  std::uint64_t payload_size = request.payload_size;
  if (fresh) {
    if (!request.create) return failed(ERROR_FILE_NOT_FOUND);  // nobody holds it: it is gone
    give_to_admins(holder.get(), paths.root, 0660);
    // A new file, so views that a crashed holder's process may still map never see the new object.
    ::unlink(paths.data.c_str());
    data.reset(::open(paths.data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
    if (data.get() < 0) return failed(error_from_errno(errno));
    give_to_admins(data.get(), paths.root, 0660);
    // A mapping of 100000 bytes gets a file of 65536 + 100000 = 165536 bytes; the other kinds get
    // one page of 4096.
    off_t size = static_cast<off_t>(request.kind == Kind::mapping ? kPayloadOffset + payload_size : kStateBytes);
    if (::ftruncate(data.get(), size) != 0) return failed(error_from_errno(errno));
    // Only the state page is mapped here, for mappings too; their bytes are mapped view by view
    // through the data descriptor.
    base = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, data.get(), 0);
    if (base == MAP_FAILED) return failed(ERROR_NOT_ENOUGH_MEMORY);
    auto* header = static_cast<Header*>(base);
    header->kind = static_cast<std::uint32_t>(request.kind);
    header->payload_size = payload_size;
    // Runs while both locks are still exclusive, so no other process can join before the state is
    // complete. Without an `init` the state stays zero-filled.
    if (request.init) request.init(static_cast<char*>(base) + kStateOffset);
    // Written last, so the mark that joiners check appears only after kind, size and state are
    // set.
    header->magic = kMagic;
    ::flock(holder.get(), LOCK_SH);  // safe: every opener waits for the creation lock we hold
  } else {
    // Other holders have only shared locks by now, since a creator downgrades its own before the
    // creation lock is freed. Not blocking avoids stalling every opener on the machine.
    if (::flock(holder.get(), LOCK_SH | LOCK_NB) != 0) return failed(error_from_errno(errno));
    data.reset(::open(paths.data.c_str(), O_RDWR | O_CLOEXEC));
    if (data.get() < 0) return failed(error_from_errno(errno));
    struct stat st {};
    // Reading a mapped page of an empty file would fault, so the length is checked before the
    // header is touched.
    if (::fstat(data.get(), &st) != 0 || st.st_size < static_cast<off_t>(kStateBytes))
      return failed(ERROR_INVALID_HANDLE);
    base = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, data.get(), 0);
    if (base == MAP_FAILED) return failed(ERROR_NOT_ENOUGH_MEMORY);
    auto* header = static_cast<Header*>(base);
    if (header->magic != kMagic || header->kind != static_cast<std::uint32_t>(request.kind)) {
      ::munmap(base, kStateBytes);
      return failed(ERROR_INVALID_HANDLE);  // the name belongs to an object of another kind
    }
    // The creator's size wins over the requested one: asking for 1 MB of an existing 64 KB mapping
    // gives 64 KB.
    payload_size = header->payload_size;
    if (request.kind == Kind::mapping && static_cast<std::uint64_t>(st.st_size) < kPayloadOffset + payload_size) {
      ::munmap(base, kStateBytes);
      return failed(ERROR_INVALID_HANDLE);  // a cut file would fault on access
    }
  }
  *existed = !fresh;
  return std::make_shared<Segment>(holder.release(), data.release(), base, kStateBytes, payload_size);
}

}  // namespace

HANDLE open_named(const NamedRequest& request) {
  std::string file = names::file_name_for(request.name, false);
  // Linux limits a single path component to 255 bytes.
  if (file.size() > 255) return fail(ERROR_INVALID_NAME);
  Paths paths;
  paths.root = machine::local_root();
  paths.ipc = paths.root / "ipc";
  paths.data = paths.ipc / "objects" / file;
  paths.holder = paths.ipc / "holders" / file;
  paths.create_lock = paths.ipc / ".create";

  auto& c = cache();
  // Held to the end, so two threads opening the same new name can't each build a segment for it.
  std::lock_guard lock(c.mutex);
  auto found = c.entries.find(paths.data.string());
  if (found != c.entries.end()) {
    // The strong reference keeps the object alive until the new handle has it, even if another
    // thread closes the last handle meanwhile.
    if (auto object = found->second.second.lock()) {
      if (found->second.first != request.kind) return fail(ERROR_INVALID_HANDLE);
      HANDLE handle = handle_insert(std::move(object));
      if (handle && request.create) SetLastError(ERROR_ALREADY_EXISTS);
      return handle;
    }
    // The object has expired, so the name goes through the files again; another process may still
    // hold it.
    c.entries.erase(found);
  }

  std::error_code ec;
  // An error here is not read, because the mkdir calls below fail in turn and supply errno.
  fs::create_directories(paths.ipc, ec);
  if (!ensure_directory(paths.ipc / "objects", paths.root) || !ensure_directory(paths.ipc / "holders", paths.root))
    return fail(error_from_errno(errno));
  Fd create_lock(::open(paths.create_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (create_lock.get() < 0) return fail(error_from_errno(errno));
  give_to_admins(create_lock.get(), paths.root, 0660);
  // A signal can interrupt the wait for the lock, which is then started again.
  while (::flock(create_lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  auto segment = open_files(request, paths, &existed, &error);
  ::flock(create_lock.get(), LOCK_UN);
  if (!segment) return fail(error);

  auto object = request.make(std::move(segment));
  // Has to come before the move below, which leaves `object` empty and would store an expired
  // entry.
  c.entries[paths.data.string()] = {request.kind, object};
  HANDLE handle = handle_insert(std::move(object));
  // An open that succeeds leaves the last error alone, as on Windows.
  if (handle && request.create) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE open_existing(const char* name, Kind kind, MakeObject make) {
  if (name == nullptr || *name == '\0') return fail(ERROR_INVALID_PARAMETER);
  // Size 0 and no `init` are enough, because with `create` false open_files never reaches the code
  // that uses them for a fresh object.
  return open_named(NamedRequest{name, kind, false, 0, nullptr, std::move(make)});
}

}  // namespace plat::sync
