/*
 * Stores, lists and deletes named copies of edit texts in edit_snapshots, apart from the versions
 * in edits. Saving checks the text before the single INSERT, so a refused text leaves no row
 * behind.
 */
#include "versions/snapshots.h"

#include "db/rows.h"
#include "editor/edit_params.h"

namespace glimmerdeck::versions {

Json edit_snapshot_json(const EditSnapshot& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["photo_id"] = s.photo_id;
  j["name"] = s.name;
  j["params_json"] = s.params_json;
  j["created_at"] = s.created_at;
  return j;
}

Json edit_snapshots_json(const std::vector<EditSnapshot>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(edit_snapshot_json(s));
  return out;
}

std::int64_t snapshot_save(db::Connection& conn, std::int64_t photo_id, std::string_view name,
                           std::string_view params_json) {
  editor::require_storable_edit_params(params_json);
  conn.execute("INSERT INTO edit_snapshots (photo_id, name, params_json) VALUES (?1, ?2, ?3)", photo_id, name,
               params_json);
  // Must directly follow the INSERT: another insert on this connection would replace the id.
  return conn.last_insert_rowid();
}

std::vector<EditSnapshot> snapshot_list(db::Connection& conn, std::int64_t photo_id) {
  // The callback below reads these columns by position, so both must change together. The id
  // settles the order of rows with equal created_at.
  auto st = conn.prepare_cached(
      "SELECT id, photo_id, name, params_json, created_at\n"
      "FROM edit_snapshots WHERE photo_id = ?1 ORDER BY created_at DESC, id DESC");
  st->bind(1, photo_id);
  std::vector<EditSnapshot> out;
  db::each_readable_row(*st, [&] {
    EditSnapshot s;
    s.id = st->get_i64(0);
    s.photo_id = st->get_i64(1);
    s.name = st->get_text(2);
    s.params_json = st->get_text(3);
    s.created_at = st->get_text(4);
    // Added only after all five columns were read, so a row that fails halfway leaves no partial
    // entry.
    out.push_back(std::move(s));
  });
  return out;
}

void snapshot_delete(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM edit_snapshots WHERE id = ?1", id);
}

}  // namespace glimmerdeck::versions
