#pragma once
// Smart-album rules: the rule's JSON form, its translation into one SQL
// condition with bound values, and the evaluation of a smart album.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"

namespace glimmerdeck::albums {

struct SmartRule {
  // Declaration order is the order the reader lists the names in.
  enum class Kind { DateRange, Camera, Tag, Favorite, HasGps, IsVideo, IsRaw, Filename, All, Any };
  Kind kind = Kind::All;
  std::string from, to;          // DateRange
  std::string value;             // Camera
  std::int64_t tag_id = 0;       // Tag
  std::string contains;          // Filename
  std::vector<SmartRule> rules;  // All, Any

  bool operator==(const SmartRule&) const = default;
};

// Stored rule texts nest at most this many arrays and objects.
inline constexpr std::size_t kSmartRuleMaxDepth = 127;

// Reads a stored rule text strictly: `kind` required and spelled exactly,
// every field of the variant required with its JSON type (`tag_id` an
// integer within i64), other keys ignored, a repeated `kind` or field
// refused, nothing but white space after the value, at most 127 levels.
// Throws AppError Json; messages name "internally tagged enum SmartRule" or
// "struct variant SmartRule::<Kind>".
SmartRule parse_smart_rule(std::string_view text);

// The check a rule text passes before it is stored, so that evaluating the
// album never answers a reader's message: throws AppError Invalid
// "smart rule `<text>` does not parse: <the reader's message>" (the text cut
// to its first 200 bytes).
void require_smart_rule(std::string_view text);

// A bound value of a rule condition.
using SqlValue = std::variant<std::string, std::int64_t>;

// Appends the rule's values to `values` in visiting order and returns the
// condition, which refers to value k as "?k". The text depends only on the
// rule's shape, so it serves as the statement-cache key.
std::string build_smart_rule_sql(const SmartRule& rule, std::vector<SqlValue>& values);

// The photos the rule selects, outside the trash and not hidden, newest
// capture first (undated last); a negative limit means all. Rows that do not
// read are left out; a failing step ends the list. Throws AppError Db when
// the statement cannot be prepared or bound.
std::vector<queries::Photo> query_smart_album_photos(db::Connection& conn, const SmartRule& rule, std::int64_t limit,
                                                     std::int64_t offset);

// Loads the album's rule and evaluates it. No such album, a type other than
// "smart", a NULL rule or a failing lookup answer an empty list; a rule text
// that does not parse throws AppError Json.
std::vector<queries::Photo> evaluate_smart_album(db::Connection& conn, std::int64_t album_id,
                                                 std::optional<std::int64_t> limit,
                                                 std::optional<std::int64_t> offset);

inline constexpr std::int64_t kDefaultSmartLimit = 500;

}  // namespace glimmerdeck::albums
