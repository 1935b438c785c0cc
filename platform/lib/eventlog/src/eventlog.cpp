// The event log on SQLite: one connection per event-source handle; each entry is one
// transaction, so writers in several processes interleave whole entries.
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "plat/eventlog.h"
#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/sqlite.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

// Stores event-log entries in a machine's SQLite file and reads them back. Registering a source
// opens a connection through open_log, which also creates the file and table, and ties it to a
// handle. Reporting looks that handle up, copies the caller's strings and inserts one row under
// the source's mutex. read_records works apart from handles: it opens its own read-only connection
// and unpacks the rows in record order. SQLite failures are turned into Win32 codes by
// win32_from_sqlite, and strings travel as one NUL-separated blob plus a count.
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

// The low byte of an SQLite result is its primary code and the higher bits carry detail, hence the
// mask. CANTOPEN is picked out first so that a missing directory reads as a path error.
DWORD win32_from_sqlite(int rc) {
  if ((rc & 0xFF) == SQLITE_CANTOPEN) return ERROR_PATH_NOT_FOUND;
  return sqlite::win32_error(rc, ERROR_EVENTLOG_FILE_CORRUPT, ERROR_GEN_FAILURE);
}

DWORD now_seconds() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Opens (creating when asked) the log database of a machine root and makes sure of its schema.
DWORD open_log(const fs::path& root, bool create, sqlite::Connection* db) {
  const fs::path file = root / "eventlog.db";
  // Without `create` the open is read-only, so a reader cannot bring an empty log into being.
  int flags = SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  int rc = SQLITE_OK;
  db->reset(sqlite::open(file, flags, &rc));
  if (!*db) return win32_from_sqlite(rc);
  if (!create) return ERROR_SUCCESS;
  // Changing the journal mode needs a moment alone with the file; other openers may hold it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlite::kBusyTimeoutMs);
  // All three statements can be repeated harmlessly, so a busy or locked result simply starts the
  // round again. The deadline is tested after an attempt, which guarantees at least one. WAL mode
  // stays with the file, but the synchronous setting belongs to the connection and must be set on
  // each open.
  for (;;) {
    rc = sqlite3_exec(db->get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Every commit is synced to the disk: a committed entry survives a power loss.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db->get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db->get(), kSchema, nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return rc == SQLITE_OK ? ERROR_SUCCESS : win32_from_sqlite(rc);
}

// The object behind an event-source handle. `db` is public because RegisterEventSource lets
// open_log fill it after construction; write() needs it open.
class EventSource : public KernelObject {
 public:
  EventSource(std::string source, std::string computer)
      : source_(std::move(source)), computer_(std::move(computer)) {}
  sqlite::Connection db;
  // The insert is prepared once per handle (destroyed before the connection closes).
  sqlite::StatementCache statements;

  DWORD write(WORD type, WORD category, DWORD event_id, DWORD generated,
              const std::vector<std::string>& strings, const void* data, DWORD data_size) {
    // The strings "a" and "" become the bytes a, NUL, NUL, with a count of 2. This is done before
    // taking the lock to keep the locked part short.
    std::string packed;
    for (const auto& s : strings) packed.append(s).push_back('\0');
    // Threads sharing a handle share its connection and cached statement, so binding and stepping
    // must not interleave between them.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // No BEGIN surrounds the insert, so SQLite commits it as a transaction of its own. The
      // record number is left out for AUTOINCREMENT to assign.
      sqlite::Statement st(db.get(), statements,
                           "INSERT INTO events (log, source, computer, event_type, category,"
                           " event_id, time_generated, time_written, string_count, strings, data)"
                           " VALUES ('Application', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      // Parameter numbers follow the column list after `log`, which is a literal: 1 is source and
      // 10 is data. A new column shifts the numbers behind it.
      st.bind(1, source_).bind(2, computer_).bind(3, std::int64_t{type}).bind(4, std::int64_t{category});
      st.bind(5, std::int64_t{event_id}).bind(6, std::int64_t{generated}).bind(7, std::int64_t{now_seconds()});
      st.bind(8, static_cast<std::int64_t>(strings.size()));
      st.bind_blob(9, packed.data(), packed.size()).bind_blob(10, data, data_size);
      st.step();
    } catch (const sqlite::Error& e) {
      return win32_from_sqlite(e.code);
    }
    return ERROR_SUCCESS;
  }

 private:
  std::mutex mutex_;
  std::string source_;
  std::string computer_;
};

// Reverses the packing in write(). For a, NUL, NUL and count 2 it yields "a" and "". A blob with
// fewer texts than `count` is padded with empty strings, and bytes beyond `count` texts are
// ignored.
std::vector<std::string> unpack_strings(const std::vector<BYTE>& blob, std::int64_t count) {
  std::vector<std::string> out;
  const char* p = reinterpret_cast<const char*>(blob.data());
  const std::size_t bytes = blob.size();
  std::size_t at = 0;
  while (at < bytes && static_cast<std::int64_t>(out.size()) < count) {
    const void* nul = std::memchr(p + at, '\0', bytes - at);
    // A last text without its NUL runs to the end of the blob; `at` then lands past `bytes` and
    // ends the loop before `bytes - at` could underflow.
    std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : bytes;
    out.emplace_back(p + at, end - at);
    at = end + 1;
  }
  while (static_cast<std::int64_t>(out.size()) < count) out.emplace_back();
  return out;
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
  // The result in `ec` is not examined: if the directory is unusable, open_log fails next and
  // supplies the error to report.
  fs::create_directories(*root, ec);
  // The computer is the local name even when `machine` names another one, so a remote log shows
  // who reported the entry.
  auto object = std::make_shared<EventSource>(source, machine::local_name());
  if (DWORD err = open_log(*root, true, &object->db)) {
    SetLastError(err);
    return nullptr;
  }
  return handle_insert(object);
}

BOOL DeregisterEventSource(HANDLE event_log) {
  // The lookup by type comes first, so a handle that does not yield an EventSource is not closed
  // here.
  if (!handle_get<EventSource>(event_log)) return FALSE;
  return CloseHandle(event_log);
}

BOOL ReportEvent(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID,
                 WORD num_strings, DWORD data_size, const char** strings, const void* raw_data) {
  // Taken before the lookup and the wait for the mutex; write() reads the clock again for
  // time_written, so the two can differ under load.
  const DWORD generated = now_seconds();
  auto source = handle_get<EventSource>(event_log);
  if (!source) return FALSE;
  // A null array is accepted when its count is 0. The size limit is the largest signed 32-bit
  // value.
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
  // Cleared before anything can fail, so old content never mixes with new. If reading fails
  // midway, the records read so far stay in the list.
  out->clear();
  std::error_code ec;
  if (!fs::exists(root / "eventlog.db", ec)) return ERROR_SUCCESS;
  sqlite::Connection db;
  if (DWORD err = open_log(root, false, &db)) return err;
  // Optional so that preparing has a try block of its own, where a generic SQL error means no
  // table yet; the same code while stepping is a real failure. Declared after `db`, so it is
  // destroyed before the connection.
  std::optional<sqlite::Statement> st;
  try {
    st.emplace(db.get(),
               "SELECT record, time_generated, time_written, event_type, category,"
               " event_id, log, source, computer, string_count, strings, data"
               " FROM events WHERE record >= ? ORDER BY record");
  } catch (const sqlite::Error& e) {
    if ((e.code & 0xFF) == SQLITE_ERROR) return ERROR_SUCCESS;  // a database file without the table yet
    return win32_from_sqlite(e.code);
  }
  try {
    st->bind(1, std::int64_t{first_record});
    while (st->step()) {
      Record r;
      // Column indexes follow the SELECT list, which differs from the table's order; change both
      // together.
      r.record_number = static_cast<DWORD>(st->int64(0));
      r.time_generated = static_cast<DWORD>(st->int64(1));
      r.time_written = static_cast<DWORD>(st->int64(2));
      r.event_type = static_cast<WORD>(st->int64(3));
      r.category = static_cast<WORD>(st->int64(4));
      r.event_id = static_cast<DWORD>(st->int64(5));
      r.log = st->text(6);
      r.source = st->text(7);
      r.computer = st->text(8);
      // The count sits in column 9, just before the blob it describes in column 10.
      r.strings = unpack_strings(st->blob(10), st->int64(9));
      r.data = st->blob(11);
      out->push_back(std::move(r));
    }
  } catch (const sqlite::Error& e) {
    return win32_from_sqlite(e.code);
  }
  return ERROR_SUCCESS;
}

}  // namespace eventlog
}  // namespace plat
