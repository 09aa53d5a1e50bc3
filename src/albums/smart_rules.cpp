/*
 * Turns a smart album's stored JSON rule into the photos it selects. The text is parsed with its
 * repeated keys recorded, a reader turns the document into a tree of rules, and a second walk over
 * that tree builds one SQL condition while collecting the values to bind. The condition refers to
 * the photos table as p and numbers its parameters by their place in the value list, so both must
 * reach the query together. Checking a rule before it is stored uses the same parser as evaluating
 * it, so the two agree on what is valid.
 */
#include "albums/smart_rules.h"

#include <array>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/error.h"
#include "db/rows.h"
#include "util/text.h"
#include "util/tracked_json.h"
#include "queries/file_lock.h"

namespace glimmerdeck::albums {

namespace {

using nlohmann::json;
using Kind = SmartRule::Kind;

// The index of a name is the number of its Kind, so this list and the enum must keep the same
// order; read() casts the index straight to the enum.
constexpr std::array<std::string_view, 10> kKindNames = {"DateRange", "Camera", "Tag",      "Favorite", "HasGps",
                                                         "IsVideo",   "IsRaw",  "Filename", "All",      "Any"};
constexpr std::string_view kEnumShape = "internally tagged enum SmartRule";

// Words for the found value in error messages. A string is shown through dump(), so it appears
// quoted and escaped, while arrays and objects are named without their contents.
std::string type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads one parsed document into rules, knowing where the parser saw
// repeated keys.
class RuleReader {
 public:
  explicit RuleReader(const std::vector<std::string>& duplicates)
      : duplicates_(duplicates.begin(), duplicates.end()) {}

  // Reads one rule and, through Body::rules, the rules nested in it. `where` is the JSON pointer
  // of v, empty at the top, and serves both the lookup of repeated keys and the error messages.
  SmartRule read(const json& v, const std::string& where) {
    if (!v.is_object()) fail(where, fmt::format("invalid type: {}, expected {}", type_text(v), kEnumShape));
    // The parsed object holds one value per key, so a repetition shows only in the recorded paths
    // and has to be asked for separately.
    if (repeated(where, "kind")) fail(where, fmt::format("duplicate field `kind` in {}", kEnumShape));
    auto it = v.find("kind");
    if (it == v.end()) fail(where, fmt::format("missing field `kind` in {}", kEnumShape));
    if (!it->is_string())
      fail(where, fmt::format("invalid type: {}, expected variant identifier of {}", type_text(*it), kEnumShape));
    const std::string& name = it->get_ref<const std::string&>();
    SmartRule rule;
    bool known = false;
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (kKindNames[i] == name) {
        rule.kind = static_cast<Kind>(i);
        known = true;
      }
    }
    if (!known) {
      std::string list;
      for (auto n : kKindNames) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
      fail(where, fmt::format("unknown variant `{}`, expected one of {} ({})", name, list, kEnumShape));
    }
    // Body keeps references to v, where and name, so it must not outlive this call.
    Body body{*this, v, where, name};
    switch (rule.kind) {
      // Both dates are checked for being strings and nothing more; their format and order are not
      // examined.
      case Kind::DateRange:
        rule.from = body.text("from");
        rule.to = body.text("to");
        break;
      case Kind::Camera: rule.value = body.text("value"); break;
      case Kind::Tag: rule.tag_id = body.integer("tag_id"); break;
      case Kind::Filename: rule.contains = body.text("contains"); break;
      case Kind::All:
      case Kind::Any: rule.rules = body.rules("rules"); break;
      case Kind::Favorite:
      case Kind::HasGps:
      case Kind::IsVideo:
      case Kind::IsRaw: break;
    }
    return rule;
  }

 private:
  // The fields of one variant's body.
  struct Body {
    RuleReader& reader;
    const json& object;
    const std::string& where;
    std::string_view variant;

