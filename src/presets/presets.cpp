/*
 * Stores edit presets in the edit_presets table and turns them into JSON. Rows are read into
 * EditPreset values first, and the JSON functions work on those without the database. Rename and
 * delete carry the built-in guard in their SQL, so they need no prior lookup.
 */
#include "presets/presets.h"

#include "db/rows.h"
#include "editor/edit_params.h"
#include "util/text.h"

namespace glimmerdeck::presets {

Json edit_preset_json(const EditPreset& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["uuid"] = p.uuid;
  j["name"] = p.name;
  j["category"] = opt_json(p.category);
  j["params_json"] = p.params_json;
  j["is_builtin"] = p.is_builtin;
  j["created_at"] = p.created_at;
  return j;
}

Json edit_presets_json(const std::vector<EditPreset>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(edit_preset_json(p));
  return out;
}

std::vector<EditPreset> preset_list(db::Connection& conn) {
  // SQLite sorts NULL before text, which puts presets without a category first within their group.
  auto st = conn.prepare_cached(
      "SELECT id, uuid, name, category, params_json, is_builtin, created_at\n"
      "FROM edit_presets ORDER BY is_builtin DESC, category, name");
  std::vector<EditPreset> out;
  db::each_readable_row(*st, [&] {
    EditPreset p;
    p.id = st->get_i64(0);
    p.uuid = st->get_text(1);
    p.name = st->get_text(2);
    // Caught here so that a bad category costs only that field and not the whole row.
    try {
      p.category = st->get_text(3);
    } catch (const AppError&) {
      p.category.reset();  // NULL, or not text
    }
    p.params_json = st->get_text(4);
    p.is_builtin = st->get_i64(5) != 0;
    p.created_at = st->get_text(6);
    out.push_back(std::move(p));
  });
  return out;
}

std::int64_t preset_create(db::Connection& conn, std::string_view name, const std::optional<std::string>& category,
                           std::string_view params_json) {
  editor::require_storable_edit_params(params_json);
  conn.execute(
      "INSERT INTO edit_presets (uuid, name, category, params_json, is_builtin)\n"
      "VALUES (?1, ?2, ?3, ?4, 0)",
      util::uuid_v4(), name, category, params_json);
  // Reports the latest insert on this connection, so no other insert may come between the two
  // calls.
  return conn.last_insert_rowid();
}

void preset_rename(db::Connection& conn, std::int64_t id, std::string_view name) {
  // For a built-in or unknown id the WHERE clause matches no row, which is not an error.
  conn.execute("UPDATE edit_presets SET name = ?1 WHERE id = ?2 AND is_builtin = 0", name, id);
}

void preset_delete(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM edit_presets WHERE id = ?1 AND is_builtin = 0", id);
}

}  // namespace glimmerdeck::presets
