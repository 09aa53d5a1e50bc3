#pragma once
// Albums: manual albums with their memberships, smart albums (whose rule is
// evaluated in smart_rules.h), covers, sort modes and places. Every function
// runs on the caller's connection, which the caller holds locked; database
// failures throw AppError Db with SQLite's message (foreign-key refusals
// included: "FOREIGN KEY constraint failed").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::albums {

struct Album {
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string type;
  std::optional<std::string> rule_json;
  std::optional<std::int64_t> cover_photo_id;
  std::optional<std::int64_t> parent_id;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::int64_t photo_count = 0;
  std::optional<double> geo_lat;
  std::optional<double> geo_lng;
  std::optional<std::string> geo_label;
  std::string sort_mode;

  bool operator==(const Album&) const = default;
};

// Every album, children included, by sort_order and then name (byte-wise).
// Throws when the statement fails or a row's id, uuid, name, type,
// created_at or sort_mode does not read; the other columns fall back to
// null (sort_order and photo_count to 0).
std::vector<Album> list_albums(db::Connection& conn);

// Inserts an album (type `kind`, else "manual") with a fresh UUID; returns
// its id. A rule text that does not read as a smart rule is refused before
// anything is stored (require_smart_rule: AppError Invalid); beyond that
// nothing is validated but by the schema, and a parent that names no album
// is refused by the database.
std::int64_t create_album(db::Connection& conn, const std::string& name, const std::optional<std::string>& kind,
                          const std::optional<std::string>& rule_json, std::optional<std::int64_t> parent_id);

// Single statements: an id that names no album changes nothing and succeeds.
void rename_album(db::Connection& conn, std::int64_t id, const std::string& name);
// Deletes the album; memberships, password rows and child albums cascade.
void delete_album(db::Connection& conn, std::int64_t id);
// A cover photo that names no photo is refused by the database.
void set_album_cover(db::Connection& conn, std::int64_t album_id, std::optional<std::int64_t> photo_id);
void set_album_sort(db::Connection& conn, std::int64_t album_id, const std::string& mode);
// Writes all three place columns; a missing value clears its column.
void set_album_location(db::Connection& conn, std::int64_t id, std::optional<double> geo_lat,
                        std::optional<double> geo_lng, const std::optional<std::string>& geo_label);

// One transaction each; at the first failure nothing of the list is kept.
// add: existing pairs keep their position and added_at; a missing album or
// photo fails the whole list.
void add_to_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids);
void remove_from_album(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids);
// Writes position = index in the list for members (the last occurrence of a
// repeated id wins); ids that are not members are ignored.
void reorder_album_photos(db::Connection& conn, std::int64_t album_id, const std::vector<std::int64_t>& photo_ids);

Json album_json(const Album& a);
Json albums_json(const std::vector<Album>& albums);

}  // namespace glimmerdeck::albums
