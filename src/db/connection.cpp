#include "db/connection.h"

#include <sqlite3.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "db/migrations.h"

namespace glimmerdeck::db {

namespace {
// SQLite reports a write that ran out of space in its shared-memory or log
// file as a plain "disk I/O error"; the system's errno says what it was.
std::string db_error_text(sqlite3* db) {
  // The mask reduces an extended result code to its primary one, so every kind of I/O error
  // matches. Without the ENOSPC test, a real disk fault would be reported as a full disk.
  if (sqlite3_system_errno(db) == ENOSPC && (sqlite3_errcode(db) & 0xff) == SQLITE_IOERR)
    return sqlite3_errstr(SQLITE_FULL);
  return sqlite3_errmsg(db);
}

// Waits for a lock held elsewhere in short, even steps, up to about
// kBusyTimeoutMs of sleep. SQLite's own timed handler backs off to 100 ms
// sleeps, so a waiter keeps missing the short gaps between the transactions
// of a busy writer (an import commits slice after slice) and can fail though
// the lock was free many times within the time-out. `attempt` counts the
// earlier calls for the same lock.
int wait_for_lock(void*, int attempt) {
  constexpr int kFirstSteps = 20;  // of 1 ms, then steps of 2 ms
  const int n = attempt < 0 ? 0 : attempt;
  // Works out the time already slept from the attempt number, as no state is kept between calls:
  // attempt 25 means 20 + 2 * 5 = 30 ms.
  const int slept_ms = n <= kFirstSteps ? n : kFirstSteps + 2 * (n - kFirstSteps);
  // Returning 0 tells SQLite to stop waiting and fail with a busy error; 1 makes it try again.
  if (slept_ms >= kBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(n < kFirstSteps ? 1 : 2));
  return 1;
}

std::string conn_error(sqlite3* db, int rc) {
  // A failed open can leave no handle at all, and then only the result code can be turned into
  // text.
  if (db) return db_error_text(db);
  return sqlite3_errstr(rc);
}
}  // namespace

// Most of these settings belong to the connection and not to the file, so they are applied on
// every open. Run them outside a transaction: there SQLite ignores foreign_keys and refuses the
// switch to WAL. The mmap limit is 256 MiB; the negative cache size counts KiB, so it means 64
// MiB, the same as the journal limit.
const char* const kPragmaBatch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA cache_size = -65536;"
    "PRAGMA wal_autocheckpoint = 1000;"
    "PRAGMA journal_size_limit = 67108864;";

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  // The length is passed along, so the view need not end in a null character. Only the first
  // statement of the text is compiled, as the tail pointer is null.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied first, because further calls on the connection may replace it.
    std::string msg = conn.errmsg();
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw AppError::db(msg);
  }
  // SQLite reports success but gives no statement for blank or comment-only text.
  if (!stmt_) throw AppError::db("empty statement");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
  // Leaves the source without a statement, so that it is not finalized twice.
  other.stmt_ = nullptr;
}

void Statement::fail(int rc) const {
  (void)rc;
  throw AppError::db(conn_->errmsg());
}

void Statement::unreadable(int col, const char* want) const {
  throw AppError::db(fmt::format("unreadable column {} ({}): expected {}", col,
                                 sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "?",
                                 want));
}

Statement& Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // step.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A null pointer would bind SQL NULL; the substitute keeps an empty blob an empty blob.
  int rc = sqlite3_bind_blob64(stmt_, index, data ? data : "", size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = conn_->errmsg();
  // The message is taken before the reset, which ends the failed run so that it does not keep its
  // locks.
  sqlite3_reset(stmt_);
  throw AppError::db(msg);
}

