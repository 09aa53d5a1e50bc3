#include "albums/albums.h"

#include <limits>

#include <sqlite3.h>

#include "albums/smart_rules.h"
#include "db/batch.h"
#include "util/text.h"

namespace glimmerdeck::albums {

namespace {

constexpr const char* kListSql =
    "SELECT a.id, a.uuid, a.name, a.type, a.rule_json, a.cover_photo_id, a.parent_id, a.sort_order, a.created_at,"
    " (SELECT COUNT(*) FROM album_photos ap WHERE ap.album_id = a.id), a.geo_lat, a.geo_lng, a.geo_label,"
    " a.sort_mode FROM albums a ORDER BY a.sort_order ASC, a.name ASC";

// Optional columns: a NULL or a value of another type gives none.
std::optional<std::string> text_or_none(const db::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.get_text(col);
}
std::optional<std::int64_t> int_or_none(const db::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return st.get_i64(col);
}
std::optional<double> real_or_none(const db::Statement& st, int col) {
  int t = st.column_type(col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::nullopt;
  return st.get_f64(col);
}

Album read_album(const db::Statement& st) {
  Album a;
  a.id = st.get_i64(0);
  a.uuid = st.get_text(1);
  a.name = st.get_text(2);
  a.type = st.get_text(3);
  a.rule_json = text_or_none(st, 4);
  a.cover_photo_id = int_or_none(st, 5);
  a.parent_id = int_or_none(st, 6);
  if (auto order = int_or_none(st, 7);
      order && *order >= std::numeric_limits<std::int32_t>::min() && *order <= std::numeric_limits<std::int32_t>::max())
    a.sort_order = static_cast<std::int32_t>(*order);
  a.created_at = st.get_text(8);
  a.photo_count = int_or_none(st, 9).value_or(0);
  a.geo_lat = real_or_none(st, 10);
  a.geo_lng = real_or_none(st, 11);
  a.geo_label = text_or_none(st, 12);
  a.sort_mode = st.get_text(13);
  return a;
}

}  // namespace

std::vector<Album> list_albums(db::Connection& conn) {
  auto st = conn.prepare_cached(kListSql);
  std::vector<Album> out;
  while (st->step()) out.push_back(read_album(*st));
  return out;
}

std::int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& kind,
                          const std::optional<std::string>& rule_json, std::optional<std::int64_t> parent_id) {
  if (rule_json) require_smart_rule(*rule_json);
  conn.execute("INSERT INTO albums (uuid, name, type, rule_json, parent_id) VALUES (?1, ?2, ?3, ?4, ?5)",
               util::uuid_v4(), name, kind.value_or("manual"), rule_json, parent_id);
  return conn.last_insert_rowid();
}

void rename_album(db::Connection& conn, std::int64_t id, const std::string& name) {
  conn.execute("UPDATE albums SET name = ?1 WHERE id = ?2", name, id);
}

void delete_album(db::Connection& conn, std::int64_t id) { conn.execute("DELETE FROM albums WHERE id = ?1", id); }

void set_album_cover(db::Connection& conn, std::int64_t album_id, std::optional<std::int64_t> photo_id) {
  conn.execute("UPDATE albums SET cover_photo_id = ?1 WHERE id = ?2", photo_id, album_id);
}

void set_album_sort(db::Connection& conn, std::int64_t album_id, const std::string& mode) {
  conn.execute("UPDATE albums SET sort_mode = ?1 WHERE id = ?2", mode, album_id);
}

void set_album_location(db::Connection& conn, std::int64_t id, std::optional<double> geo_lat,
                        std::optional<double> geo_lng, const std::optional<std::string>& geo_label) {
  conn.execute("UPDATE albums SET geo_lat = ?1, geo_lng = ?2, geo_label = ?3 WHERE id = ?4", geo_lat, geo_lng,
               geo_label, id);
}

void add_to_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  db::exec_each_in_transaction(conn, "INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?1, ?2)", photo_ids,
                          [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(album_id, photo); });
}

void remove_from_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  db::exec_each_in_transaction(conn, "DELETE FROM album_photos WHERE album_id = ?1 AND photo_id = ?2", photo_ids,
                          [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(album_id, photo); });
}

void reorder_album_photos(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  db::exec_each_in_transaction(conn, "UPDATE album_photos SET position = ?1 WHERE album_id = ?2 AND photo_id = ?3",
                          photo_ids, [&](db::Statement& st, std::size_t index, std::int64_t photo) {
                            st.bind_all(static_cast<std::int64_t>(index), album_id, photo);
                          });
}

Json album_json(const Album& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["uuid"] = a.uuid;
  j["name"] = a.name;
  j["type"] = a.type;
  j["rule_json"] = opt_json(a.rule_json);
  j["cover_photo_id"] = opt_json(a.cover_photo_id);
  j["parent_id"] = opt_json(a.parent_id);
  j["sort_order"] = a.sort_order;
  j["created_at"] = a.created_at;
  j["photo_count"] = a.photo_count;
  j["geo_lat"] = opt_json(a.geo_lat);
  j["geo_lng"] = opt_json(a.geo_lng);
  j["geo_label"] = opt_json(a.geo_label);
  j["sort_mode"] = a.sort_mode;
  return j;
}

Json albums_json(const std::vector<Album>& albums) {
  Json arr = Json::array();
  for (const auto& a : albums) arr.push_back(album_json(a));
  return arr;
}

}  // namespace glimmerdeck::albums
