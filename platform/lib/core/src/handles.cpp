#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "plat/handles.h"

namespace plat {

namespace {

// The table is split into shards by handle value, each with its own lock, so that threads
// working on different handles (every connection has its own) do not queue on one mutex.
constexpr std::size_t kShards = 64;

struct Shard {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> entries;
};

struct HandleTable {
  // Each shard's buckets are made up front, so the table's memory does not creep up shard by
  // shard as handle values move along.
  HandleTable() {
    for (Shard& shard : shards) shard.entries.reserve(64);
  }
  std::array<Shard, kShards> shards;
  // Handles count up in steps of 4 (as Windows' do) and are never reused.
  std::atomic<std::uintptr_t> next{0x1000};
};

HandleTable& table() {
  // Never destroyed: handles may be closed by threads that outlive static destruction.
  static HandleTable* t = new HandleTable;
  return *t;
}

std::uintptr_t key_of(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

Shard& shard_of(std::uintptr_t key) { return table().shards[(key >> 2) % kShards]; }

}  // namespace

HANDLE handle_insert(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uintptr_t key = table().next.fetch_add(4, std::memory_order_relaxed);
  object->handles_.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  shard.entries.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> handle_lookup(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Shard& shard = shard_of(key_of(handle));
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key_of(handle));
  if (it == shard.entries.end()) {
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
  {
    Shard& shard = shard_of(key_of(handle));
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key_of(handle));
    if (handle == nullptr || it == shard.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    shard.entries.erase(it);
  }
  if (object->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    LastErrorGuard keep;
    object->on_last_handle_closed();
  }
  return TRUE;
}

std::size_t handle_count() {
  std::size_t count = 0;
  for (Shard& shard : table().shards) {
    std::lock_guard lock(shard.mutex);
    count += shard.entries.size();
  }
  return count;
}

}  // namespace plat
