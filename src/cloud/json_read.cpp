/*
 * Turns reply text into a JSON document and pulls typed values out of it, throwing at the first
 * mismatch. A caller parses first, passes the root to object, then reads fields with the other
 * functions. The plain readers demand the key; the opt_ readers go through find, so an absent key
 * and a null look alike to them. Whatever comes back as a reference or pointer points into the
 * document, which must outlive it.
 */
#include "cloud/json_read.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/auth_state.h"
#include "util/tracked_json.h"

namespace glimmerdeck::cloud::jsonr {

namespace {

[[noreturn]] void wrong(const char* key, const nlohmann::json& v, const char* want) {
  throw std::runtime_error(fmt::format("invalid type: {} for `{}`, expected {}", v.type_name(), key, want));
}

}  // namespace

nlohmann::json parse(std::string_view body, const std::vector<std::string_view>& watched) {
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(body, 128);
  } catch (const util::JsonSyntaxError& e) {
    throw std::runtime_error(cloud::reader_message_without_input(e.what()));
  }
  // Only the last key of the pointer is compared, so depth plays no part: with name watched, a
  // repeat at /value/3/name throws, while a repeat of an unwatched key passes.
  for (const auto& ptr : parsed.duplicate_keys) {
    const std::string key = util::pointer_last_key(ptr);
    if (std::find(watched.begin(), watched.end(), key) != watched.end())
      throw std::runtime_error(fmt::format("duplicate field `{}`", key));
  }
  // parsed.value is a member, which a plain return would copy; the move spares copying the whole
  // document.
  return std::move(parsed.value);
}

const nlohmann::json& object(const nlohmann::json& v, std::string_view what) {
  if (!v.is_object()) throw std::runtime_error(fmt::format("invalid type: {}, expected struct {}", v.type_name(), what));
  return v;
}

// The library's find yields end() on JSON that is not an object, so a wrong container reads as an
// absent key; check it with object first.
const nlohmann::json* find(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A null counts as present here and fails as a wrong type, unlike in opt_text, where it gives
// nullopt.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) wrong(key, *it, "a string");
  return it->get<std::string>();
}

std::optional<std::string> opt_text(const nlohmann::json& obj, const char* key, TypeNaming naming) {
  const auto* v = find(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    if (naming == TypeNaming::KeyOnly)
      throw std::runtime_error(fmt::format("invalid type for `{}`, expected a string", key));
    wrong(key, *v, "a string");
  }
  return v->get<std::string>();
}

std::optional<std::int64_t> opt_i64(const nlohmann::json& obj, const char* key) {
  const auto* v = find(obj, key);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed. So
  // 9223372036854775808, one above INT64_MAX, is refused here, while -5 goes on to the check
  // below; 1.0 is a float and fails there.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) wrong(key, *v, "i64");
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) wrong(key, *v, "i64");
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> opt_u64(const nlohmann::json& obj, const char* key) {
  const auto* v = find(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned()) wrong(key, *v, "u64");
  return v->get<std::uint64_t>();
}

bool boolean(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_boolean()) wrong(key, *it, "a boolean");
  return it->get<bool>();
}

std::optional<bool> opt_bool(const nlohmann::json& obj, const char* key) {
  const auto* v = find(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong(key, *v, "a boolean");
  return v->get<bool>();
}

const nlohmann::json& array(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_array()) wrong(key, *it, "a sequence");
  return *it;
}

const nlohmann::json* opt_array(const nlohmann::json& obj, const char* key) {
  const auto* v = find(obj, key);
  if (v && !v->is_array()) wrong(key, *v, "a sequence");
  return v;
}

const nlohmann::json* opt_object(const nlohmann::json& obj, const char* key) {
  const auto* v = find(obj, key);
  if (v && !v->is_object()) wrong(key, *v, "a map");
  return v;
}

}  // namespace glimmerdeck::cloud::jsonr
