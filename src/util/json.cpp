#include "util/json.h"

#include <charconv>
#include <cmath>

namespace glimmerdeck {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string float_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Parse the float's shortest text as a double so the JSON writer prints
  // the same digits the float would.
  std::string s = float_text(value);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

}  // namespace glimmerdeck
