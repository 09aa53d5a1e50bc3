#pragma once
// PhotoFilter, the record that says which photos a listing returns, and its
// translation into the first half of a query over `photos`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::queries {

struct PhotoFilter {
  std::optional<std::int64_t> library_id;
  std::optional<std::int64_t> album_id;
  std::optional<std::int64_t> tag_id;
  std::optional<bool> favorite;
  std::optional<bool> hidden;
  std::optional<bool> deleted;
  std::optional<bool> is_video;
  std::optional<bool> is_raw;
  std::optional<std::string> captured_from;
  std::optional<std::string> captured_to;
  std::optional<std::string> search;
  std::optional<std::string> sort;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// The field names in declaration order (the positional array form follows it).
inline constexpr std::string_view kPhotoFilterFields[] = {
    "library_id", "album_id", "tag_id", "favorite", "hidden", "deleted", "is_video",
    "is_raw", "captured_from", "captured_to", "search", "sort", "limit", "offset"};

using SqlValue = std::variant<std::int64_t, std::string>;

// SQL text plus the values its numbered placeholders (?1, ?2, …) refer to.
struct SqlQuery {
  std::string sql;
  std::vector<SqlValue> values;

  // Adds a value and returns its 1-based placeholder number.
  std::size_t push(SqlValue v) {
    values.push_back(std::move(v));
    return values.size();
  }
  // Binds every value to its number.
  void bind(db::Statement& st) const;
};

// The select list, table and every condition of the filter; nothing after
// the conditions. `count_form` selects COUNT(*) instead of the rows.
SqlQuery build_photo_filter_sql(const PhotoFilter& filter, bool count_form);

// The ordering text of a sort key: exact names, anything else is the default.
std::string_view sort_order_sql(const std::optional<std::string>& sort);

}  // namespace glimmerdeck::queries
