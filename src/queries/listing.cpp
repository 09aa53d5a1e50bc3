#include "queries/listing.h"

#include "db/rows.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "util/text.h"
#include "queries/file_lock.h"

namespace glimmerdeck::queries {

namespace {

constexpr std::string_view kPageOrder = " ORDER BY p.captured_at DESC NULLS LAST, p.id DESC";

// Statements in timeline order read a partial timeline index. Without
// table statistics SQLite prefers the equality on `hidden` and then sorts
// every visible row, so each page would cost a full sort; the hint keeps it
// on the ordered index whenever the filter stays inside that index's rows:
// the library's own timeline (library_id, captured_at DESC) for a library,
// else (captured_at DESC, id DESC). Album and tag conditions are left to
// the planner, which reads their member ids and sorts only those.
void prefer_timeline_index(SqlQuery& q, const PhotoFilter& filter) {
  if (filter.deleted.value_or(false) || filter.hidden.value_or(false)) return;
  if (filter.album_id || filter.tag_id) return;
  std::string_view index = filter.library_id ? "idx_photos_library_captured" : "idx_photos_captured_id";
  constexpr std::string_view kFrom = "FROM photos p WHERE";
  if (auto pos = q.sql.find(kFrom); pos != std::string::npos)
    q.sql.replace(pos, kFrom.size(), fmt::format("FROM photos p INDEXED BY {} WHERE", index));
}

// Counts: without statistics SQLite counts through the `hidden` index and
// visits the table for every visible row. A favourites count reads the
// favourite index instead (only the favourites are visited), and a count
// whose conditions the timeline index holds entirely (trash, hidden and
// capture range) is answered from that index alone.
void prefer_count_index(SqlQuery& q, const PhotoFilter& filter) {
  if (filter.deleted.value_or(false) || filter.hidden.value_or(false)) return;
  if (filter.album_id || filter.tag_id) return;
  std::string_view index;
  if (filter.favorite.value_or(false))
    index = "idx_photos_favorite";
  else if (!filter.library_id && !filter.favorite && !filter.is_video && !filter.is_raw &&
           !(filter.search && !util::trim(*filter.search).empty()))
    index = "idx_photos_captured_id";
  else
    return;
  constexpr std::string_view kFrom = "FROM photos p WHERE";
  if (auto pos = q.sql.find(kFrom); pos != std::string::npos)
    q.sql.replace(pos, kFrom.size(), fmt::format("FROM photos p INDEXED BY {} WHERE", index));
}

SqlQuery timeline_filter_sql(const PhotoFilter& filter) {
  SqlQuery q = build_photo_filter_sql(filter, false);
  prefer_timeline_index(q, filter);
  return q;
}

using db::each_row;

template <class Record, class Map>
std::vector<Record> map_rows(db::Statement& st, Map map) {
  std::vector<Record> out;
  PhotoColumns cols(st);
  db::each_readable_row(st, [&] { out.push_back(map(st, cols)); });
  return out;
}

Photo map_full(const db::Statement& st, const PhotoColumns& c) { return map_photo_row(st, c); }
PhotoMini map_mini(const db::Statement& st, const PhotoColumns& c) { return map_photo_mini_row(st, c); }

SqlQuery ordered_list_sql(const PhotoFilter& filter) {
  SqlQuery q = build_photo_filter_sql(filter, false);
  std::string_view order = sort_order_sql(filter.sort);
  if (order == sort_order_sql(std::nullopt)) prefer_timeline_index(q, filter);
  q.sql += order;
  q.sql += fmt::format(" LIMIT ?{}", q.push(filter.limit.value_or(kDefaultListLimit)));
  q.sql += fmt::format(" OFFSET ?{}", q.push(filter.offset.value_or(0)));
  return q;
}

// Reads up to `limit` page rows of `q` into `page`; returns the number of
// rows stepped over (mapped or not) and remembers the last row's position.
std::int64_t read_page_rows(db::Connection& conn, const SqlQuery& q, PhotoPage& page,
                            std::optional<PhotoCursor>& last) {
  auto st = conn.prepare_cached(q.sql);
  q.bind(*st);
  PhotoColumns cols(*st);
  std::int64_t rows = 0;
  each_row(*st, [&] {
    ++rows;
    try {
      page.items.push_back(map_photo_mini_row(*st, cols));
    } catch (const AppError&) {
      // Left out of the page, but it still counts as read: the walk must
      // not end early because of one unreadable row.
    }
    int id_col = cols.id();
    int cap_col = cols.captured_at();
    if (id_col >= 0 && st->column_type(id_col) == SQLITE_INTEGER) {
      PhotoCursor c;
      c.id = st->get_i64(id_col);
      if (cap_col >= 0 && st->column_type(cap_col) == SQLITE_TEXT) c.captured_at = st->get_text(cap_col);
      last = c;
    }
  });
  return rows;
}

}  // namespace

std::vector<Photo> query_photos(db::Connection& conn, const PhotoFilter& filter) {
  SqlQuery q = ordered_list_sql(filter);
  auto st = conn.prepare_cached(q.sql);
  q.bind(*st);
  return map_rows<Photo>(*st, map_full);
}

std::vector<PhotoMini> query_photos_mini(db::Connection& conn, const PhotoFilter& filter) {
  SqlQuery q = ordered_list_sql(filter);
  auto st = conn.prepare_cached(q.sql);
  q.bind(*st);
  return map_rows<PhotoMini>(*st, map_mini);
}

std::vector<std::int64_t> query_photo_ids(db::Connection& conn, const PhotoFilter& filter) {
  SqlQuery q = build_photo_filter_sql(filter, false);
  const std::string from = "SELECT " + photo_select_sql("p") + " FROM photos p";
  if (auto pos = q.sql.find(from); pos != std::string::npos)
    q.sql.replace(pos, from.size(), "SELECT p.id FROM photos p");
  prefer_timeline_index(q, filter);
  q.sql += kPageOrder;
  std::int64_t limit = std::clamp<std::int64_t>(filter.limit.value_or(kDefaultIdsLimit), 1, kMaxIdsLimit);
  q.sql += fmt::format(" LIMIT ?{}", q.push(limit));
  auto st = conn.prepare_cached(q.sql);
  q.bind(*st);
  std::vector<std::int64_t> ids;
  each_row(*st, [&] {
    if (auto id = st->opt_i64(0)) ids.push_back(*id);
  });
  return ids;
}

std::int64_t count_photos(db::Connection& conn, const PhotoFilter& filter) {
  SqlQuery q = build_photo_filter_sql(filter, true);
  prefer_count_index(q, filter);
  auto st = conn.prepare_cached(q.sql);
  q.bind(*st);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  return st->get_i64(0);
}

namespace {

// After a dated cursor come the older dated photos, then every undated one.
// Written as one OR the condition defeats the (captured_at DESC, id DESC)
// index and every deeper page would rescan all earlier rows, so the dated
// remainder and the undated tail are two index ranges.
SqlQuery page_dated_sql(const PhotoFilter& filter, const PhotoCursor& cursor, std::int64_t limit) {
  SqlQuery q = timeline_filter_sql(filter);
  std::size_t t1 = q.push(*cursor.captured_at);
  std::size_t t2 = q.push(*cursor.captured_at);
  std::size_t k = q.push(cursor.id);
  q.sql += fmt::format(" AND p.captured_at <= ?{} AND (p.captured_at < ?{} OR p.id < ?{})", t1, t2, k);
  q.sql += kPageOrder;
  q.sql += fmt::format(" LIMIT ?{}", q.push(limit));
  return q;
}

SqlQuery page_undated_sql(const PhotoFilter& filter, std::optional<std::int64_t> below_id, std::int64_t limit) {
  SqlQuery q = timeline_filter_sql(filter);
  q.sql += " AND p.captured_at IS NULL";
  if (below_id) q.sql += fmt::format(" AND p.id < ?{}", q.push(*below_id));
  q.sql += kPageOrder;
  q.sql += fmt::format(" LIMIT ?{}", q.push(limit));
  return q;
}

SqlQuery page_first_sql(const PhotoFilter& filter, std::int64_t limit) {
  SqlQuery q = timeline_filter_sql(filter);
  q.sql += kPageOrder;
  q.sql += fmt::format(" LIMIT ?{}", q.push(limit));
  return q;
}

std::int64_t clamp_page_size(std::optional<std::int64_t> page_size) {
  return std::clamp<std::int64_t>(page_size.value_or(kDefaultPageSize), 1, kMaxPageSize);
}

}  // namespace

std::vector<SqlQuery> photo_page_sql(const PhotoFilter& filter, const std::optional<PhotoCursor>& cursor,
                                     std::optional<std::int64_t> page_size) {
  const std::int64_t size = clamp_page_size(page_size);
  if (!cursor) return {page_first_sql(filter, size)};
  if (!cursor->captured_at) return {page_undated_sql(filter, cursor->id, size)};
  return {page_dated_sql(filter, *cursor, size), page_undated_sql(filter, std::nullopt, size)};
}

PhotoPage query_photos_page(db::Connection& conn, const PhotoFilter& filter,
                            const std::optional<PhotoCursor>& cursor, std::optional<std::int64_t> page_size) {
  const std::int64_t size = clamp_page_size(page_size);
  PhotoPage page;
  std::optional<PhotoCursor> last;
  std::int64_t rows = 0;
  if (cursor && cursor->captured_at) {
    // Both ranges are read in one snapshot; a caller already inside a
    // transaction has one (and a nested BEGIN would fail).
    std::optional<db::Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(conn, db::Transaction::Mode::Deferred);
    rows = read_page_rows(conn, page_dated_sql(filter, *cursor, size), page, last);
    if (rows < size) rows += read_page_rows(conn, page_undated_sql(filter, std::nullopt, size - rows), page, last);
    if (snapshot) snapshot->commit();
  } else if (cursor) {
    rows = read_page_rows(conn, page_undated_sql(filter, cursor->id, size), page, last);
  } else {
    rows = read_page_rows(conn, page_first_sql(filter, size), page, last);
  }
  if (rows == size && last) page.next_cursor = last;
  return page;
}

Photo get_photo(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare_cached("SELECT " + photo_select_sql("photos") + " FROM photos WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  return map_photo_row(*st);
}

std::vector<Photo> get_photos(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::string sql = "SELECT " + photo_select_sql("photos") + " FROM photos WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  // One text per list length: a fresh statement keeps the cache for the
  // texts that repeat.
  auto st = conn.prepare(sql);
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  std::unordered_map<std::int64_t, Photo> by_id;
  for (auto& p : map_rows<Photo>(st, map_full)) by_id.emplace(p.id, std::move(p));
  std::vector<Photo> out;
  out.reserve(ids.size());
  for (auto id : ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(clone_photo(it->second));
  return out;
}

std::vector<Photo> query_photos(db::ReadPool& pool, const PhotoFilter& filter) {
  auto c = pool.get();
  return query_photos(*c, filter);
}
std::vector<PhotoMini> query_photos_mini(db::ReadPool& pool, const PhotoFilter& filter) {
  auto c = pool.get();
  return query_photos_mini(*c, filter);
}
std::vector<std::int64_t> query_photo_ids(db::ReadPool& pool, const PhotoFilter& filter) {
  auto c = pool.get();
  return query_photo_ids(*c, filter);
}
std::int64_t count_photos(db::ReadPool& pool, const PhotoFilter& filter) {
  auto c = pool.get();
  return count_photos(*c, filter);
}
PhotoPage query_photos_page(db::ReadPool& pool, const PhotoFilter& filter, const std::optional<PhotoCursor>& cursor,
                            std::optional<std::int64_t> page_size) {
  auto c = pool.get();
  return query_photos_page(*c, filter, cursor, page_size);
}
Photo get_photo(db::ReadPool& pool, std::int64_t id) {
  auto c = pool.get();
  return get_photo(*c, id);
}
std::vector<Photo> get_photos(db::ReadPool& pool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto c = pool.get();
  return get_photos(*c, ids);
}

PhotoPage list_photo_page(const db::DbHandle& db, const PhotoFilter& filter, const std::optional<PhotoCursor>& cursor,
                          std::optional<std::int64_t> page_size) {
  auto conn = db->lock();
  return query_photos_page(*conn, filter, cursor, page_size);
}

}  // namespace glimmerdeck::queries
