// Win32-shaped registry calls on top of the per-machine store.
#include "plat/registry.h"

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>
#include <mutex>
#include <unordered_map>

#include "plat/machine.h"
#include "plat/security.h"
#include "store.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

using registry::detail::fold;
using registry::detail::KeyId;
using registry::detail::kRootKey;
using registry::detail::split_path;
using registry::detail::Store;

constexpr REGSAM kReadRights = KEY_READ;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
// Seconds between 1601-01-01 and 1970-01-01, in 100 ns units (FILETIME's epoch).
constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;

// An open key. HKEY_LOCAL_MACHINE and the keys from RegConnectRegistry are "root" keys whose
// rights follow the caller (all for an administrator, read for others).
struct Key {
  fs::path root;
  KeyId id = kRootKey;
  std::string path;  // from HKEY_LOCAL_MACHINE, names as stored
  bool is_root = false;
  REGSAM granted = 0;
  // The database the key was opened in; none when the machine had no database yet.
  std::shared_ptr<Store> store;
};

bool wants_write(REGSAM sam) { return (sam & ~kReadRights) != 0; }

// uid 0 needs no look at the admin group, which is a setting in the registry itself.
bool caller_is_admin(const fs::path& root) {
  return ::geteuid() == 0 || security::caller_is_admin(settings::admin_group(root));
}

REGSAM root_rights(const fs::path& root) { return caller_is_admin(root) ? KEY_ALL_ACCESS : kReadRights; }

// The store an open key works on: the one it was opened in, without looking at the file again,
// unless a write needs more than a read-only connection; for a key opened before the machine had
// a database, the machine's store as it is now (made when `create`).
std::shared_ptr<Store> store_of(const Key& key, bool write, bool create) {
  if (key.store && !(write && key.store->read_only())) return key.store;
  return Store::get(key.root, create);
}

bool has_right(const Key& key, REGSAM right) {
  REGSAM granted = key.is_root ? root_rights(key.root) : key.granted;
  return (granted & right) == right;
}

