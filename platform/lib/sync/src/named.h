// Named objects in the machine's own namespace, <root>/ipc:
//   ipc/objects/NAME   the object's state (and a mapping's bytes), mode 0660, admin group
//   ipc/holders/NAME   lock file: every process with a handle keeps a shared flock on it
//   ipc/.create        machine-wide lock held while an object is opened or created
// A creator that can take the holder lock exclusively knows that no process holds the object
// (flocks die with their process, also by SIGKILL) and starts it afresh in a new file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "objects.h"
#include "plat/handles.h"
#include "plat/types.h"

namespace plat::sync {

enum class Kind : std::uint32_t { event = 1, mutex = 2, semaphore = 3, mapping = 4 };

// One process's hold on a named object: its mapped state and its shared holder lock.
class Segment {
 public:
  Segment(int lock_fd, int data_fd, void* base, std::size_t length, std::uint64_t payload_size);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  void* state() const;                 // the object's state struct
  std::uint64_t payload_size() const { return payload_size_; }
  int data_fd() const { return data_fd_; }
  // Keeps the state mapped after the segment is gone (a thread of this process still owns a
  // mutex in it, and the kernel's robust list points there).
  void keep_mapped() { keep_mapped_ = true; }

 private:
  int lock_fd_;
  int data_fd_;
  void* base_;
  std::size_t length_;
  std::uint64_t payload_size_;
  bool keep_mapped_ = false;
};

// Every process maps the first kStateBytes of an object's file; the state struct starts at
// kStateOffset, after the header. A mapping's bytes start at kPayloadOffset.
inline constexpr std::size_t kStateOffset = 64;
inline constexpr std::size_t kStateBytes = 4096;
inline constexpr std::uint64_t kPayloadOffset = 65536;

using MakeObject = std::function<std::shared_ptr<KernelObject>(std::shared_ptr<Segment>)>;

struct NamedRequest {
  const char* name;
  Kind kind;
  bool create;                  // open-or-create; otherwise open only (2 when missing)
  std::uint64_t payload_size;   // mappings: the size of a new mapping
  std::function<void(void* state)> init;  // makes a fresh object's state
  MakeObject make;
};

// Opens or creates a named object and returns a new handle to it. Last error of a create: 0 when
// created, 183 when an existing object was opened (an open that succeeds leaves it alone).
// Failures: 2 missing, 5 refused, 6 a name of another kind, 123 a name too long.
HANDLE open_named(const NamedRequest& request);

// The Open* calls: an existing named object of `kind` (no name -> 87).
HANDLE open_existing(const char* name, Kind kind, MakeObject make);

// The `make` of a request: an Object over the State that sits in the segment.
template <class Object, class State>
std::shared_ptr<KernelObject> object_in_segment(std::shared_ptr<Segment> segment) {
  static_assert(sizeof(State) <= kStateBytes - kStateOffset, "the state fits in the mapped page");
  auto* state = static_cast<State*>(segment->state());
  return std::make_shared<Object>(StateHolder<State>(std::move(segment), state));
}

}  // namespace plat::sync
