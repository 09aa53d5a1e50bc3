#pragma once
// Photo listings: ordered lists with limit and offset, bare ids, counts,
// keyset pages and lookups by id. The command forms take a connection from
// the read pool, so listings never wait for the main connection's writers.
#include <cstdint>
#include <optional>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"
#include "queries/filter.h"
#include "queries/photo.h"

namespace glimmerdeck::queries {

inline constexpr std::int64_t kDefaultListLimit = 500;
inline constexpr std::int64_t kDefaultIdsLimit = 500000;
inline constexpr std::int64_t kMaxIdsLimit = 5000000;
inline constexpr std::int64_t kDefaultPageSize = 200;
inline constexpr std::int64_t kMaxPageSize = 1000;

// Honour the filter's conditions, sort, limit (default 500) and offset.
std::vector<Photo> query_photos(db::Connection& conn, const PhotoFilter& filter);
std::vector<PhotoMini> query_photos_mini(db::Connection& conn, const PhotoFilter& filter);
// Ids in page order; limit clamped to 1..5000000, default 500000.
std::vector<std::int64_t> query_photo_ids(db::Connection& conn, const PhotoFilter& filter);
std::int64_t count_photos(db::Connection& conn, const PhotoFilter& filter);
// One keyset page: dated photos newest first, then undated ones, ties by
// descending id. Page size clamped to 1..1000, default 200.
PhotoPage query_photos_page(db::Connection& conn, const PhotoFilter& filter,
                            const std::optional<PhotoCursor>& cursor, std::optional<std::int64_t> page_size);
// The statements of one page in the order they run (after a dated cursor,
// the older dated photos and then the undated tail); for query-plan checks.
std::vector<SqlQuery> photo_page_sql(const PhotoFilter& filter, const std::optional<PhotoCursor>& cursor,
                                     std::optional<std::int64_t> page_size);
// Any row by id, trashed or hidden; Db "Query returned no rows" when none.
Photo get_photo(db::Connection& conn, std::int64_t id);
// Records in the order of `ids`; unknown ids skipped, repeated ids repeated.
std::vector<Photo> get_photos(db::Connection& conn, const std::vector<std::int64_t>& ids);

// The same on a pooled read connection.
std::vector<Photo> query_photos(db::ReadPool& pool, const PhotoFilter& filter);
std::vector<PhotoMini> query_photos_mini(db::ReadPool& pool, const PhotoFilter& filter);
std::vector<std::int64_t> query_photo_ids(db::ReadPool& pool, const PhotoFilter& filter);
std::int64_t count_photos(db::ReadPool& pool, const PhotoFilter& filter);
PhotoPage query_photos_page(db::ReadPool& pool, const PhotoFilter& filter,
                            const std::optional<PhotoCursor>& cursor, std::optional<std::int64_t> page_size);
Photo get_photo(db::ReadPool& pool, std::int64_t id);
std::vector<Photo> get_photos(db::ReadPool& pool, const std::vector<std::int64_t>& ids);

// The page query on the main connection, for the LAN server's mobile route.
PhotoPage list_photo_page(const db::DbHandle& db, const PhotoFilter& filter,
                          const std::optional<PhotoCursor>& cursor, std::optional<std::int64_t> page_size);

}  // namespace glimmerdeck::queries
