/*
 * Turns a PhotoFilter into one SELECT whose conditions are joined by AND, with ids, dates and
 * search text kept out of the SQL as numbered values. Callers append ordering and limits, pushing
 * more values so the numbering carries on, then bind.
 */
#include "queries/filter.h"

#include <fmt/format.h>

#include "util/text.h"
#include "queries/file_lock.h"

namespace glimmerdeck::queries {

void SqlQuery::bind(db::Statement& st) const {
  int i = 1;
  for (const auto& v : values) {
    if (const auto* n = std::get_if<std::int64_t>(&v))
      st.bind(i, *n);
    else
      st.bind(i, std::string_view(std::get<std::string>(v)));
    ++i;
  }
}

SqlQuery build_photo_filter_sql(const PhotoFilter& f, bool count_form) {
  SqlQuery q;
  // The 1=1 lets each condition start with AND. listing.cpp searches for "FROM photos p WHERE"
  // literally, so respelling it here silently drops the index hints.
  q.sql = count_form ? "SELECT COUNT(*) FROM photos p WHERE 1=1" : "SELECT " + photo_select_sql("p") + " FROM photos p WHERE 1=1";
  // Unset counts as false for deleted and hidden; the flags further down add no condition when
  // unset.
  q.sql += f.deleted.value_or(false) ? " AND p.deleted_at IS NOT NULL" : " AND p.deleted_at IS NULL";
  q.sql += f.hidden.value_or(false) ? " AND p.hidden = 1" : " AND p.hidden = 0";
  if (f.library_id) q.sql += fmt::format(" AND p.library_id = ?{}", q.push(*f.library_id));
  if (f.favorite) q.sql += *f.favorite ? " AND p.favorite = 1" : " AND p.favorite = 0";
  if (f.is_video) q.sql += *f.is_video ? " AND p.is_video = 1" : " AND p.is_video = 0";
  if (f.is_raw) q.sql += *f.is_raw ? " AND p.is_raw = 1" : " AND p.is_raw = 0";
  if (f.album_id)
    q.sql += fmt::format(" AND p.id IN (SELECT photo_id FROM album_photos WHERE album_id = ?{})", q.push(*f.album_id));
  if (f.tag_id)
    q.sql += fmt::format(" AND p.id IN (SELECT photo_id FROM photo_tags WHERE tag_id = ?{})", q.push(*f.tag_id));
  if (f.captured_from) q.sql += fmt::format(" AND p.captured_at >= ?{}", q.push(*f.captured_from));
  if (f.captured_to) q.sql += fmt::format(" AND p.captured_at <= ?{}", q.push(*f.captured_to));
  // Trimming only tests for blankness: " cat" is still matched as "% cat%".
  if (f.search && !util::trim(*f.search).empty())
    q.sql += fmt::format(" AND p.filename LIKE ?{}", q.push("%" + *f.search + "%"));
  return q;
}

std::string_view sort_order_sql(const std::optional<std::string>& sort) {
  if (sort) {
    if (*sort == "captured_asc") return " ORDER BY p.captured_at ASC";
    if (*sort == "imported_desc") return " ORDER BY p.imported_at DESC";
    if (*sort == "name_asc") return " ORDER BY p.filename ASC";
  }
  // listing.cpp compares this text to recognise the default order before adding its timeline index
  // hint.
  return " ORDER BY p.captured_at DESC NULLS LAST";
}

}  // namespace glimmerdeck::queries
