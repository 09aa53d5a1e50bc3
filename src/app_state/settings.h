#pragma once
// The settings key/value table. A switch is on only when its text is exactly "1".
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::app_state {

// The stored text, or nullopt when the row is missing or the value is NULL.
std::optional<std::string> get_setting(db::Connection& conn, std::string_view key);
void put_setting(db::Connection& conn, std::string_view key, std::string_view value);
bool setting_on(db::Connection& conn, std::string_view key);

// Keys whose values are secrets: never answered by settings_get.
bool is_secret_setting(std::string_view key);
// What settings_get answers for a non-empty secret.
inline constexpr const char* kSecretMarker = "<set>";

// settings_get: the text, the marker for a non-empty secret, or nullopt on any failure.
std::optional<std::string> settings_get(db::Connection& conn, std::string_view key);
// settings_set: upsert; throws Db.
void settings_set(db::Connection& conn, std::string_view key, std::string_view value);

}  // namespace glimmerdeck::app_state
