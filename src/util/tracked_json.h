#pragma once
// Parsing of request JSON that keeps track of repeated object keys. A plain
// parse keeps the last of two equal keys silently; the command layer must
// refuse a repeated key inside a record argument, so the parser reports where
// each repetition happened.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerdeck::util {

class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedJson {
  nlohmann::json value;
  // JSON pointers (RFC 6901) of members whose key appeared more than once in
  // their object; the value kept is the last one written.
  std::vector<std::string> duplicate_keys;
  // The source text of each floating-point number (or integer too large for
  // 64 bits) that is a member of the top-level object, by key: a value that
  // must be echoed digit for digit (a request id) is taken from here.
  std::map<std::string, std::string> top_level_float_texts;
};

// Request payloads may nest this deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text whose containers nest at most `max_depth` levels.
// Throws JsonSyntaxError with the parser's message.
ParsedJson parse_json_tracking(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The pointers of `all` that lie under `prefix` (a pointer such as "/args"),
// rebased so that they start at that member.
std::vector<std::string> rebase_pointers(const std::vector<std::string>& all, std::string_view prefix);

// One pointer segment for a key ("~" → "~0", "/" → "~1").
std::string pointer_segment(std::string_view key);

// The key named by a pointer's last segment, decoded ("~1" → "/", "~0" → "~").
std::string pointer_last_key(std::string_view pointer);

}  // namespace glimmerdeck::util
