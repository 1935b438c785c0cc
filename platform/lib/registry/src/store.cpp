#include "store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "plat/errors.h"

namespace fs = std::filesystem;

namespace plat::registry::detail {

using sqlite::Statement;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  written INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(key, fold));
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(-2, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(-3, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');
)sql";

std::int64_t now_100ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

}  // namespace

std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto sep = path.find('\\');
    std::string_view part = path.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return parts;
}

// ---- Store ----

namespace {

// The process's connections, one per machine database. `live` also holds stores that were
// dropped from `stores` (their database was made anew) while open keys still use them, so that
// no connection crosses a fork.
struct Cache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Store>> stores;
  std::mutex live_mutex;  // taken after `mutex` when both are
  std::set<Store*> live;
};

Cache& cache() {
  static auto* c = new Cache;  // never destroyed: threads may use the registry until the end
  return *c;
}

}  // namespace

// SQLite connections must not cross fork(): a child would share its parent's lock bookkeeping
// and could hang or corrupt the database. So every connection is closed just before a fork (while
// no transaction runs) and opened again on its next use, in the parent and the child alike.
void Store::register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(
        [] {
          cache().mutex.lock();
          cache().live_mutex.lock();
          for (Store* store : cache().live) {
            store->mutex_.lock();
            store->close();
          }
        },
        [] { unlock_all_after_fork(); }, [] { unlock_all_after_fork(); });
  });
}

void Store::unlock_all_after_fork() {
  for (Store* store : cache().live) store->mutex_.unlock();
  cache().live_mutex.unlock();
  cache().mutex.unlock();
}

Store::Store(fs::path file, sqlite3* db, bool read_only, dev_t dev, ino_t ino)
    : file_(std::move(file)), db_(db), read_only_(read_only), dev_(dev), ino_(ino) {
  std::lock_guard lock(cache().live_mutex);
  cache().live.insert(this);
}

sqlite3* Store::open_connection(const fs::path& file, bool create, bool* read_only) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = sqlite::open(file, flags);
  if (db == nullptr) db = sqlite::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (db == nullptr) return nullptr;
  *read_only = sqlite3_db_readonly(db, "main") == 1;
  if (!*read_only) {
    // The -wal and -shm files stay when the last writer closes: a reader without write access
    // to the directory could not create them, and could then not read the database at all.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    bool ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      sqlite3_close(db);
      return nullptr;
    }
  }
  return db;
}

std::shared_ptr<Store> Store::get(const fs::path& root, bool create, bool* exists_out) {
  register_fork_handlers();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  std::string key = root.lexically_normal().string();
  fs::path file = root / "registry.db";
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists_out) *exists_out = exists;
  if (auto it = c.stores.find(key); it != c.stores.end()) {
    // A cached connection serves while its file is still the machine's database (a test may
    // remove a machine and make it again under the same name). One opened read-only is
    // reopened when a writer asks.
    const Store& cached = *it->second;
    bool same_file = exists && cached.dev_ == st.st_dev && cached.ino_ == st.st_ino;
    if (same_file && (!create || !cached.read_only_)) return it->second;
    c.stores.erase(it);
  }
  if (!exists) {
    if (!create) return nullptr;
    std::error_code ec;
    fs::create_directories(root, ec);
    // Connections to machines that are gone are dropped, so short-lived machines do not pile up.
    std::erase_if(c.stores, [](const auto& entry) {
      std::error_code e;
      return !fs::exists(fs::path(entry.first) / "registry.db", e);
    });
  }
  bool read_only = true;
  sqlite3* db = open_connection(file, create, &read_only);
  if (db == nullptr) {
    SetLastError(create ? ERROR_CANTWRITE : ERROR_CANTOPEN);
    return nullptr;
  }
  ::stat(file.c_str(), &st);
  std::shared_ptr<Store> store(new Store(file, db, read_only, st.st_dev, st.st_ino));
  if (!read_only) {
    try {
      std::lock_guard store_lock(store->mutex_);
      store->transaction(true, [&] {
        sqlite::exec(store->db_, kSchema);
        // A database made before values kept their own write times gets the column.
        if (!store->has_value_times()) sqlite::exec(store->db_, "ALTER TABLE vals ADD COLUMN written INTEGER NOT NULL DEFAULT 0");
      });
    } catch (const sqlite::Error&) {
      SetLastError(ERROR_CANTWRITE);
      return nullptr;
    }
  } else {
    try {
      std::lock_guard store_lock(store->mutex_);
      store->value_times_ = store->has_value_times();
    } catch (const sqlite::Error&) {
      store->value_times_ = false;
    }
  }
  c.stores[key] = store;
  return store;
}

