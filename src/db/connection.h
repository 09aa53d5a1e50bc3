#pragma once
// A thin RAII layer over the sqlite3 C API. Every failure throws AppError::Db
// with sqlite3_errmsg. Values from outside are always bound, never spliced.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace glimmerdeck::db {

struct Null {};
inline constexpr Null kNull{};

class Connection;

// A prepared statement. Bind by 1-based index; read columns by 0-based index.
// Typed reads throw Db "unreadable column ..." instead of converting silently.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;

  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind(int index, Null);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, kNull);
  }
  // Binds every argument in order from index 1.
  template <class... Ts>
  Statement& bind_all(const Ts&... vs) {
    int i = 1;
    (bind(i++, vs), ...);
    return *this;
  }

  // Steps once: true while a row is available, false when done.
  bool step();
  // Runs to completion, ignoring rows; returns sqlite3_changes.
  int exec();
  void reset();  // reset and clear bindings

  int column_count() const;
  bool is_null(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, ...
  std::string column_name(int col) const;
  std::int64_t get_i64(int col) const;   // INTEGER only
  double get_f64(int col) const;         // INTEGER or FLOAT
  std::string get_text(int col) const;   // TEXT only
  std::vector<unsigned char> get_blob(int col) const;  // BLOB (or NULL → empty)
  std::optional<std::int64_t> opt_i64(int col) const;
  std::optional<double> opt_f64(int col) const;
  std::optional<std::string> opt_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  [[noreturn]] void fail(int rc) const;
  [[noreturn]] void unreadable(int col, const char* want) const;
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  friend class Connection;
  friend class CachedStatement;
};

// A statement borrowed from the connection's cache; reset on return.
class CachedStatement {
 public:
  CachedStatement(Connection& conn, std::unique_ptr<Statement> stmt, std::string key);
  ~CachedStatement();
  CachedStatement(CachedStatement&&) noexcept = default;
  Statement* operator->() { return stmt_.get(); }
  Statement& operator*() { return *stmt_; }

 private:
  Connection* conn_;
  std::unique_ptr<Statement> stmt_;
  std::string key_;
};

// How long every connection waits for a lock another connection or process
// holds before failing with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  enum class Flags { ReadWriteCreate, ReadOnly };
  // Opens with read-write, create, URI names and no internal mutex, and the
  // busy time-out kBusyTimeoutMs.
  explicit Connection(const std::filesystem::path& path, Flags flags = Flags::ReadWriteCreate);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements (no binding).
  void execute_batch(std::string_view sql);
  // Prepares a fresh statement.
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // Borrows a statement from the cache keyed by SQL text.
  CachedStatement prepare_cached(std::string_view sql);

  // Runs one statement with bound arguments; returns the number of changed rows.
  template <class... Ts>
  int execute(std::string_view sql, const Ts&... vs) {
    auto st = prepare_cached(sql);
    st->bind_all(vs...);
    return st->exec();
  }
  // Single-row reads. Throw Db "Query returned no rows" when there is none.
  template <class... Ts>
  std::int64_t query_i64(std::string_view sql, const Ts&... vs) {
    auto st = prepare_cached(sql);
    st->bind_all(vs...);
    if (!st->step()) throw AppError::db(std::string(kNoRowsText));
    return st->get_i64(0);
  }
  template <class... Ts>
  std::optional<std::string> query_opt_text(std::string_view sql, const Ts&... vs) {
    auto st = prepare_cached(sql);
    st->bind_all(vs...);
    if (!st->step()) throw AppError::db(std::string(kNoRowsText));
    return st->opt_text(0);
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  std::string errmsg() const;
  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class CachedStatement;
  void give_back(std::string key, std::unique_ptr<Statement> stmt);
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::unordered_multimap<std::string, std::unique_ptr<Statement>> cache_;
};

// "BEGIN IMMEDIATE" (the default) or "BEGIN DEFERRED" … "COMMIT";
// "ROLLBACK" when destroyed without commit while still inside the
// transaction. A writing transaction takes the write lock at BEGIN, where the
// busy time-out can wait for it: a deferred reader that later writes cannot
// wait (another process may have written since its snapshot) and fails with
// "database is locked". Deferred is for snapshots that never write.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::Immediate);
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// The main connection behind its one mutex, shared by reference count.
class SharedConnection {
 public:
  explicit SharedConnection(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  class Guard {
   public:
    Guard(std::mutex& m, Connection& c) : lock_(m), conn_(&c) {}
    Guard(std::unique_lock<std::mutex> held, Connection& c) : lock_(std::move(held)), conn_(&c) {}
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }
    Connection& get() const { return *conn_; }
    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };
  // Locks for one unit of work; release by letting the guard go.
  Guard lock() { return Guard(mutex_, *conn_); }
  // The lock when it is free right now, else nullopt (checks that a caller
  // does not hold it, without waiting).
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, std::move(l), *conn_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
};
using DbHandle = std::shared_ptr<SharedConnection>;

// The PRAGMA batch run on every connection, main and pooled.
extern const char* const kPragmaBatch;
void prepare_connection(Connection& conn);

// Opens the main connection: pragmas, then migrations. The integrity check
// runs apart from this (BackgroundCheck, db/quick_check.h).
DbHandle open_database(const std::filesystem::path& path);

}  // namespace glimmerdeck::db
