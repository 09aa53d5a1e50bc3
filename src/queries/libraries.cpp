/*
 * Reads, adds and checks rows of the libraries table and turns them into JSON. Listing tests
 * column types before reading values, and creation vets the root folder before it inserts.
 */
#include "queries/libraries.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "file_safety/own_folders.h"
#include "core/error.h"
#include "db/rows.h"
#include "util/text.h"

namespace glimmerdeck::queries {

Json library_json(const Library& l) {
  Json j = Json::object();
  j["id"] = l.id;
  j["uuid"] = l.uuid;
  j["name"] = l.name;
  j["root_path"] = l.root_path;
  j["is_default"] = l.is_default;
  j["created_at"] = l.created_at;
  return j;
}

Json libraries_json(const std::vector<Library>& libs) {
  return json_array(libs, library_json);
}

std::vector<Library> list_libraries(db::Connection& conn) {
  // The column order here fixes the indexes used below, both in the type checks and in the reads.
  auto st = conn.prepare_cached("SELECT id, uuid, name, root_path, is_default, created_at FROM libraries ORDER BY id");
  std::vector<Library> out;
  db::each_row(*st, [&] {
    // A NULL or wrongly typed column skips just this row, so one damaged library does not fail the
    // whole list.
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(4) != SQLITE_INTEGER) return;
    bool texts_ok = true;
    for (int c : {1, 2, 3, 5}) texts_ok = texts_ok && st->column_type(c) == SQLITE_TEXT;
    if (!texts_ok) return;
    Library l;
    l.id = st->get_i64(0);
    l.uuid = st->get_text(1);
    l.name = st->get_text(2);
    l.root_path = st->get_text(3);
    l.is_default = st->get_i64(4) != 0;
    l.created_at = st->get_text(5);
    out.push_back(std::move(l));
  });
  return out;
}

std::int64_t create_library(db::Connection& conn, const std::string& name, const std::string& root_path) {
  // This must come before the INSERT, so that a refused root leaves no row behind.
  file_safety::refuse_library_root(conn.path(), root_path);
  conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES (?1, ?2, ?3)", util::uuid_v4(), name, root_path);
  // The id belongs to this connection's latest insert, so no other insert may run on it in
  // between.
  return conn.last_insert_rowid();
}

void require_library(db::Connection& conn, std::int64_t library_id) {
  // COUNT yields a row even without a match, so an unknown id reads as 0.
  if (conn.query_i64("SELECT COUNT(*) FROM libraries WHERE id = ?1", library_id) == 0)
    throw AppError::not_found(fmt::format("library {} not found", library_id));
}

}  // namespace glimmerdeck::queries
