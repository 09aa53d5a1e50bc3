#pragma once
// Full-text search over the photos index, and the map points of photos with
// GPS positions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"
#include "queries/photo.h"
#include "util/json.h"

namespace glimmerdeck::queries {

inline constexpr std::int64_t kDefaultSearchLimit = 200;
inline constexpr std::int64_t kDefaultGeoLimit = 50000;
inline constexpr std::int64_t kMaxGeoLimit = 200000;

// A prefix search on the last term of `query`, read by the full-text query
// syntax; best match first. A query the syntax rejects answers the rows
// read so far (none), never an error. A negative limit means no limit.
std::vector<Photo> search_fts(db::Connection& conn, const std::string& query, std::optional<std::int64_t> limit);

struct GeoPoint {
  std::int64_t photo_id = 0;
  double lat = 0;
  double lng = 0;
};

Json geo_point_json(const GeoPoint& g);
Json geo_points_json(const std::vector<GeoPoint>& points);

// The limit actually used: below 2 → 1, capped at 200000, default 50000.
std::int64_t geo_points_limit(std::optional<std::int64_t> limit);
std::vector<GeoPoint> list_geo_points(db::Connection& conn, std::optional<std::int64_t> limit);
std::vector<GeoPoint> list_geo_points(db::ReadPool& pool, std::optional<std::int64_t> limit);

}  // namespace glimmerdeck::queries
