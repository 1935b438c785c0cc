/*
 * Wraps SQLite connections and statements so that failures to prepare or step surface as a thrown
 * Error carrying SQLite's code, which win32_error turns into a Win32 one. A Statement either owns
 * what it prepared or borrows an entry from a StatementCache, marking it in use until its
 * destructor hands it back. Callers bind, step while rows last and read columns in between. The
 * cache must outlive its borrowers and be cleared before the connection closes.
 */
#include "plat/sqlite.h"

#include "plat/errors.h"

namespace plat::sqlite {

sqlite3* open(const std::filesystem::path& file, int flags, int* rc) {
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc) *rc = result;
  if (result != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be released; closing a null one
    // does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  // Freed before the throw, since only the code travels on.
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw Error{rc};
}

void StatementCache::clear() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (Entry& entry : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

StatementCache::Entry* StatementCache::find_or_prepare(sqlite3* db, const char* sql) {
  // Compares addresses, not text, so equal SQL at two addresses gets two entries. Null means the
  // entry is busy, not that preparing failed, which throws.
  for (Entry& entry : entries_)
    if (entry.sql == sql) return entry.in_use ? nullptr : &entry;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw Error{rc};
  entries_.push_back({sql, stmt, false});
  return &entries_.back();
}

Statement::Statement(sqlite3* db, const char* sql) {
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  // The destructor does not run after this throw, but a failed prepare leaves stmt_ null, so
  // nothing leaks.
  if (rc != SQLITE_OK) throw Error{rc};
}

Statement::Statement(sqlite3* db, StatementCache& cache, const char* sql) {
  cached_ = cache.find_or_prepare(db, sql);
  if (cached_ == nullptr) {  // the cached one is busy further up the stack
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw Error{rc};
    return;
  }
  cached_->in_use = true;
  stmt_ = cached_->stmt;
}

Statement::~Statement() {
  if (cached_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the statement's read of the database, so no transaction stays open after it.
  sqlite3_reset(stmt_);
  // A reset keeps the bound values, which the next user of the entry would otherwise inherit.
  sqlite3_clear_bindings(stmt_);
  cached_->in_use = false;
}

// Parameters count from 1, columns from 0.
Statement& Statement::bind(int index, std::int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would take for NULL.
  sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // Gives a zero-length blob a non-null address, because SQLite binds a null pointer as NULL.
  static const BYTE empty = 0;
  sqlite3_bind_blob(stmt_, index, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error{rc};
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  // Fetched before the size, because this call may convert the value and so change its byte count.
  // NULL reads as an empty string; is_null tells them apart.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::vector<BYTE> Statement::blob(int column) const {
  auto p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite returns a null pointer for a zero-length blob too, so that and NULL both give an empty
  // vector.
  return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

std::span<const BYTE> Statement::blob_view(int column) const {
  auto p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return p ? std::span<const BYTE>(p, n) : std::span<const BYTE>();
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void run(sqlite3* db, StatementCache& cache, const char* sql) {
  Statement statement(db, cache, sql);
  // Steps to the end so that the statement completes; rows, if there are some, are dropped.
  while (statement.step()) {
  }
}

DWORD win32_error(int code, DWORD corrupt, DWORD other) {
  // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF is 5, SQLITE_BUSY.
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return corrupt;
    default: return other;
  }
}

}  // namespace plat::sqlite
