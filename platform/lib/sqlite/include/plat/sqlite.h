// SQLite as the layer's databases use it (the registry, the event log): connections opened with
// one busy time-out, statements that finalize themselves, and SQLite results as Win32 errors.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/types.h"

namespace plat::sqlite {

// Long enough for any writer of another process to finish; short enough that a stuck database
// shows up as an error instead of a hang.
inline constexpr int kBusyTimeoutMs = 10000;

// A failure of the database itself (I/O, corruption, busy beyond the time-out): SQLite's result.
struct Error {
  int code;
};

// Opens `file` with sqlite3_open_v2 `flags` and the busy time-out; nullptr on failure, with
// SQLite's result in *rc when asked for.
sqlite3* open(const std::filesystem::path& file, int flags, int* rc = nullptr);

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Close>;

// Runs statements that give no rows; throws Error.
void exec(sqlite3* db, const char* sql);

// The prepared statements of one connection, each prepared on its first use and kept until the
// connection closes: preparing costs more than running the small statements of the registry and
// the event log. Keyed by the address of the SQL text, so callers pass string literals. Not
// thread-safe: it is used under the lock that guards its connection.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Finalizes every statement; call it before the connection closes.
  void clear();

 private:
  friend class Statement;
  struct Entry {
    const char* sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  Entry* find_or_prepare(sqlite3* db, const char* sql);
  std::deque<Entry> entries_;  // entries stay where they are as more are added
};

// A statement bound to a connection; finalized when it goes, or, taken from a cache, reset and
// handed back to it. Failures throw Error.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  // `sql` must outlive the cache (a string literal). A statement of the cache that is already in
  // use (a nested use of the same text) is prepared afresh for this use.
  Statement(sqlite3* db, StatementCache& cache, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, std::string_view text);
  // A zero-length blob is still a blob, never NULL.
  Statement& bind_blob(int index, const void* data, std::size_t size);
  bool step();  // true while a row is there
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::vector<BYTE> blob(int column) const;
  // The column's bytes, valid until the next step or the statement's end.
  std::span<const BYTE> blob_view(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache::Entry* cached_ = nullptr;
};

// Runs one statement that gives no rows through the cache (BEGIN, COMMIT ...); throws Error.
void run(sqlite3* db, StatementCache& cache, const char* sql);

// A SQLite result as a Win32 error: busy or locked 170, out of memory 8, read-only or refused 5,
// disk full 112, a damaged or foreign file `corrupt`, anything else `other`.
DWORD win32_error(int code, DWORD corrupt, DWORD other);

}  // namespace plat::sqlite
