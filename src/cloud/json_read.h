#pragma once
// Typed reading of the services' JSON replies: required and optional keys,
// absent or null optional values, wrong types and repeated keys as errors.
// Every error is std::runtime_error with a message that names keys and
// types, never the document's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerdeck::cloud::jsonr {

// Parses `body`; a key of `watched` repeated in any object is an error.
nlohmann::json parse(std::string_view body, const std::vector<std::string_view>& watched);

const nlohmann::json& object(const nlohmann::json& v, std::string_view what);
// nullptr when absent or null.
const nlohmann::json* find(const nlohmann::json& obj, const char* key);
std::string text(const nlohmann::json& obj, const char* key);
// How a wrong type reads in the error: "invalid type: number for `k`,
// expected a string" names what was found; the stored auth record and the
// token reply keep the shorter "invalid type for `k`, expected a string".
enum class TypeNaming { Found, KeyOnly };
std::optional<std::string> opt_text(const nlohmann::json& obj, const char* key,
                                    TypeNaming naming = TypeNaming::Found);
std::optional<std::int64_t> opt_i64(const nlohmann::json& obj, const char* key);
std::optional<std::uint64_t> opt_u64(const nlohmann::json& obj, const char* key);
bool boolean(const nlohmann::json& obj, const char* key);
std::optional<bool> opt_bool(const nlohmann::json& obj, const char* key);
const nlohmann::json& array(const nlohmann::json& obj, const char* key);
const nlohmann::json* opt_array(const nlohmann::json& obj, const char* key);
const nlohmann::json* opt_object(const nlohmann::json& obj, const char* key);

}  // namespace glimmerdeck::cloud::jsonr