    std::string shape() const { return fmt::format("struct variant SmartRule::{}", variant); }
    // Looks up a required field. Since just the fields a variant asks for pass through here,
    // unknown keys are ignored even when they are repeated.
    const json& field(std::string_view name) const {
      if (reader.repeated(where, name)) reader.fail(where, fmt::format("duplicate field `{}` in {}", name, shape()));
      auto it = object.find(name);
      if (it == object.end()) reader.fail(where, fmt::format("missing field `{}` in {}", name, shape()));
      return *it;
    }
    [[noreturn]] void wrong(std::string_view name, const json& v, std::string_view expected) const {
      reader.fail(where, fmt::format("invalid type: {}, expected {} for field `{}` of {}", type_text(v), expected,
                                     name, shape()));
    }
    std::string text(std::string_view name) const {
      const json& v = field(name);
      if (!v.is_string()) wrong(name, v, "a string");
      return v.get<std::string>();
    }
    std::int64_t integer(std::string_view name) const {
      const json& v = field(name);
      // The parser keeps non-negative numbers unsigned; those above the
      // i64 range do not fit.
      if (v.is_number_unsigned()) {
        // The comparison is made before the cast: 9223372036854775807 is accepted, while
        // 9223372036854775808 would turn negative and is refused.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          reader.fail(where, fmt::format("invalid value: {}, expected i64 for field `{}` of {}", type_text(v), name,
                                         shape()));
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
      }
      // What arrives here as an integer is negative and already fits. A number such as 3.0 is
      // floating point and is refused.
      if (v.is_number_integer()) return v.get<std::int64_t>();
      wrong(name, v, "i64");
    }
    std::vector<SmartRule> rules(std::string_view name) const {
      const json& v = field(name);
      if (!v.is_array()) wrong(name, v, "a sequence");
      std::vector<SmartRule> out;
      out.reserve(v.size());
      std::string base = fmt::format("{}/{}", where, name);
      // The path grows with the nesting: the second rule of a top-level All is read at /rules/1,
      // and its field `value` is looked up as /rules/1/value.
      for (std::size_t i = 0; i < v.size(); ++i) out.push_back(reader.read(v[i], fmt::format("{}/{}", base, i)));
      return out;
    }
  };

  // The keys are written as pointer segments to match the form of the recorded paths. The test for
  // an empty set avoids building a path for each field of an ordinary rule.
  bool repeated(const std::string& where, std::string_view key) const {
    return !duplicates_.empty() && duplicates_.count(fmt::format("{}/{}", where, util::pointer_segment(key))) > 0;
  }

  [[noreturn]] void fail(const std::string& where, std::string message) const {
    if (!where.empty()) message += fmt::format(" at {}", where);
    throw AppError::json(std::move(message));
  }

  std::unordered_set<std::string> duplicates_;
};

// Joins the conditions of nested rules. An empty list takes the neutral value of its operator: All
// without rules matches every photo, Any without rules matches none.
void join_rules(const std::vector<SmartRule>& rules, std::string_view op, std::string_view empty,
                std::vector<SqlValue>& values, std::string& out) {
  if (rules.empty()) {
    out += empty;
    return;
  }
  // The brackets keep an OR group together. Without them the query's "deleted_at IS NULL AND
  // hidden = 0 AND a OR b" would let b bring in photos from the trash, because AND binds tighter
  // than OR.
  out += '(';
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out += op;
    out += build_smart_rule_sql(rules[i], values);
  }
  out += ')';
}

// The size after adding is the value's parameter number, as SQLite counts from 1.
std::size_t push(std::vector<SqlValue>& values, SqlValue v) {
  values.push_back(std::move(v));
  return values.size();
}

}  // namespace

SmartRule parse_smart_rule(std::string_view text) {
  util::ParsedJson parsed;
  try {
    // The depth limit also bounds the recursion in RuleReader::read and build_smart_rule_sql,
    // which have no limit of their own.
    parsed = util::parse_json_tracking(text, kSmartRuleMaxDepth);
  } catch (const util::JsonSyntaxError& e) {
    throw AppError::json(e.what());
  }
  return RuleReader(parsed.duplicate_keys).read(parsed.value, "");
}

void require_smart_rule(std::string_view text) {
  try {
    parse_smart_rule(text);
  } catch (const AppError& e) {
    constexpr std::size_t kShown = 200;
    // A cut at 200 bytes can split a UTF-8 character, so the piece is repaired before it goes into
    // the message.
    const std::string shown = util::lossy_utf8(text.substr(0, kShown)) + (text.size() > kShown ? "…" : "");
    throw AppError::invalid(fmt::format("smart rule `{}` does not parse: {}", shown, e.text()));
  }
}

