#include "queries/search.h"

#include "db/rows.h"
#include "queries/file_lock.h"

#include <algorithm>

#include <sqlite3.h>

namespace glimmerdeck::queries {


std::vector<Photo> search_fts(db::Connection& conn, const std::string& query, std::optional<std::int64_t> limit) {
  // The matches are ranked on their ids alone and only the rows of the
  // answer are read whole: ranking whole rows, each with its file's lock,
  // costs as much as the ranking itself for a word most photos hold. The
  // ranking hands matches of equal rank over in id order, so the outer
  // ORDER BY keeps the order the ranking gave.
  auto st = conn.prepare_cached(
      "SELECT " + photo_select_sql("p") + " FROM ("
      "SELECT f.rowid AS id, f.rank AS r FROM photos_fts f JOIN photos v ON v.id = f.rowid "
      "WHERE photos_fts MATCH ?1 AND v.deleted_at IS NULL AND v.hidden = 0 ORDER BY f.rank LIMIT ?2"
      ") m JOIN photos p ON p.id = m.id ORDER BY m.r, m.id");
  // The match text is bound, never spliced: it can only change what
  // matches, not the statement.
  st->bind(1, query + "*");
  st->bind(2, limit.value_or(kDefaultSearchLimit));
  std::vector<Photo> out;
  PhotoColumns cols(*st);
  db::each_readable_row(*st, [&] {
    out.push_back(map_photo_row(*st, cols));
  });
  return out;
}

Json geo_point_json(const GeoPoint& g) {
  Json j = Json::object();
  j["photo_id"] = g.photo_id;
  j["lat"] = g.lat;
  j["lng"] = g.lng;
  return j;
}

Json geo_points_json(const std::vector<GeoPoint>& points) {
  return json_array(points, geo_point_json);
}

std::int64_t geo_points_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultGeoLimit;
  if (*limit < 2) return 1;
  return std::min(*limit, kMaxGeoLimit);
}

std::vector<GeoPoint> list_geo_points(db::Connection& conn, std::optional<std::int64_t> limit) {
  auto st = conn.prepare_cached(
      "SELECT p.id, e.gps_lat, e.gps_lng FROM photos p "
      "JOIN exif e ON e.photo_id = p.id "
      "WHERE e.gps_lat IS NOT NULL AND e.gps_lng IS NOT NULL "
      "AND p.deleted_at IS NULL AND p.hidden = 0 "
      "LIMIT ?1");
  st->bind(1, geo_points_limit(limit));
  std::vector<GeoPoint> out;
  db::each_row(*st, [&] {
    auto number = [&](int c) {
      int t = st->column_type(c);
      return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
    };
    if (st->column_type(0) != SQLITE_INTEGER || !number(1) || !number(2)) return;
    out.push_back(GeoPoint{st->get_i64(0), st->get_f64(1), st->get_f64(2)});
  });
  return out;
}

std::vector<GeoPoint> list_geo_points(db::ReadPool& pool, std::optional<std::int64_t> limit) {
  auto c = pool.get();
  return list_geo_points(*c, limit);
}

}  // namespace glimmerdeck::queries
