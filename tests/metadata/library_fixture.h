/*
 * Opens a database in a temporary folder and puts one library row in it before each test. The
 * helpers add photos and read single values back, each locking the connection for the length of
 * its own call. Photos refer to the library made in SetUp, so add_photo relies on SetUp having
 * run.
 */
#pragma once
// A migrated library in a temporary folder, for the metadata suites.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/connection.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace glimmerdeck::testkit {

struct LibraryFixture : ::testing::Test {
  // Declared before handle, whose initialiser needs the path; this order also closes the handle
  // before the folder object goes.
  TempDir dir;
  db::DbHandle handle = db::open_database(dir.path() / "lib.db");
  std::int64_t library = 0;
  int serial = 0;

  void SetUp() override {
    auto conn = handle->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'L', '/p')");
    // Read under the same lock as the insert, so no other insert on this connection can come
    // between.
    library = conn->last_insert_rowid();
  }
  // The serial number keeps paths distinct when file names repeat: the first photo gets "/p/1/"
  // and its name. The file itself is never created.
  std::int64_t add_photo(const std::string& filename, std::optional<std::string> captured_at = std::nullopt) {
    auto conn = handle->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, captured_at) "
        "VALUES (?1, ?2, ?3, ?4, 1, 0, ?5)",
        util::uuid_v4(), library, "/p/" + std::to_string(++serial) + "/" + filename, filename, captured_at);
    return conn->last_insert_rowid();
  }
  std::optional<std::string> text(const std::string& sql, std::int64_t id) {
    auto conn = handle->lock();
    return conn->query_opt_text(sql, id);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = handle->lock();
    return conn->query_i64(sql);
  }
};

// Runs `f` and expects an AppError of `kind`; returns its printed text.
template <class F>
std::string expect_app_error(F&& f, AppError::Kind kind) {
  // A wrong kind fails the test but still returns the text. With no error the result is empty, and
  // an exception of another type passes through to the caller.
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), kind) << e.printed();
    return e.printed();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace glimmerdeck::testkit