bool Store::stale_snapshot(const sqlite::Error& e) const {
  return (e.code & 0xFF) == SQLITE_BUSY && sqlite3_extended_errcode(db_) == SQLITE_BUSY_SNAPSHOT;
}

bool Store::has_value_times() {
  Statement s(db_, "SELECT 1 FROM pragma_table_info('vals') WHERE name = 'written'");
  return s.step();
}

Store::~Store() {
  {
    std::lock_guard lock(cache().live_mutex);
    cache().live.erase(this);
  }
  close();
}

void Store::close() {
  paths_.clear();  // a connection opened again counts its data versions afresh
  statements_.clear();  // a connection with statements left would not close
  sqlite3_close(db_);
  db_ = nullptr;
}

void Store::ready() {
  if (db_ != nullptr) return;
  db_ = open_connection(file_, false, &read_only_);  // closed for a fork
  if (db_ == nullptr) throw sqlite::Error{SQLITE_CANTOPEN};
}

void Store::begin(bool write) {
  ready();
  if (write && read_only_) throw sqlite::Error{SQLITE_READONLY};
  sqlite::run(db_, statements_, write ? "BEGIN IMMEDIATE" : "BEGIN");
}

void Store::commit() { sqlite::run(db_, statements_, "COMMIT"); }

void Store::rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Store::key_exists(KeyId id) {
  Statement s(db_, statements_, "SELECT 1 FROM keys WHERE id = ?");
  return s.bind(1, id).step();
}

std::optional<KeyId> Store::child(KeyId parent, std::string_view name, std::string* stored_name) {
  Statement s(db_, statements_, "SELECT id, name FROM keys WHERE parent = ? AND fold = ?");
  s.bind(1, parent).bind(2, fold(name));
  if (!s.step()) return std::nullopt;
  if (stored_name) *stored_name = s.text(1);
  return s.int64(0);
}

std::optional<Store::Path> Store::find_path(KeyId parent, const std::vector<std::string_view>& parts) {
  // Only inside a read transaction is the data version that of the snapshot the walk reads
  // (before it, a commit elsewhere is not seen yet; in a write, this one's own changes are not
  // counted until it commits).
  unsigned version = 0;
  bool snapshot = sqlite3_txn_state(db_, "main") == SQLITE_TXN_READ &&
                  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  std::string key;
  if (snapshot) {
    if (version != paths_version_) {
      paths_.clear();
      paths_version_ = version;
    }
    key = std::to_string(parent);
    for (auto part : parts) key.append("\\").append(fold(part));
    if (auto it = paths_.find(key); it != paths_.end()) return it->second;
  }
  Path path{parent, {}};
  for (auto part : parts) {
    std::string stored;
    auto id = child(path.id, part, &stored);
    if (!id) return std::nullopt;
    path.id = *id;
    if (!path.names.empty()) path.names.push_back('\\');
    path.names += stored;
  }
  if (snapshot) {
    if (paths_.size() >= kMaxPaths) paths_.clear();
    paths_.emplace(std::move(key), path);
  }
  return path;
}

KeyId Store::add_child(KeyId parent, std::string_view name, std::string_view class_name) {
  Statement s(db_, statements_, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?, ?, ?, ?, ?)");
  s.bind(1, parent).bind(2, name).bind(3, fold(name)).bind(4, class_name).bind(5, now_100ns());
  s.step();
  touch(parent);
  return sqlite3_last_insert_rowid(db_);
}