// Keys handed out by this process. Values count up and are never reused, so a stale HKEY gives
// ERROR_INVALID_HANDLE instead of reaching another key.
class KeyTable {
 public:
  HKEY insert(std::shared_ptr<Key> key) {
    std::lock_guard lock(mutex_);
    next_ += 4;
    keys_.emplace(next_, std::move(key));
    return reinterpret_cast<HKEY>(next_);
  }
  std::shared_ptr<Key> find(HKEY hkey) {
    if (hkey == HKEY_LOCAL_MACHINE || hkey == HKEY_CLASSES_ROOT || hkey == HKEY_CURRENT_USER) {
      auto key = std::make_shared<Key>();
      key->root = machine::local_root();
      key->is_root = true;
      if (hkey == HKEY_CLASSES_ROOT) key->id = registry::detail::kClassesRootKey;
      if (hkey == HKEY_CURRENT_USER) key->id = registry::detail::kCurrentUserKey;
      return key;
    }
    std::lock_guard lock(mutex_);
    auto it = keys_.find(reinterpret_cast<std::uintptr_t>(hkey));
    return it == keys_.end() ? nullptr : it->second;
  }
  bool erase(HKEY hkey) {
    std::lock_guard lock(mutex_);
    return keys_.erase(reinterpret_cast<std::uintptr_t>(hkey)) > 0;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x10000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Key>> keys_;
};

KeyTable& key_table() {
  static auto* table = new KeyTable;  // outlives every static destructor that may close keys
  return *table;
}

LONG done(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return error;
}

LONG store_failure(const sqlite::Error& e, bool write) {
  DWORD other = write ? ERROR_CANTWRITE : ERROR_CANTREAD;
  return static_cast<LONG>(sqlite::win32_error(e.code, ERROR_REGISTRY_CORRUPT, other));
}

// Runs fn(store) under the store's lock in a transaction; maps database failures to Win32.
template <class Fn>
LONG with_store(const std::shared_ptr<Store>& store, bool write, Fn&& fn) {
  try {
    std::lock_guard lock(store->mutex());
    return store->transaction(write, [&] { return static_cast<LONG>(fn(*store)); });
  } catch (const sqlite::Error& e) {
    return store_failure(e, write);
  }
}

// The same for fn that runs one reading statement, which is its own read transaction.
template <class Fn>
LONG with_statement(const std::shared_ptr<Store>& store, Fn&& fn) {
  try {
    std::lock_guard lock(store->mutex());
    return store->single([&] { return static_cast<LONG>(fn(*store)); });
  } catch (const sqlite::Error& e) {
    return store_failure(e, false);
  }
}

bool valid_key_names(std::string_view sub_key) {
  for (auto part : split_path(sub_key))
    if (part.size() > kMaxKeyNameChars) return false;
  return true;
}

std::string join(const std::string& base, std::string_view name) {
  return base.empty() ? std::string(name) : base + "\\" + std::string(name);
}

// The machine's "FailCreateKeys" setting: key paths (with their subtrees) whose creation fails
// with 5, so that tests can stand for keys that cannot be made. Paths come back folded.
std::vector<std::string> blocked_keys(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry :
       registry::read_multi_sz(root, settings::kKey, settings::kFailCreateKeys).value_or(std::vector<std::string>{})) {
    std::string path;
    for (auto part : split_path(entry)) path = join(path, fold(part));
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

bool creation_blocked(const std::vector<std::string>& blocked, const std::string& path) {
  std::string target = fold(path);
  for (const auto& prefix : blocked)
    if (target == prefix || target.starts_with(prefix + "\\")) return true;
  return false;
}

// Writes `text` with its NUL into name[*chars]; 234 (and *chars untouched) when it does not fit.
LONG copy_name(const std::string& text, char* name, DWORD* chars) {
  if (text.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *chars = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Copies value data with the size rules of RegQueryValueEx: NULL data asks for the size only,
// a short buffer gives 234 with the needed size.
LONG copy_data(std::span<const BYTE> bytes, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// A key's write time (Unix time in 100 ns units) as the FILETIME the caller's buffer takes.
void store_file_time(std::int64_t write_time, void* file_time) {
  std::uint64_t ft = static_cast<std::uint64_t>(write_time) + kFileTimeEpochOffset;
  std::memcpy(file_time, &ft, sizeof ft);
}

struct Walk {
  KeyId id = kRootKey;
  std::string path;
};

// Walks `parts` below walk.id, creating what is missing when `create` (the caller has checked the
// rights to); ERROR_FILE_NOT_FOUND at the first missing key otherwise.
LONG walk_keys(Store& s, const std::vector<std::string_view>& parts, Walk& walk, bool create,
               const char* class_name, const std::vector<std::string>& blocked, bool* created) {
  if (!s.key_exists(walk.id)) return ERROR_KEY_DELETED;
  if (!create) {
    auto found = s.find_path(walk.id, parts);
    if (!found) return ERROR_FILE_NOT_FOUND;
    walk.id = found->id;
    if (!found->names.empty()) walk.path = join(walk.path, found->names);
    return ERROR_SUCCESS;
  }
  for (auto part : parts) {
    std::string stored;
    if (auto id = s.child(walk.id, part, &stored)) {
      walk.id = *id;
      walk.path = join(walk.path, stored);
      continue;
    }
    std::string path = join(walk.path, part);
    if (creation_blocked(blocked, path)) throw sqlite::Error{SQLITE_PERM};
    walk.id = s.add_child(walk.id, part, part.data() == parts.back().data() && class_name
                                             ? std::string_view(class_name) : std::string_view());
    walk.path = std::move(path);
    *created = true;
  }
  return ERROR_SUCCESS;
}

// Opens (create=false) or creates-or-opens a key below `parent`. An open, and a create that
// finds every key there, runs in a read transaction; only a create that has something to make
// takes the database's write lock (and walks again under it).
LONG open_key(const std::shared_ptr<Key>& parent, const char* sub_key, bool create,
              const char* class_name, REGSAM sam, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string_view sub = sub_key ? sub_key : "";
  if (!valid_key_names(sub)) return ERROR_INVALID_PARAMETER;
  // The admin check reads the machine's settings itself: only asked for when it decides.
  std::optional<bool> admin_known;
  auto admin = [&] {
    if (!admin_known) admin_known = caller_is_admin(parent->root);
    return *admin_known;
  };
  if (sam & kMaximumAllowed) sam = admin() ? KEY_ALL_ACCESS : kReadRights;
  if (wants_write(sam) && !admin()) return ERROR_ACCESS_DENIED;

  auto store = store_of(*parent, false, false);
  auto parts = split_path(sub);
  if (!store && create && admin()) store = Store::get(parent->root, true);
  if (!store) {
    // No database yet: only the top of the tree exists.
    if (registry::detail::is_top_key(parent->id) && parts.empty()) {
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      auto key = std::make_shared<Key>(*parent);
      key->is_root = false;
      key->granted = sam;
      *result = key_table().insert(std::move(key));
      return ERROR_SUCCESS;
    }
    if (create && !admin()) return ERROR_ACCESS_DENIED;
    return create ? static_cast<LONG>(GetLastError()) : ERROR_FILE_NOT_FOUND;
  }

  Walk walk{parent->id, parent->path};
  bool created = false;
  const std::vector<std::string> none;
  LONG rc = with_store(store, false, [&](Store& s) { return walk_keys(s, parts, walk, false, nullptr, none, &created); });
  if (rc == ERROR_FILE_NOT_FOUND && create) {
    if (!admin() || !has_right(*parent, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // Settings read the registry themselves, so they are read before the store's lock.
    auto blocked = blocked_keys(parent->root);
    if (store->read_only()) store = Store::get(parent->root, true);
    if (!store) return static_cast<LONG>(GetLastError());
    walk = Walk{parent->id, parent->path};
    rc = with_store(store, true, [&](Store& s) { return walk_keys(s, parts, walk, true, class_name, blocked, &created); });
  }
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  auto key = std::make_shared<Key>();
  key->root = parent->root;
  key->id = walk.id;
  key->path = std::move(walk.path);
  key->granted = sam;
  key->store = std::move(store);
  *result = key_table().insert(std::move(key));
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD /*options*/, REGSAM sam, HKEY* result) {
  auto parent = key_table().find(key);
  if (!parent) return done(ERROR_INVALID_HANDLE);
  return done(open_key(parent, sub_key, false, nullptr, sam, result, nullptr));
}

LONG RegOpenKey(HKEY key, const char* sub_key, HKEY* result) {
  return RegOpenKeyEx(key, sub_key, 0, KEY_ALL_ACCESS, result);
}

LONG RegCreateKeyEx(HKEY key, const char* sub_key, DWORD /*reserved*/, char* class_name,
                    DWORD /*options*/, REGSAM sam, void* /*security_attributes*/, HKEY* result,
                    DWORD* disposition) {
  auto parent = key_table().find(key);
  if (!parent) return done(ERROR_INVALID_HANDLE);
  return done(open_key(parent, sub_key, true, class_name, sam, result, disposition));
}

LONG RegCreateKey(HKEY key, const char* sub_key, HKEY* result) {
  return RegCreateKeyEx(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER)
    return done(ERROR_SUCCESS);
  return done(key_table().erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* /*reserved*/, DWORD* type,
                     BYTE* data, DWORD* size) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  if (data != nullptr && size == nullptr) return done(ERROR_INVALID_PARAMETER);
  auto store = store_of(*k, false, false);
  if (!store) return done(ERROR_FILE_NOT_FOUND);
  std::string_view name = value_name ? value_name : "";
  return done(with_statement(store, [&](Store& s) {
    return s.with_value(k->id, name, [&](DWORD value_type, std::span<const BYTE> bytes) {
      if (type) *type = value_type;
      return copy_data(bytes, data, size);
    });
  }));
}

LONG RegSetValueEx(HKEY key, const char* value_name, DWORD /*reserved*/, DWORD type,
                   const BYTE* data, DWORD size) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  if (data == nullptr && size != 0) return done(ERROR_INVALID_PARAMETER);
  std::string_view name = value_name ? value_name : "";
  if (name.size() > kMaxValueNameChars) return done(ERROR_INVALID_PARAMETER);
  if (!has_right(*k, KEY_SET_VALUE)) return done(ERROR_ACCESS_DENIED);
  auto store = store_of(*k, true, true);
  if (!store) return done(static_cast<LONG>(GetLastError()));
  // One statement: the value written if the key is still there.
  try {
    std::lock_guard lock(store->mutex());
    return done(store->single_write([&] {
      return store->set_value(k->id, name, type, data, size) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    }));
  } catch (const sqlite::Error& e) {
    return done(store_failure(e, true));
  }
}

LONG RegDeleteValue(HKEY key, const char* value_name) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  if (!has_right(*k, KEY_SET_VALUE)) return done(ERROR_ACCESS_DENIED);
  auto store = store_of(*k, true, false);
  if (!store) return done(ERROR_FILE_NOT_FOUND);
  std::string_view name = value_name ? value_name : "";
  return done(with_store(store, true, [&](Store& s) -> LONG {
    if (!s.key_exists(k->id)) return ERROR_KEY_DELETED;
    return s.delete_value(k->id, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }));
}

LONG RegDeleteKey(HKEY key, const char* sub_key) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  auto parts = split_path(sub_key ? sub_key : "");
  if (parts.empty()) return done(ERROR_INVALID_PARAMETER);
  if (!caller_is_admin(k->root)) return done(ERROR_ACCESS_DENIED);
  auto store = store_of(*k, true, false);
  if (!store) return done(ERROR_FILE_NOT_FOUND);
  return done(with_store(store, true, [&](Store& s) -> LONG {
    if (!s.key_exists(k->id)) return ERROR_KEY_DELETED;
    KeyId id = k->id;
    for (auto part : parts) {
      auto child = s.child(id, part);
      if (!child) return ERROR_FILE_NOT_FOUND;
      id = *child;
    }
    if (s.has_children(id)) return ERROR_ACCESS_DENIED;
    s.delete_key(id);
    return ERROR_SUCCESS;
  }));
}

LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD name_chars) {
  return RegEnumKeyEx(key, index, name, &name_chars, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* /*reserved*/,
                  char* class_name, DWORD* class_chars, void* last_write_time) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  if (name == nullptr || name_chars == nullptr) return done(ERROR_INVALID_PARAMETER);
  auto store = store_of(*k, false, false);
  if (!store) return done(ERROR_NO_MORE_ITEMS);
  return done(with_store(store, false, [&](Store& s) -> LONG {
    if (!s.key_exists(k->id)) return ERROR_KEY_DELETED;
    auto child_name = s.child_name_at(k->id, index);
    if (!child_name) return ERROR_NO_MORE_ITEMS;
    LONG rc = copy_name(*child_name, name, name_chars);
    if (rc != ERROR_SUCCESS) return rc;
    if (class_name || class_chars || last_write_time) {
      auto child = s.child(k->id, *child_name);
      auto info = s.info(*child);
      if (class_name && class_chars) {
        rc = copy_name(info.class_name, class_name, class_chars);
        if (rc != ERROR_SUCCESS) return rc;
      }
      if (last_write_time) store_file_time(info.write_time, last_write_time);
    }
    return ERROR_SUCCESS;
  }));
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* /*reserved*/,
                  DWORD* type, BYTE* data, DWORD* data_size) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  if (name == nullptr || name_chars == nullptr) return done(ERROR_INVALID_PARAMETER);
  if (data != nullptr && data_size == nullptr) return done(ERROR_INVALID_PARAMETER);
  auto store = store_of(*k, false, false);
  if (!store) return done(ERROR_NO_MORE_ITEMS);
  return done(with_store(store, false, [&](Store& s) -> LONG {
    if (!s.key_exists(k->id)) return ERROR_KEY_DELETED;
    auto value = s.value_at(k->id, index);
    if (!value) return ERROR_NO_MORE_ITEMS;
    LONG rc = copy_name(value->name, name, name_chars);
    if (rc != ERROR_SUCCESS) return rc;
    if (type) *type = value->type;
    return copy_data(value->data, data, data_size);
  }));
}

LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_chars, DWORD* /*reserved*/,
                     DWORD* sub_keys, DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values,
                     DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security_descriptor,
                     void* last_write_time) {
  auto k = key_table().find(key);
  if (!k) return done(ERROR_INVALID_HANDLE);
  registry::detail::KeyInfo info;
  if (auto store = store_of(*k, false, false)) {
    LONG rc = with_store(store, false, [&](Store& s) -> LONG {
      if (!s.key_exists(k->id)) return ERROR_KEY_DELETED;
      info = s.info(k->id);
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return done(rc);
  }
  if (class_name && class_chars) {
    LONG rc = copy_name(info.class_name, class_name, class_chars);
    if (rc != ERROR_SUCCESS) return done(rc);
  } else if (class_chars) {
    *class_chars = static_cast<DWORD>(info.class_name.size());
  }
  if (sub_keys) *sub_keys = info.sub_keys;
  if (max_sub_key_len) *max_sub_key_len = info.max_sub_key_len;
  if (max_class_len) *max_class_len = info.max_class_len;
  if (values) *values = info.values;
  if (max_value_name_len) *max_value_name_len = info.max_value_name_len;
  if (max_value_len) *max_value_len = info.max_value_len;
  if (security_descriptor) *security_descriptor = 0;
  if (last_write_time) store_file_time(info.write_time, last_write_time);
  return done(ERROR_SUCCESS);
}

LONG RegConnectRegistry(const char* machine_name, HKEY key, HKEY* result) {
  if (result == nullptr) return done(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  if (key != HKEY_LOCAL_MACHINE) return done(ERROR_INVALID_HANDLE);
  auto root = machine::root_of(machine_name);
  if (!root) return done(ERROR_BAD_NETPATH);
  auto k = std::make_shared<Key>();
  k->root = *root;
  k->is_root = true;
  *result = key_table().insert(std::move(k));
  return done(ERROR_SUCCESS);
}

namespace registry {

namespace {
// The value, or nullopt with *error: 2 when the key or the value is missing, else the failure of
// the database (never taken for "missing").
std::optional<detail::Value> read_value(const fs::path& root, const std::string& key, const std::string& value,
                                        LONG* error) {
  *error = ERROR_FILE_NOT_FOUND;
  bool exists = false;
  auto store = Store::get(root, false, &exists);
  if (!store) {
    // No database is an empty registry; one that cannot be opened is a failure.
    if (exists) *error = GetLastError() != ERROR_SUCCESS ? static_cast<LONG>(GetLastError()) : ERROR_CANTREAD;
    return std::nullopt;
  }
  std::optional<detail::Value> found;
  LONG rc = with_store(store, false, [&](Store& s) -> LONG {
    KeyId id = kRootKey;
    for (auto part : split_path(key)) {
      auto child = s.child(id, part);
      if (!child) return ERROR_FILE_NOT_FOUND;
      id = *child;
    }
    found = s.value(id, value);
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  *error = rc;
  return found;
}

// *error for a value that is there: 0, or 2 when it has another type than the reader wants.
LONG* error_or_scratch(LONG* error, LONG& scratch) { return error ? error : &scratch; }
}  // namespace

std::optional<std::string> read_string(const fs::path& root, const std::string& key, const std::string& value,
                                       LONG* error) {
  LastErrorGuard keep;
  LONG scratch = 0;
  error = error_or_scratch(error, scratch);
  auto v = read_value(root, key, value, error);
  if (!v) return std::nullopt;
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  std::string text(v->data.begin(), v->data.end());
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<DWORD> read_dword(const fs::path& root, const std::string& key, const std::string& value,
                                LONG* error) {
  LastErrorGuard keep;
  LONG scratch = 0;
  error = error_or_scratch(error, scratch);
  auto v = read_value(root, key, value, error);
  if (!v) return std::nullopt;
  if (v->type != REG_DWORD || v->data.size() != sizeof(DWORD)) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  DWORD out;
  std::memcpy(&out, v->data.data(), sizeof out);
  return out;
}

std::optional<std::vector<std::string>> read_multi_sz(const fs::path& root, const std::string& key,
                                                      const std::string& value, LONG* error) {
  LastErrorGuard keep;
  LONG scratch = 0;
  error = error_or_scratch(error, scratch);
  auto v = read_value(root, key, value, error);
  if (!v) return std::nullopt;
  if (v->type != REG_MULTI_SZ) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t i = 0, n = v->data.size();
  while (i < n) {
    // The split stays inside the data even when the final NULs are missing.
    auto end = std::find(v->data.begin() + static_cast<std::ptrdiff_t>(i), v->data.end(), BYTE{0});
    std::size_t len = static_cast<std::size_t>(end - v->data.begin()) - i;
    if (len == 0) break;
    out.emplace_back(reinterpret_cast<const char*>(v->data.data()) + i, len);
    i += len + 1;
  }
  return out;
}

LONG write_value(const fs::path& root, const std::string& key, const std::string& value, DWORD type,
                 const std::vector<BYTE>& data) {
  if (!valid_key_names(key) || value.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  auto store = Store::get(root, true);
  if (!store) return static_cast<LONG>(GetLastError());
  return with_store(store, true, [&](Store& s) -> LONG {
    KeyId id = kRootKey;
    for (auto part : split_path(key)) {
      auto child = s.child(id, part);
      id = child ? *child : s.add_child(id, part, {});
    }
    s.set_value(id, value, type, data.data(), data.size());
    return ERROR_SUCCESS;
  });
}

}  // namespace registry

namespace settings {

DWORD get_dword(const fs::path& machine_root, const char* name, DWORD fallback, LONG* error) {
  return registry::read_dword(machine_root, kKey, name, error).value_or(fallback);
}

std::string get_string(const fs::path& machine_root, const char* name, const std::string& fallback, LONG* error) {
  return registry::read_string(machine_root, kKey, name, error).value_or(fallback);
}

std::string admin_group(const fs::path& machine_root) { return get_string(machine_root, "AdminGroup", "zarvel-admin"); }

}  // namespace settings

}  // namespace plat
