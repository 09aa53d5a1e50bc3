#pragma once
// A migrated library database in a temporary folder for the privacy suites,
// with SQL helpers that lock the main connection only for their own statement.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {

class PrivacyDb {
 public:
  PrivacyDb() : handle_(db::open_database(dir_.path() / "library.db")) {
    run("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'Test', '/photos')");
    library_id_ = handle_->lock()->last_insert_rowid();
  }
  db::SharedConnection& db() { return *handle_; }

  template <class... Ts>
  int run(std::string_view sql, const Ts&... vs) {
    auto conn = handle_->lock();
    return conn->execute(sql, vs...);
  }
  // The text of a settings row; nullopt when the row is missing or NULL.
  std::optional<std::string> setting(std::string_view key) {
    auto conn = handle_->lock();
    auto st = conn->prepare_cached("SELECT value FROM settings WHERE key = ?1");
    st->bind(1, key);
    if (!st->step()) return std::nullopt;
    return st->opt_text(0);
  }
  std::int64_t add_photo(bool hidden = false) {
    int n = ++serial_;
    auto conn = handle_->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, hidden)"
        " VALUES (?1, ?2, ?3, 'p.jpg', 10, 0, ?4)",
        fmt::format("p-{}", n), library_id_, fmt::format("/photos/{}.jpg", n), hidden);
    return conn->last_insert_rowid();
  }
  std::int64_t add_album(const std::string& name) {
    auto conn = handle_->lock();
    conn->execute("INSERT INTO albums (uuid, name) VALUES (?1, ?2)", fmt::format("a-{}", ++serial_), name);
    return conn->last_insert_rowid();
  }
  std::int64_t photo_i64(std::int64_t id, const std::string& column) {
    auto conn = handle_->lock();
    return conn->query_i64(fmt::format("SELECT {} FROM photos WHERE id = ?1", column), id);
  }

 private:
  TempDir dir_;
  db::DbHandle handle_;
  std::int64_t library_id_ = 0;
  int serial_ = 0;
};

}  // namespace glimmerdeck::testkit
