// The event log on SQLite: one connection per event-source handle; each entry is one
// transaction, so writers in several processes interleave whole entries.
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "plat/eventlog.h"
#include "plat/handles.h"
#include "plat/machine.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " record INTEGER PRIMARY KEY AUTOINCREMENT,"
    " log TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " computer TEXT NOT NULL,"
    " event_type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " time_generated INTEGER NOT NULL,"
    " time_written INTEGER NOT NULL,"
    " string_count INTEGER NOT NULL,"
    " strings BLOB NOT NULL,"  // each string followed by a NUL
    " data BLOB NOT NULL)";

DWORD win32_from_sqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_EVENTLOG_FILE_CORRUPT;
    case SQLITE_CANTOPEN: return ERROR_PATH_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD now_seconds() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

// Opens (creating when asked) the log database of a machine root and makes sure of its schema.
DWORD open_log(const fs::path& root, bool create, Db* db) {
  const fs::path file = root / "eventlog.db";
  int flags = SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  int rc = sqlite3_open_v2(file.c_str(), &db->handle, flags, nullptr);
  if (rc != SQLITE_OK) return win32_from_sqlite(rc);
  sqlite3_busy_timeout(db->handle, kBusyTimeoutMs);
  if (!create) return ERROR_SUCCESS;
  // Changing the journal mode needs a moment alone with the file; other openers may hold it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    rc = sqlite3_exec(db->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db->handle, kSchema, nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return rc == SQLITE_OK ? ERROR_SUCCESS : win32_from_sqlite(rc);
}

class EventSource : public KernelObject {
 public:
  EventSource(std::string source, std::string computer)
      : source_(std::move(source)), computer_(std::move(computer)) {}
  Db db;

  DWORD write(WORD type, WORD category, DWORD event_id, DWORD generated,
              const std::vector<std::string>& strings, const void* data, DWORD data_size) {
    std::string packed;
    for (const auto& s : strings) packed.append(s).push_back('\0');
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db.handle,
                                "INSERT INTO events (log, source, computer, event_type, category,"
                                " event_id, time_generated, time_written, string_count, strings, data)"
                                " VALUES ('Application', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, source_.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, computer_.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 3, type);
      sqlite3_bind_int(st, 4, category);
      sqlite3_bind_int64(st, 5, event_id);
      sqlite3_bind_int64(st, 6, generated);
      sqlite3_bind_int64(st, 7, now_seconds());
      sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(strings.size()));
      sqlite3_bind_blob(st, 9, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 10, data_size ? data : "", static_cast<int>(data_size), SQLITE_TRANSIENT);
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_OK ? ERROR_SUCCESS : win32_from_sqlite(rc);
  }

 private:
  std::mutex mutex_;
  std::string source_;
  std::string computer_;
};

std::vector<std::string> unpack_strings(const void* blob, int bytes, sqlite3_int64 count) {
  std::vector<std::string> out;
  const char* p = static_cast<const char*>(blob);
  int at = 0;
  while (p && at < bytes && static_cast<sqlite3_int64>(out.size()) < count) {
    const void* nul = std::memchr(p + at, '\0', static_cast<std::size_t>(bytes - at));
    int end = nul ? static_cast<int>(static_cast<const char*>(nul) - p) : bytes;
    out.emplace_back(p + at, static_cast<std::size_t>(end - at));
    at = end + 1;
  }
  while (static_cast<sqlite3_int64>(out.size()) < count) out.emplace_back();
  return out;
}

std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

HANDLE RegisterEventSource(const char* machine, const char* source) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto root = machine::root_of(machine);
  if (!root) return nullptr;  // 53
  std::error_code ec;
  fs::create_directories(*root, ec);
  auto object = std::make_shared<EventSource>(source, machine::local_name());
  if (DWORD err = open_log(*root, true, &object->db)) {
    SetLastError(err);
    return nullptr;
  }
  return handle_insert(object);
}

BOOL DeregisterEventSource(HANDLE event_log) {
  if (!handle_get<EventSource>(event_log)) return FALSE;
  return CloseHandle(event_log);
}

BOOL ReportEvent(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID,
                 WORD num_strings, DWORD data_size, const char** strings, const void* raw_data) {
  const DWORD generated = now_seconds();
  auto source = handle_get<EventSource>(event_log);
  if (!source) return FALSE;
  if ((num_strings && !strings) || (data_size && !raw_data) || data_size > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> texts;
  for (WORD i = 0; i < num_strings; ++i) texts.emplace_back(strings[i] ? strings[i] : "");
  if (DWORD err = source->write(type, category, event_id, generated, texts, raw_data, data_size)) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

namespace eventlog {

DWORD read_records(const fs::path& root, DWORD first_record, std::vector<Record>* out) {
  out->clear();
  std::error_code ec;
  if (!fs::exists(root / "eventlog.db", ec)) return ERROR_SUCCESS;
  Db db;
  if (DWORD err = open_log(root, false, &db)) return err;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle,
                              "SELECT record, time_generated, time_written, event_type, category,"
                              " event_id, log, source, computer, string_count, strings, data"
                              " FROM events WHERE record >= ? ORDER BY record",
                              -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, first_record);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Record r;
      r.record_number = static_cast<DWORD>(sqlite3_column_int64(st, 0));
      r.time_generated = static_cast<DWORD>(sqlite3_column_int64(st, 1));
      r.time_written = static_cast<DWORD>(sqlite3_column_int64(st, 2));
      r.event_type = static_cast<WORD>(sqlite3_column_int(st, 3));
      r.category = static_cast<WORD>(sqlite3_column_int(st, 4));
      r.event_id = static_cast<DWORD>(sqlite3_column_int64(st, 5));
      r.log = column_text(st, 6);
      r.source = column_text(st, 7);
      r.computer = column_text(st, 8);
      r.strings = unpack_strings(sqlite3_column_blob(st, 10), sqlite3_column_bytes(st, 10),
                                 sqlite3_column_int64(st, 9));
      const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(st, 11));
      r.data.assign(data, data + sqlite3_column_bytes(st, 11));
      out->push_back(std::move(r));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  } else if ((rc & 0xFF) == SQLITE_ERROR) {
    rc = SQLITE_OK;  // a database file without the table yet: no entries
  }
  sqlite3_finalize(st);
  return rc == SQLITE_OK ? ERROR_SUCCESS : win32_from_sqlite(rc);
}

}  // namespace eventlog
}  // namespace plat
