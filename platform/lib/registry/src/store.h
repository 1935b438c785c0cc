// The registry database of one machine: a SQLite file with a table of keys and a table of values.
// Layer-internal; the Win32-shaped calls in registry.cpp sit on top of it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plat/errors.h"
#include "plat/sqlite.h"
#include "plat/types.h"

namespace plat::registry::detail {

using KeyId = std::int64_t;
inline constexpr KeyId kRootKey = 1;  // HKEY_LOCAL_MACHINE of the machine
// The other top-level trees have ids that AUTOINCREMENT never hands out.
inline constexpr KeyId kClassesRootKey = -2;
inline constexpr KeyId kCurrentUserKey = -3;
inline bool is_top_key(KeyId id) { return id == kRootKey || id < 0; }

// Names compare by their ASCII lower-case fold; the name as first written is kept for display.
std::string fold(std::string_view name);

struct Value {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct KeyInfo {
  std::string class_name;
  std::int64_t write_time = 0;  // Unix time in 100 ns units
  DWORD sub_keys = 0, max_sub_key_len = 0, max_class_len = 0;
  DWORD values = 0, max_value_name_len = 0, max_value_len = 0;
};

// One connection to <root>/registry.db, guarded by a mutex so that threads of a process may
// share it; use it only inside transaction() or single() with the mutex held. Every write runs in
// BEGIN IMMEDIATE, so two writers (threads or processes) queue on the database's write lock
// instead of losing one another's updates; reads run in read transactions (or are one statement,
// which is its own), so they never take the write lock. Statements are prepared once per
// connection.
class Store {
 public:
  // The process's store for a machine root; nullptr when the database does not exist and
  // `create` is false, or when it cannot be opened (last error set). *exists tells whether the
  // database file was there. This looks at the file (a machine may have been made anew), so
  // operations on an open key use the store the key was opened with instead.
  static std::shared_ptr<Store> get(const std::filesystem::path& root, bool create, bool* exists = nullptr);

  ~Store();
  std::mutex& mutex() { return mutex_; }
  bool read_only() const { return read_only_; }

  // Runs fn inside a transaction (IMMEDIATE when writing); rolls back when fn throws.
  template <class Fn>
  auto transaction(bool write, Fn&& fn) {
    begin(write);
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        commit();
      } else {
        auto result = fn();
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  // Runs fn, which runs one statement: SQLite gives that statement its own read transaction.
  template <class Fn>
  auto single(Fn&& fn) {
    ready();
    return fn();
  }
  // Runs fn, whose writing statements are each a transaction of their own and each write only
  // when the ones before had no effect. A statement reads before it writes, so another
  // process's commit in between makes its snapshot stale (a busy that waiting does not end); it
  // had no effect then, and fn runs again on a fresh snapshot.
  template <class Fn>
  auto single_write(Fn&& fn) {
    ready();
    if (read_only_) throw sqlite::Error{SQLITE_READONLY};
    for (int attempt = 0;; ++attempt) {
      try {
        return fn();
      } catch (const sqlite::Error& e) {
        if (!stale_snapshot(e) || attempt >= kStaleRetries) throw;
      }
    }
  }

  bool key_exists(KeyId id);
  // The subkey `name` of parent; its name as stored goes to *stored_name when asked for.
  std::optional<KeyId> child(KeyId parent, std::string_view name, std::string* stored_name = nullptr);
  // The key `parts` below parent: its id and its names as stored, joined by "\"; nullopt at the
  // first key that is not there. A path found is remembered while the database is unchanged: its
  // data version, which any connection's commit moves (another process's is seen when a read
  // transaction starts), is what it was when the path was walked, so a path opened again (the
  // alert settings' key, before every delivery of an event) costs no statements. Remembered only
  // inside a read transaction whose snapshot is taken (after its first statement).
  struct Path {
    KeyId id;
    std::string names;
  };
  std::optional<Path> find_path(KeyId parent, const std::vector<std::string_view>& parts);
  KeyId add_child(KeyId parent, std::string_view name, std::string_view class_name);
  std::optional<Value> value(KeyId key, std::string_view name);
  // fn(type, data) for the value `name` of key, in one statement; ERROR_KEY_DELETED when the key
  // is gone, ERROR_FILE_NOT_FOUND when the value is missing, else what fn returns.
  template <class Fn>
  LONG with_value(KeyId key, std::string_view name, Fn&& fn) {
    sqlite::Statement s(db_, statements_,
                        "SELECT v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?2 "
                        "WHERE k.id = ?1");
    s.bind(1, key).bind(2, fold(name));
    if (!s.step()) return ERROR_KEY_DELETED;
    if (s.is_null(0)) return ERROR_FILE_NOT_FOUND;
    return fn(static_cast<DWORD>(s.int64(0)), s.blob_view(1));
  }
  // Sets the value of an existing key; false when the key is gone.
  bool set_value(KeyId key, std::string_view name, DWORD type, const BYTE* data, std::size_t size);
  bool delete_value(KeyId key, std::string_view name);
  bool has_children(KeyId key);
  void delete_key(KeyId key);
  std::optional<std::string> child_name_at(KeyId key, DWORD index);
  std::optional<Value> value_at(KeyId key, DWORD index);
  KeyInfo info(KeyId key);

 private:
  Store(std::filesystem::path file, sqlite3* db, bool read_only, dev_t dev, ino_t ino);
  static sqlite3* open_connection(const std::filesystem::path& file, bool create, bool* read_only);
  static void register_fork_handlers();
  static void unlock_all_after_fork();
  void close();
  void ready();  // opens the connection again after a fork
  void begin(bool write);
  void commit();
  void rollback();
  bool touch(KeyId key);  // false when the key is gone
  bool has_value_times();  // the vals table has its `written` column
  bool stale_snapshot(const sqlite::Error& e) const;
  static constexpr int kStaleRetries = 1000;  // each needs another writer's commit in between

  std::mutex mutex_;
  std::filesystem::path file_;
  sqlite3* db_;  // NULL while closed around a fork
  sqlite::StatementCache statements_;  // of db_, cleared when it closes
  // Paths found by find_path at data version paths_version_ of db_ (cleared when it closes).
  std::unordered_map<std::string, Path> paths_;
  unsigned paths_version_ = 0;
  static constexpr std::size_t kMaxPaths = 256;
  bool value_times_ = true;  // vals keeps each value's write time (false: an old database read-only)
  bool read_only_;
  dev_t dev_;  // the file the connection was opened on, to notice a database made anew
  ino_t ino_;
};

// Splits "A\B\C" into its names; empty names (doubled or edge separators) are skipped.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace plat::registry::detail
