#pragma once
// Edits of a photo's descriptive metadata in the library database: caption,
// title and description, capture time, position and place; and the views of
// the stored place and camera facts. Files on disk are never touched.
//
// The functions taking a Connection expect the caller to hold the main
// connection's mutex for the whole call; commands over many ids run statement
// by statement (no transaction) and stop at the first failing statement,
// keeping what was written before it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"
#include "metadata/exif.h"
#include "util/json.h"

namespace glimmerdeck::metadata {

struct MetadataPatch {
  std::optional<std::string> caption;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

struct PhotoLocation {
  std::int64_t photo_id = 0;
  std::optional<std::string> city;
  std::optional<std::string> region;
  std::optional<std::string> country;
  std::optional<std::string> country_code;
};
Json photo_location_json(const PhotoLocation& l);

// Writes each present field (caption, title, description, in that order).
// An unknown id changes nothing. Throws Db.
void set_metadata(db::Connection& conn, std::int64_t photo_id, const MetadataPatch& patch);

// Sets captured_at (and modified_at) of each photo. `iso_dt` must be a real
// date-time "%Y-%m-%dT%H:%M:%S", else Invalid before anything is written.
// Throws Db.
void set_capture_date(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& iso_dt);

// Moves captured_at of each photo by `minutes`. Photos that are missing or
// whose capture time is null or not in the form "%Y-%m-%dT%H:%M:%S" are
// skipped. Every new value is computed before the first write: an offset
// beyond ±kMaxShiftMinutes or a result outside years 0000-9999 is Invalid and
// nothing is written. Throws Db for a failing update.
inline constexpr std::int64_t kMaxShiftMinutes = 153'722'867'280'912;
void shift_capture_date(db::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t minutes);

// Gives each photo an exif row if it has none and stores the position as
// given. An unknown id fails with the foreign-key Db error.
void set_gps(db::Connection& conn, const std::vector<std::int64_t>& ids, double lat, double lng);

// Stores the nearest place of (lat, lng) in photo_location (one row per
// photo, replaced). An unknown id fails with the foreign-key Db error.
void geocode_and_save(db::Connection& conn, std::int64_t photo_id, double lat, double lng);

// The stored place; absent when there is none or it cannot be read. Never throws.
std::optional<PhotoLocation> get_location(db::Connection& conn, std::int64_t photo_id) noexcept;

// The stored camera facts, read field by field through the read pool; every
// field absent when the photo has no exif row. Throws Other when no pooled
// connection can be had, Db when the query cannot be prepared.
ExifInfo get_exif(db::ReadPool& pool, std::int64_t photo_id);

}  // namespace glimmerdeck::metadata
