/*
 * Reads and writes text settings in one database table, with every read going through get_setting.
 * That function returns secrets in the clear, and only settings_get masks them.
 */
#include "app_state/settings.h"

#include <array>

namespace glimmerdeck::app_state {

std::optional<std::string> get_setting(db::Connection& conn, std::string_view key) {
  auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = ?1");
  st->bind(1, key);
  if (!st->step()) return std::nullopt;
  // A number or blob counts as missing too.
  if (st->column_type(0) != 3 /* SQLITE_TEXT */) return std::nullopt;
  return st->get_text(0);
}

void put_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  // SQLite rejects this upsert unless key has a unique or primary key constraint.
  conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

bool setting_on(db::Connection& conn, std::string_view key) {
  try {
    auto v = get_setting(conn, key);
    return v && *v == "1";
  } catch (const AppError&) {
    return false;
  }
}

bool is_secret_setting(std::string_view key) {
  // A secret key left out of this list would be returned in full by settings_get.
  static constexpr std::array<std::string_view, 4> kSecrets = {
      "auth.pin_hash", "privacy.decoy_pin_hash", "privacy.locked_folder_pin_hash", "sync.private_key"};
  for (auto k : kSecrets)
    if (k == key) return true;
  return false;
}

std::optional<std::string> settings_get(db::Connection& conn, std::string_view key) {
  try {
    auto v = get_setting(conn, key);
    if (!v) return std::nullopt;
    // A secret stored as "" is returned as "", so callers can tell it from a set one.
    if (is_secret_setting(key) && !v->empty()) return std::string(kSecretMarker);
    return v;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void settings_set(db::Connection& conn, std::string_view key, std::string_view value) {
  put_setting(conn, key, value);
}

}  // namespace glimmerdeck::app_state
