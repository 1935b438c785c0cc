// The process's handle table. Every kernel-object stand-in (event, mutex, pipe end, socket,
// device, thread, event source, ...) derives from KernelObject and is reached through a HANDLE.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

#include "plat/errors.h"
#include "plat/types.h"

namespace plat {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called once when the last handle to the object is closed, before the table drops its
  // reference; operations still running on other threads keep the object alive and should
  // see it as closed (a pipe end wakes its peer here, for instance).
  virtual void on_last_handle_closed() {}

 private:
  friend HANDLE handle_insert(std::shared_ptr<KernelObject> object);
  friend BOOL CloseHandle(HANDLE handle);
  std::atomic<std::size_t> handles_{0};  // open handles to the object
};

// Enters an object into the table and returns a fresh handle (never NULL, never
// INVALID_HANDLE_VALUE; values are not reused while the process runs).
HANDLE handle_insert(std::shared_ptr<KernelObject> object);

// Looks a handle up. Unknown, closed, NULL or INVALID_HANDLE_VALUE -> nullptr with last error 6.
std::shared_ptr<KernelObject> handle_lookup(HANDLE handle);

// Looks a handle up as object type T; a handle of another type also gives 6.
template <class T>
std::shared_ptr<T> handle_get(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(handle_lookup(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// A second handle to the same object.
HANDLE handle_duplicate(HANDLE handle);

// Removes the handle; FALSE with 6 when it is not open.
BOOL CloseHandle(HANDLE handle);

// Number of open handles (for leak checks in tests).
std::size_t handle_count();

}  // namespace plat
