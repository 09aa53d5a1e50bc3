#pragma once
// JSON helpers shared by every feature. Replies are ordered_json so keys come
// out in declaration order; dumping never throws on invalid UTF-8.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace glimmerdeck {

using Json = nlohmann::ordered_json;

// Compact text with invalid UTF-8 replaced by U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const nlohmann::json& value);

// Shortest round-trip text of a 32-bit float; whole values keep ".0".
std::string float_text(float value);
// A float as a JSON number that prints from the float, not from its double widening.
Json float_json(float value);

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A JSON array of `to_json(item)` for every item, in order.
template <class Range, class F>
Json json_array(const Range& items, F&& to_json) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

}  // namespace glimmerdeck
