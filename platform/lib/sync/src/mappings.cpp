// File mappings backed by memory: unnamed ones by a memory file of the process, named ones by
// the object's file in the machine's namespace (zero-filled when new, keeping their size when
// opened again). A view keeps its mapping alive after the handle is closed, as on Windows.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "named.h"
#include "objects.h"
#include "plat/sync.h"

namespace plat {
namespace sync {
namespace {

class MappingObject final : public KernelObject {
 public:
  explicit MappingObject(std::shared_ptr<Segment> segment)
      : segment_(std::move(segment)), fd_(segment_->data_fd()), size_(segment_->payload_size()),
        base_offset_(kPayloadOffset) {}
  MappingObject(int memory_fd, std::uint64_t size) : fd_(memory_fd), size_(size), base_offset_(0) {}
  ~MappingObject() override {
    if (!segment_) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t base_offset() const { return base_offset_; }

 private:
  std::shared_ptr<Segment> segment_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t base_offset_;
};

struct View {
  std::size_t length;
  std::shared_ptr<MappingObject> mapping;
};

struct Views {
  std::mutex mutex;
  std::map<const void*, View> entries;
};

Views& views() {
  static auto* v = new Views;  // never destroyed: views outlive static destruction
  return *v;
}

// View offsets must fall on the allocation granularity that callers know from Windows.
constexpr std::uint64_t kGranularity = 65536;

std::shared_ptr<KernelObject> mapping_in_segment(std::shared_ptr<Segment> segment) {
  return std::make_shared<MappingObject>(std::move(segment));
}

}  // namespace
}  // namespace sync

HANDLE CreateFileMapping(HANDLE file, SECURITY_ATTRIBUTES*, DWORD, DWORD size_high, DWORD size_low,
                         const char* name) {
  if (file != INVALID_HANDLE_VALUE && file != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only memory-backed mappings are needed
    return nullptr;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name == nullptr || *name == '\0') {
    int fd = ::memfd_create("zarvel-mapping", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      DWORD error = win32_from_errno(errno);
      if (fd >= 0) ::close(fd);
      SetLastError(error == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : error);
      return nullptr;
    }
    HANDLE h = handle_insert(std::make_shared<sync::MappingObject>(fd, size));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  sync::NamedRequest request{name, sync::Kind::mapping, true, size, nullptr, sync::mapping_in_segment};
  return sync::open_named(request);
}

HANDLE OpenFileMapping(DWORD, BOOL, const char* name) {
  return sync::open_existing(name, sync::Kind::mapping, sync::mapping_in_segment);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, std::size_t bytes) {
  auto object = handle_get<sync::MappingObject>(mapping);
  if (!object) return nullptr;
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  if (offset % sync::kGranularity != 0 || offset >= object->size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uint64_t length = bytes == 0 ? object->size() - offset : bytes;
  if (length > object->size() - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a view never reaches past its mapping
    return nullptr;
  }
  int protection = PROT_READ | ((access & FILE_MAP_WRITE) ? PROT_WRITE : 0);
  void* view = ::mmap(nullptr, length, protection, MAP_SHARED, object->fd(),
                      static_cast<off_t>(object->base_offset() + offset));
  if (view == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& v = sync::views();
  std::lock_guard lock(v.mutex);
  v.entries[view] = sync::View{static_cast<std::size_t>(length), std::move(object)};
  return view;
}

BOOL UnmapViewOfFile(const void* view) {
  sync::View found;
  {
    auto& v = sync::views();
    std::lock_guard lock(v.mutex);
    auto it = v.entries.find(view);
    if (it == v.entries.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    found = std::move(it->second);
    v.entries.erase(it);
  }
  ::munmap(const_cast<void*>(view), found.length);
  return TRUE;
}

}  // namespace plat
