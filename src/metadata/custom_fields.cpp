/*
 * Stores free key/value fields per photo and named field templates in the database, and renders
 * both as JSON. A template's fields travel as plain text from creation to listing and are parsed
 * when they are applied. Applying runs parse_template_fields first, then sends each name/value
 * pair either to a column of photos or through upsert_custom_metadata, so template values and
 * hand-entered ones end up in the same rows.
 */
#include "metadata/custom_fields.h"

#include <nlohmann/json.hpp>

#include "db/rows.h"
#include "util/text.h"
#include "util/tracked_json.h"

namespace glimmerdeck::metadata {

Json custom_metadata_entry_json(const CustomMetadataEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["photo_id"] = e.photo_id;
  j["key"] = e.key;
  j["value"] = opt_json(e.value);
  return j;
}

Json metadata_template_json(const MetadataTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["uuid"] = t.uuid;
  j["name"] = t.name;
  j["fields_json"] = t.fields_json;
  j["created_at"] = t.created_at;
  return j;
}

void upsert_custom_metadata(db::Connection& conn, std::int64_t photo_id, std::string_view key,
                            std::string_view value) {
  // ON CONFLICT relies on a unique constraint over (photo_id, key). Updating in place, rather than
  // replacing the row, is what lets an id already handed out by list_custom_metadata stay valid
  // for delete_custom_metadata.
  conn.execute(
      "INSERT INTO custom_metadata (photo_id, key, value) VALUES (?1, ?2, ?3)\n"
      "         ON CONFLICT(photo_id, key) DO UPDATE SET value = excluded.value",
      photo_id, key, value);
}

std::vector<CustomMetadataEntry> list_custom_metadata(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached("SELECT id, photo_id, key, value FROM custom_metadata WHERE photo_id = ?1 ORDER BY key");
  st->bind(1, photo_id);
  std::vector<CustomMetadataEntry> out;
  db::each_readable_row(*st, [&] {
    CustomMetadataEntry e;
    e.id = st->get_i64(0);
    e.photo_id = st->get_i64(1);
    e.key = st->get_text(2);
    // Catching here costs the entry its value alone: id and key are still listed, so the entry can
    // still be deleted by id.
    try {
      e.value = st->opt_text(3);
    } catch (const AppError&) {
      e.value.reset();  // a value that is not text reads as null
    }
    out.push_back(std::move(e));
  });
  return out;
}

void delete_custom_metadata(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM custom_metadata WHERE id = ?1", id);
}

std::int64_t create_metadata_template(db::Connection& conn, std::string_view name, std::string_view fields_json) {
  conn.execute("INSERT INTO metadata_templates (uuid, name, fields_json) VALUES (?1, ?2, ?3)", util::uuid_v4(), name,
               fields_json);
  // The rowid belongs to the connection's latest insert, so no other insert may run on this
  // connection between the two statements.
  return conn.last_insert_rowid();
}

std::vector<MetadataTemplate> list_metadata_templates(db::Connection& conn) {
  auto st = conn.prepare_cached("SELECT id, uuid, name, fields_json, created_at FROM metadata_templates ORDER BY name");
  std::vector<MetadataTemplate> out;
  db::each_readable_row(*st, [&] {
    out.push_back(
        MetadataTemplate{st->get_i64(0), st->get_text(1), st->get_text(2), st->get_text(3), st->get_text(4)});
  });
  return out;
}

void delete_metadata_template(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM metadata_templates WHERE id = ?1", id);
}

std::vector<std::pair<std::string, std::string>> parse_template_fields(std::string_view fields_json) {
  util::ParsedJson parsed;
  try {
    // Fields are one flat object; a shallow depth limit keeps hostile
    // nesting from costing anything.
    parsed = util::parse_json_tracking(fields_json, 8);
  } catch (const util::JsonSyntaxError& e) {
    throw AppError::json(e.what());
  }
  const auto& v = parsed.value;
  // An empty object passes and yields no fields; a top-level array, string or null is refused
  // here.
  if (!v.is_object())
    throw AppError::json(std::string("invalid type: ") + v.type_name() + ", expected an object of strings");
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(v.size());
  // One value of the wrong type rejects the whole set: {"title":"A","rating":5} throws at rating
  // and returns nothing, not even title.
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string())
      throw AppError::json("invalid type: " + std::string(value.type_name()) + " for field `" + name +
                           "`, expected a string");
    fields.emplace_back(name, value.get<std::string>());
  }
  return fields;
}

std::int64_t apply_metadata_fields(db::Connection& conn, const std::vector<std::int64_t>& photo_ids,
                                   std::string_view fields_json) {
  const auto fields = parse_template_fields(fields_json);
  for (std::int64_t id : photo_ids) {
    for (const auto& [name, value] : fields) {
      // Names match exactly, so "Title" becomes custom metadata while "title" fills the column.
      // For a missing photo these updates match no row and pass silently, whereas the upsert fails
      // on the foreign key.
      if (name == "title") conn.execute("UPDATE photos SET title = ?1 WHERE id = ?2", value, id);
      else if (name == "description") conn.execute("UPDATE photos SET description = ?1 WHERE id = ?2", value, id);
      else if (name == "caption") conn.execute("UPDATE photos SET caption = ?1 WHERE id = ?2", value, id);
      else upsert_custom_metadata(conn, id, name, value);
    }
  }
  // Counts ids, not changed rows: {7, 7} gives 2, even when the template has no fields.
  return static_cast<std::int64_t>(photo_ids.size());
}

}  // namespace glimmerdeck::metadata
