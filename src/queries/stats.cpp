/*
 * Fills a record with one aggregate query per figure and turns it into a JSON object. The queries
 * run separately, so a failure zeroes its own figure alone.
 */
#include "queries/stats.h"

namespace glimmerdeck::queries {

namespace {
// Only AppError becomes 0; another exception, such as std::bad_alloc, still leaves get_stats.
std::int64_t count_or_zero(db::Connection& conn, const char* sql) {
  try {
    return conn.query_i64(sql);
  } catch (const AppError&) {
    return 0;
  }
}
}  // namespace

LibraryStats get_stats(db::Connection& conn) {
  LibraryStats s;
  s.total = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL");
  s.photos = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND is_video = 0");
  s.videos = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND is_video = 1");
  // A hidden favorite is left out here but still counts in total and in hidden.
  s.favorites =
      count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND favorite = 1 AND hidden = 0");
  s.hidden = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND hidden = 1");
  s.trash = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE deleted_at IS NOT NULL");
  // SUM over no rows is NULL, which COALESCE turns into 0.
  s.bytes = count_or_zero(conn, "SELECT COALESCE(SUM(size_bytes), 0) FROM photos WHERE deleted_at IS NULL");
  return s;
}

Json stats_json(const LibraryStats& s) {
  Json j = Json::object();
  j["total"] = s.total;
  j["photos"] = s.photos;
  j["videos"] = s.videos;
  j["favorites"] = s.favorites;
  j["hidden"] = s.hidden;
  j["trash"] = s.trash;
  j["bytes"] = s.bytes;
  return j;
}

}  // namespace glimmerdeck::queries
