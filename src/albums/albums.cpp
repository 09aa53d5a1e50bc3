/*
 * Stores and lists albums through short SQL statements on the caller's connection. One field table
 * serves both reading a row and writing its JSON, so the two forms stay in step. Changes to a list
 * of photos run as one prepared statement repeated inside a transaction. Most checks are left to
 * the database schema; a smart rule's text is the exception and is parsed before it is stored.
 */
#include "albums/albums.h"

#include <tuple>

#include "albums/smart_rules.h"
#include "db/batch.h"
#include "db/record_reader.h"
#include "util/record_fields.h"
#include "util/text.h"

namespace glimmerdeck::albums {

namespace {

// A column added here needs an entry at the same place in kAlbumFields, which follows this order.
// The count covers membership rows alone: it looks neither at the photos' trash or hidden state
// nor at what a smart rule selects.
constexpr const char* kListSql =
    "SELECT a.id, a.uuid, a.name, a.type, a.rule_json, a.cover_photo_id, a.parent_id, a.sort_order, a.created_at,"
    " (SELECT COUNT(*) FROM album_photos ap WHERE ap.album_id = a.id), a.geo_lat, a.geo_lng, a.geo_label,"
    " a.sort_mode FROM albums a ORDER BY a.sort_order ASC, a.name ASC";

using util::Field;

// An album as listed and answered: the columns of kListSql, in order.
constexpr std::tuple kAlbumFields{
    Field<&Album::id, db::required_i64>{"id"},
    Field<&Album::uuid, db::required_text>{"uuid"},
    Field<&Album::name, db::required_text>{"name"},
    Field<&Album::type, db::required_text>{"type"},
    Field<&Album::rule_json, db::loose_text>{"rule_json"},
    Field<&Album::cover_photo_id, db::loose_i64>{"cover_photo_id"},
    Field<&Album::parent_id, db::loose_i64>{"parent_id"},
    Field<&Album::sort_order, db::i32_or_zero>{"sort_order"},
    Field<&Album::created_at, db::required_text>{"created_at"},
    Field<&Album::photo_count, db::i64_or_zero>{"photo_count"},
    Field<&Album::geo_lat, db::loose_f64>{"geo_lat"},
    Field<&Album::geo_lng, db::loose_f64>{"geo_lng"},
    Field<&Album::geo_label, db::loose_text>{"geo_label"},
    Field<&Album::sort_mode, db::required_text>{"sort_mode"},
};

}  // namespace

std::vector<Album> list_albums(db::Connection& conn) {
  auto st = conn.prepare_cached(kListSql);
  std::vector<Album> out;
  while (st->step()) out.push_back(db::read_record<Album>(*st, kAlbumFields));
  return out;
}

std::int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& kind,
                          const std::optional<std::string>& rule_json, std::optional<std::int64_t> parent_id) {
  // The check depends on the text being present, not on the kind. An album of kind "smart" without
  // a rule is therefore accepted, and evaluate_smart_album answers it with an empty list.
  if (rule_json) require_smart_rule(*rule_json);
  conn.execute("INSERT INTO albums (uuid, name, type, rule_json, parent_id) VALUES (?1, ?2, ?3, ?4, ?5)",
               util::uuid_v4(), name, kind.value_or("manual"), rule_json, parent_id);
  // SQLite keeps this id per connection, so it belongs to the insert above as long as the caller
  // holds the lock.
  return conn.last_insert_rowid();
}

void rename_album(db::Connection& conn, std::int64_t id, const std::string& name) {
  conn.execute("UPDATE albums SET name = ?1 WHERE id = ?2", name, id);
}

// SQLite carries out the cascades only on a connection that has foreign keys switched on.
void delete_album(db::Connection& conn, std::int64_t id) { conn.execute("DELETE FROM albums WHERE id = ?1", id); }

// An empty photo_id stores NULL and so removes the chosen cover.
void set_album_cover(db::Connection& conn, std::int64_t album_id, std::optional<std::int64_t> photo_id) {
  conn.execute("UPDATE albums SET cover_photo_id = ?1 WHERE id = ?2", photo_id, album_id);
}

// The mode is stored as given; no list of known modes is consulted here.
void set_album_sort(db::Connection& conn, std::int64_t album_id, const std::string& mode) {
  conn.execute("UPDATE albums SET sort_mode = ?1 WHERE id = ?2", mode, album_id);
}

// To change the label alone, a caller has to pass the present coordinates again.
void set_album_location(db::Connection& conn, std::int64_t id, std::optional<double> geo_lat,
                        std::optional<double> geo_lng, const std::optional<std::string>& geo_label) {
  conn.execute("UPDATE albums SET geo_lat = ?1, geo_lng = ?2, geo_label = ?3 WHERE id = ?4", geo_lat, geo_lng,
               geo_label, id);
}

void add_to_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  // OR IGNORE skips a pair that breaks a uniqueness rule, but it does not cover foreign keys; that
  // is why a missing photo still raises an error.
  db::exec_each_in_transaction(conn, "INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?1, ?2)", photo_ids,
                          [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(album_id, photo); });
}

void remove_from_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  // A photo that is not in the album matches no row and does not disturb the rest of the list.
  db::exec_each_in_transaction(conn, "DELETE FROM album_photos WHERE album_id = ?1 AND photo_id = ?2", photo_ids,
                          [&](db::Statement& st, std::size_t, std::int64_t photo) { st.bind_all(album_id, photo); });
}

// Members left out of the list keep their old position, which may equal a newly given one, so a
// full reorder needs the full list. With the list 7, 3, 7 the photo 7 first gets 0, then 3 gets 1
// and 7 ends at 2, behind 3.
void reorder_album_photos(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids) {
  db::exec_each_in_transaction(conn, "UPDATE album_photos SET position = ?1 WHERE album_id = ?2 AND photo_id = ?3",
                          photo_ids, [&](db::Statement& st, std::size_t index, std::int64_t photo) {
                            st.bind_all(static_cast<std::int64_t>(index), album_id, photo);
                          });
}

Json album_json(const Album& a) { return util::record_json(a, kAlbumFields); }

Json albums_json(const std::vector<Album>& albums) {
  Json arr = Json::array();
  for (const auto& a : albums) arr.push_back(album_json(a));
  return arr;
}

}  // namespace glimmerdeck::albums
