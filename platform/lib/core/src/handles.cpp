#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "plat/handles.h"

namespace plat {

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> entries;
  // Handles count up in steps of 4 (as Windows' do) and are never reused.
  std::uintptr_t next = 0x1000;
};

HandleTable& table() {
  // Never destroyed: handles may be closed by threads that outlive static destruction.
  static HandleTable* t = new HandleTable;
  return *t;
}

std::uintptr_t key_of(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

HANDLE handle_insert(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::uintptr_t key = t.next;
  t.next += 4;
  t.entries.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> handle_lookup(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(key_of(handle));
  if (it == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

HANDLE handle_duplicate(HANDLE handle) {
  auto object = handle_lookup(handle);
  if (!object) return nullptr;
  return handle_insert(std::move(object));
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;
  bool last = false;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(key_of(handle));
    if (handle == nullptr || it == t.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.entries.erase(it);
    last = true;
    for (const auto& [key, other] : t.entries) {
      if (other == object) {
        last = false;
        break;
      }
    }
  }
  if (last) {
    LastErrorGuard keep;
    object->on_last_handle_closed();
  }
  return TRUE;
}

std::size_t handle_count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

}  // namespace plat
