/*
 * Reads and edits tags and their links to photos. Both list queries select the same four columns
 * in the same order, because read_tags takes them by position; change the three together.
 * Assigning and unassigning run one statement per photo inside one transaction.
 */
#include "queries/tags.h"

#include <sqlite3.h>

#include "db/batch.h"
#include "db/rows.h"

namespace glimmerdeck::queries {

namespace {

// Columns: id, name, color, parent_tag_id. A row whose id or name cannot be
// read is left out; a failing step ends the list.
std::vector<Tag> read_tags(db::Statement& st) {
  std::vector<Tag> out;
  db::each_row(st, [&] {
    // This return leaves the lambda only, so the row is skipped and the list goes on.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) return;
    Tag t;
    t.id = st.get_i64(0);
    t.name = st.get_text(1);
    // A color or parent of another type, NULL included, stays empty and the tag is kept.
    if (st.column_type(2) == SQLITE_TEXT) t.color = st.get_text(2);
    if (st.column_type(3) == SQLITE_INTEGER) t.parent_tag_id = st.get_i64(3);
    out.push_back(std::move(t));
  });
  return out;
}


}  // namespace

Json tag_json(const Tag& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["color"] = opt_json(t.color);
  j["parent_tag_id"] = opt_json(t.parent_tag_id);
  return j;
}

Json tags_json(const std::vector<Tag>& tags) {
  return json_array(tags, tag_json);
}

std::vector<Tag> list_tags(db::Connection& conn) {
  auto st = conn.prepare_cached("SELECT id, name, color, parent_tag_id FROM tags ORDER BY name");
  return read_tags(*st);
}

std::int64_t create_tag(db::Connection& conn, const std::string& name, const std::optional<std::string>& color) {
  conn.execute("INSERT OR IGNORE INTO tags (name, color) VALUES (?1, ?2)", name, color);
  // Looked up by name because an ignored insert leaves SQLite's last insert rowid unchanged.
  return conn.query_i64("SELECT id FROM tags WHERE name = ?1", name);
}

std::vector<Tag> photo_tags(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached(
      "SELECT t.id, t.name, t.color, t.parent_tag_id FROM tags t\n"
      "JOIN photo_tags pt ON pt.tag_id = t.id\n"
      "WHERE pt.photo_id = ?1 ORDER BY t.name");
  st->bind(1, photo_id);
  return read_tags(*st);
}

void assign_tag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t tag_id) {
  // OR IGNORE passes over a pair that breaks a uniqueness rule, so it does not roll the list back.
  // It does not cover foreign key failures.
  db::exec_each_in_transaction(conn, "INSERT OR IGNORE INTO photo_tags (photo_id, tag_id) VALUES (?1, ?2)", photo_ids,
                               [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(photo, tag_id); });
}

void unassign_tag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t tag_id) {
  // Deleting a pair that is not there changes no row and is no error.
  db::exec_each_in_transaction(conn, "DELETE FROM photo_tags WHERE photo_id = ?1 AND tag_id = ?2", photo_ids,
                               [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(photo, tag_id); });
}

void set_tag_parent(db::Connection& conn, std::int64_t tag_id, std::optional<std::int64_t> parent_tag_id) {
  // An unknown tag_id likewise updates nothing and raises no error.
  conn.execute("UPDATE tags SET parent_tag_id = ?1 WHERE id = ?2", parent_tag_id, tag_id);
}

}  // namespace glimmerdeck::queries