std::optional<Value> Store::value(KeyId key, std::string_view name) {
  Statement s(db_, statements_, "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
  s.bind(1, key).bind(2, fold(name));
  if (!s.step()) return std::nullopt;
  return Value{s.text(0), static_cast<DWORD>(s.int64(1)), s.blob(2)};
}

bool Store::set_value(KeyId key, std::string_view name, DWORD type, const BYTE* data,
                      std::size_t size) {
  std::string folded = fold(name);
  std::int64_t written = now_100ns();
  // A value that is there is rewritten in place: its row can only be there while its key is
  // (a key's values go with it), so nothing else needs looking at. An existing value keeps the
  // spelling it was created with, as names are case-preserving.
  Statement update(db_, statements_, "UPDATE vals SET type = ?3, data = ?4, written = ?5 WHERE key = ?1 AND fold = ?2");
  update.bind(1, key).bind(2, folded).bind(3, static_cast<std::int64_t>(type)).bind_blob(4, data, size).bind(5, written);
  update.step();
  if (sqlite3_changes(db_) > 0) return true;
  // A new value, written if its key is still there.
  Statement s(db_, statements_,
              "INSERT INTO vals(key, name, fold, type, data, written) SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
              "WHERE EXISTS(SELECT 1 FROM keys WHERE id = ?1) "
              "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data, written = excluded.written");
  s.bind(1, key).bind(2, name).bind(3, folded).bind(4, static_cast<std::int64_t>(type));
  s.bind_blob(5, data, size).bind(6, written);
  s.step();
  return sqlite3_changes(db_) > 0;
}

bool Store::delete_value(KeyId key, std::string_view name) {
  Statement s(db_, statements_, "DELETE FROM vals WHERE key = ? AND fold = ?");
  s.bind(1, key).bind(2, fold(name)).step();
  bool deleted = sqlite3_changes(db_) > 0;
  if (deleted) touch(key);
  return deleted;
}

bool Store::has_children(KeyId key) {
  Statement s(db_, statements_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
  return s.bind(1, key).step();
}

void Store::delete_key(KeyId key) {
  Statement parent(db_, statements_, "SELECT parent FROM keys WHERE id = ?");
  KeyId parent_id = parent.bind(1, key).step() ? parent.int64(0) : 0;
  Statement(db_, statements_, "DELETE FROM vals WHERE key = ?").bind(1, key).step();
  Statement(db_, statements_, "DELETE FROM keys WHERE id = ?").bind(1, key).step();
  if (parent_id) touch(parent_id);
}

std::optional<std::string> Store::child_name_at(KeyId key, DWORD index) {
  Statement s(db_, statements_, "SELECT name FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
  s.bind(1, key).bind(2, static_cast<std::int64_t>(index));
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::optional<Value> Store::value_at(KeyId key, DWORD index) {
  Statement s(db_, statements_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold LIMIT 1 OFFSET ?");
  s.bind(1, key).bind(2, static_cast<std::int64_t>(index));
  if (!s.step()) return std::nullopt;
  return Value{s.text(0), static_cast<DWORD>(s.int64(1)), s.blob(2)};
}

KeyInfo Store::info(KeyId key) {
  KeyInfo info;
  Statement k(db_, statements_, "SELECT class, written FROM keys WHERE id = ?");
  if (k.bind(1, key).step()) {
    info.class_name = k.text(0);
    info.write_time = k.int64(1);
  }
  Statement c(db_, statements_,
              "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
              "coalesce(max(length(CAST(class AS BLOB))), 0) FROM keys WHERE parent = ?");
  if (c.bind(1, key).step()) {
    info.sub_keys = static_cast<DWORD>(c.int64(0));
    info.max_sub_key_len = static_cast<DWORD>(c.int64(1));
    info.max_class_len = static_cast<DWORD>(c.int64(2));
  }
  // A value set since the key's own write time counts as a write of the key. (A database opened
  // read-only that was made before values kept write times has none.)
  Statement v(db_, statements_,
              value_times_ ? "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                             "coalesce(max(length(data)), 0), coalesce(max(written), 0) FROM vals WHERE key = ?"
                           : "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                             "coalesce(max(length(data)), 0), 0 FROM vals WHERE key = ?");
  if (v.bind(1, key).step()) {
    info.values = static_cast<DWORD>(v.int64(0));
    info.max_value_name_len = static_cast<DWORD>(v.int64(1));
    info.max_value_len = static_cast<DWORD>(v.int64(2));
    info.write_time = std::max(info.write_time, v.int64(3));
  }
  return info;
}

bool Store::touch(KeyId key) {
  Statement(db_, statements_, "UPDATE keys SET written = ? WHERE id = ?").bind(1, now_100ns()).bind(2, key).step();
  return sqlite3_changes(db_) > 0;
}

}  // namespace plat::registry::detail