int Statement::exec() {
  // Runs to the end and discards any rows. There is no reset afterwards, so call reset before
  // binding again, as SQLite rejects a bind on a statement that has been stepped.
  while (step()) {
  }
  return conn_->changes();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old parameters; clearing them makes a forgotten bind read as NULL
  // instead of a value from the previous run.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

std::int64_t Statement::get_i64(int col) const {
  // SQLite would quietly convert other types, turning the text "abc" into 0. The check makes a
  // mismatch an error, NULL included; use opt_i64 where NULL is expected.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) unreadable(col, "integer");
  return sqlite3_column_int64(stmt_, col);
}
double Statement::get_f64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted as well, since a whole number may be stored as one.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) unreadable(col, "real");
  return sqlite3_column_double(stmt_, col);
}
std::string Statement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) unreadable(col, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Ask for the length after the text, so it counts the bytes of the UTF-8 form. Using the length
  // also keeps embedded null characters.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}
std::vector<unsigned char> Statement::get_blob(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // Unlike the other plain getters, NULL is not an error here: it gives an empty vector, the same
  // as a zero-length blob.
  if (t == SQLITE_NULL) return {};
  if (t != SQLITE_BLOB) unreadable(col, "blob");
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::vector<unsigned char>(p, p + n);
}
std::optional<std::int64_t> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_i64(col);
}
std::optional<double> Statement::opt_f64(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_f64(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Connection& conn, std::unique_ptr<Statement> stmt, std::string key)
    : conn_(&conn), stmt_(std::move(stmt)), key_(std::move(key)) {}

CachedStatement::~CachedStatement() {
  if (stmt_) {
    // Reset before going back, so an idle statement in the cache holds no read lock and no old
    // bindings.
    stmt_->reset();
    conn_->give_back(std::move(key_), std::move(stmt_));
  }
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& path, Flags flags) : path_(path) {
  int f = flags == Flags::ReadOnly ? SQLITE_OPEN_READONLY
                                   : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // NOMUTEX turns off SQLite's own lock on the connection, so callers must not use one connection
  // from two threads at once.
  f |= SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, f, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn_error(db_, rc);
    // SQLite usually hands out a handle even when the open fails, and it must be closed; the
    // message is read from it first. The destructor will not run, as the constructor throws.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw AppError::db(msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  // Other processes (invoke, a second host) share the library: a lock held
  // by one of them is waited for rather than failed on.
  sqlite3_busy_handler(db_, &wait_for_lock, nullptr);
}

Connection::~Connection() {
  // Members are destroyed only after this body, so without the clear the cached statements would
  // be finalized after the close call.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs null-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    if (msg == sqlite3_errmsg(db_)) msg = errmsg();  // the same text, with a full disk named as such
    sqlite3_free(err);
    throw AppError::db(msg);
  }
}

CachedStatement Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    auto stmt = std::move(it->second);
    // A borrowed statement leaves the cache, so two users never share one cursor. Asking for the
    // same SQL while it is out compiles a second statement.
    cache_.erase(it);
    return CachedStatement(*this, std::move(stmt), std::move(key));
  }
  auto stmt = std::make_unique<Statement>(*this, sql);
  return CachedStatement(*this, std::move(stmt), std::move(key));
}

void Connection::give_back(std::string key, std::unique_ptr<Statement> stmt) {
  // Bound the cache so ad-hoc SQL texts cannot grow it without limit.
  if (cache_.size() >= 256) cache_.clear();
  // If the same text is already cached, emplace keeps that entry and the returned statement is
  // finalized.
  cache_.emplace(std::move(key), std::move(stmt));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite switches autocommit off for the length of an explicit transaction, so zero means one is
// open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::errmsg() const { return db_error_text(db_); }

// ---- Transaction ----

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // Immediate takes the write lock at once, so waiting happens here; deferred takes locks only
  // when the first statement needs them.
  conn_.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // Some errors make SQLite roll back by itself; a second ROLLBACK would then fail, hence the
  // check. Exceptions are swallowed because a destructor must not throw.
  if (!done_ && conn_.in_transaction()) {
    try {
      conn_.execute_batch("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  conn_.execute_batch("COMMIT");
  // Set only after COMMIT succeeded. If it throws, the destructor still rolls back.
  done_ = true;
}

// ---- open ----

void prepare_connection(Connection& conn) { conn.execute_batch(kPragmaBatch); }

DbHandle open_database(const std::filesystem::path& path) {
  auto conn = std::make_unique<Connection>(path);
  prepare_connection(*conn);
  run_migrations(*conn);
  return std::make_shared<SharedConnection>(std::move(conn));
}

}  // namespace glimmerdeck::db
