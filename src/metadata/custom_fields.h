#pragma once
// Free key/value fields per photo (custom metadata) and named, reusable sets
// of fields (metadata templates). Every function expects the caller to hold
// the main connection's mutex for its whole run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::metadata {

struct CustomMetadataEntry {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string key;
  std::optional<std::string> value;
};
Json custom_metadata_entry_json(const CustomMetadataEntry& e);

struct MetadataTemplate {
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string fields_json;  // exactly as stored
  std::string created_at;
};
Json metadata_template_json(const MetadataTemplate& t);

// One row per (photo, key): a new key gets a new row, an existing one keeps
// its id and takes the value. Keys are stored as given. Throws Db (an unknown
// photo violates the foreign key).
void upsert_custom_metadata(db::Connection& conn, std::int64_t photo_id, std::string_view key,
                            std::string_view value);
// The photo's fields in binary key order; unreadable rows left out, a failing
// step ends the list. Throws Db when the query cannot be prepared.
std::vector<CustomMetadataEntry> list_custom_metadata(db::Connection& conn, std::int64_t photo_id);
// A missing id is not an error. Throws Db.
void delete_custom_metadata(db::Connection& conn, std::int64_t id);

// Stores a template with a new random UUID; `fields_json` is kept as given
// (it is checked when applied). Returns the new row id. Throws Db.
std::int64_t create_metadata_template(db::Connection& conn, std::string_view name, std::string_view fields_json);
// Every template by name; unreadable rows left out. Throws Db on prepare.
std::vector<MetadataTemplate> list_metadata_templates(db::Connection& conn);
// A missing id is not an error. Throws Db.
void delete_metadata_template(db::Connection& conn, std::int64_t id);

// Parses template fields: a JSON object whose every value is a text; of a
// repeated name the later value counts. Throws AppError Json otherwise.
std::vector<std::pair<std::string, std::string>> parse_template_fields(std::string_view fields_json);

// Parses the fields first (Json error, nothing written), then for each photo
// in order writes "title", "description" and "caption" to the photo's columns
// and every other name as custom metadata. Stops at the first failing
// statement, keeping earlier writes. Returns the number of ids given.
std::int64_t apply_metadata_fields(db::Connection& conn, const std::vector<std::int64_t>& photo_ids,
                                   std::string_view fields_json);

}  // namespace glimmerdeck::metadata
