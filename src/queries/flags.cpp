/*
 * Writes photo marks straight to their columns, one UPDATE per photo. Ratings and flags are first
 * brought into range, then share one loop over the ids; the other setters take a single photo.
 */
#include "queries/flags.h"

#include <algorithm>

namespace glimmerdeck::queries {

// Out-of-range stars move to the nearest end: 7 becomes 5 and -2 becomes 0.
std::int32_t clamp_rating(std::int32_t rating) { return std::clamp<std::int32_t>(rating, 0, 5); }

std::int32_t flag_sign(std::int32_t flag) { return flag < 0 ? -1 : (flag > 0 ? 1 : 0); }

void set_favorite(db::Connection& conn, std::int64_t photo_id, bool value) {
  conn.execute("UPDATE photos SET favorite = ?1 WHERE id = ?2", std::int64_t{value ? 1 : 0}, photo_id);
}

// Stored as exactly 0 or 1, because the photo filter compares with = 0 and = 1.
void set_hidden(db::Connection& conn, std::int64_t photo_id, bool value) {
  conn.execute("UPDATE photos SET hidden = ?1 WHERE id = ?2", std::int64_t{value ? 1 : 0}, photo_id);
}

void set_color_label(db::Connection& conn, std::int64_t photo_id, std::optional<std::int32_t> value) {
  std::optional<std::int64_t> v;
  if (value) v = *value;
  conn.execute("UPDATE photos SET color_label = ?1 WHERE id = ?2", v, photo_id);
}

namespace {
void update_each(db::Connection& conn, const char* sql, const std::vector<std::int64_t>& photo_ids,
                 std::int64_t value) {
  // No transaction is opened here, so a caller that needs all or nothing must hold one. An empty
  // list runs no statement.
  for (auto id : photo_ids) conn.execute(sql, value, id);
}
}  // namespace

void set_rating(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int32_t rating) {
  update_each(conn, "UPDATE photos SET rating = ?1 WHERE id = ?2", photo_ids, clamp_rating(rating));
}

void set_flag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int32_t flag) {
  update_each(conn, "UPDATE photos SET flag = ?1 WHERE id = ?2", photo_ids, flag_sign(flag));
}

}  // namespace glimmerdeck::queries