// Numbering continues from whatever `values` already holds. Starting empty, an All of Favorite and
// Tag 7 gives "(p.favorite = 1 AND EXISTS (... pt.tag_id = ?1))" with 7 as the single value.
std::string build_smart_rule_sql(const SmartRule& rule, std::vector<SqlValue>& values) {
  switch (rule.kind) {
    case Kind::DateRange: {
      // The two values are added in separate statements because C++ leaves the evaluation order of
      // function arguments open; inside one call the dates could be stored in either order.
      // BETWEEN includes both ends, and a photo without a capture date does not match.
      std::size_t from = push(values, rule.from);
      std::size_t to = push(values, rule.to);
      return fmt::format("p.captured_at BETWEEN ?{} AND ?{}", from, to);
    }
    case Kind::Camera: {
      // The user's text stands between the two signs unchanged: "%" and "_"
      // inside it are wildcards, which is what the rule means.
      std::size_t n = push(values, "%" + rule.value + "%");
      // Both columns use the same parameter number, so the pattern is bound once.
      return fmt::format(
          "EXISTS (SELECT 1 FROM exif e WHERE e.photo_id = p.id AND (e.camera_make LIKE ?{0} OR e.camera_model LIKE "
          "?{0}))",
          n);
    }
    case Kind::Tag:
      return fmt::format("EXISTS (SELECT 1 FROM photo_tags pt WHERE pt.photo_id = p.id AND pt.tag_id = ?{})",
                         push(values, rule.tag_id));
    case Kind::Favorite: return "p.favorite = 1";
    case Kind::HasGps: return "EXISTS (SELECT 1 FROM exif e WHERE e.photo_id = p.id AND e.gps_lat IS NOT NULL)";
    case Kind::IsVideo: return "p.is_video = 1";
    case Kind::IsRaw: return "p.is_raw = 1";
    // As with Camera, "%" and "_" in the text act as wildcards.
    case Kind::Filename: return fmt::format("p.filename LIKE ?{}", push(values, "%" + rule.contains + "%"));
    case Kind::All: {
      std::string out;
      join_rules(rule.rules, " AND ", "1=1", values, out);
      return out;
    }
    case Kind::Any: {
      std::string out;
      join_rules(rule.rules, " OR ", "1=0", values, out);
      return out;
    }
  }
  // Reached only by a kind outside the enum, which then selects nothing.
  return "1=0";
}

std::vector<queries::Photo> query_smart_album_photos(db::Connection& conn, const SmartRule& rule, std::int64_t limit,
                                                     std::int64_t offset) {
  std::vector<SqlValue> values;
  std::string condition = build_smart_rule_sql(rule, values);
  // Limit and offset take the numbers after the rule's values: a DateRange uses ?1 and ?2, so they
  // become ?3 and ?4. They must be appended in that order below.
  std::size_t n = values.size();
  std::string sql = "SELECT " + queries::photo_select_sql("p") + fmt::format(
      " FROM photos p\n"
      "         WHERE p.deleted_at IS NULL AND p.hidden = 0 AND {}\n"
      "         ORDER BY p.captured_at DESC\n"
      "         LIMIT ?{} OFFSET ?{}",
      condition, n + 1, n + 2);
  values.emplace_back(limit);
  values.emplace_back(offset);

  auto st = conn.prepare_cached(sql);
  for (std::size_t i = 0; i < values.size(); ++i) {
    int index = static_cast<int>(i + 1);
    // The visit picks the bind call for the stored type, so a tag id is bound as an integer and a
    // pattern as text.
    std::visit([&](const auto& v) { st->bind(index, v); }, values[i]);
  }
  std::vector<queries::Photo> out;
  queries::PhotoColumns cols(*st);
  db::each_readable_row(*st, [&] { out.push_back(queries::map_photo_row(*st, cols)); });
  return out;
}

std::vector<queries::Photo> evaluate_smart_album(db::Connection& conn, std::int64_t album_id,
                                                 std::optional<std::int64_t> limit,
                                                 std::optional<std::int64_t> offset) {
  std::optional<std::string> text;
  try {
    auto st = conn.prepare_cached("SELECT rule_json FROM albums WHERE id = ?1 AND type = 'smart'");
    st->bind(1, album_id);
    // No row and a NULL rule both leave `text` empty, so they share the answer below.
    if (st->step()) text = st->opt_text(0);
  } catch (const AppError&) {
    // A failing lookup reads as "no rule".
    return {};
  }
  if (!text) return {};
  // Parsing stands outside the try block on purpose of the contract: a failed lookup gives an
  // empty list, but a broken rule text must reach the caller as an error.
  SmartRule rule = parse_smart_rule(*text);
  return query_smart_album_photos(conn, rule, limit.value_or(kDefaultSmartLimit), offset.value_or(0));
}

}  // namespace glimmerdeck::albums
