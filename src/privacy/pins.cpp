#include "privacy/pins.h"

#include <string>

#include "core/error.h"
#include "privacy/secret.h"
#include "privacy/stored_hash.h"
#include "state/settings.h"

namespace glimmerdeck::privacy {

namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";

// The stored text of a PIN setting, or nullopt when verification should
// answer false without looking further (no row, NULL, a failed read).
std::optional<std::string> read_pin_hash(db::SharedConnection& db, std::string_view key) {
  try {
    auto conn = db.lock();
    auto row = detail::read_stored_hash(*conn, kSelectSetting, key);
    if (!row.found) return std::nullopt;
    return row.text;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Locked-folder and decoy PINs: the empty text means "no PIN".
bool verify_optional_pin(db::SharedConnection& db, std::string_view key, std::string_view pin) {
  auto stored = read_pin_hash(db, key);
  if (!stored || stored->empty()) return false;
  return verify_secret(pin, *stored);
}

void mark_photos(db::SharedConnection& db, std::string_view sql, const std::vector<std::int64_t>& ids, bool on) {
  auto conn = db.lock();
  for (std::int64_t id : ids) conn->execute(sql, on ? 1 : 0, id);
}

}  // namespace

void pin_set(db::SharedConnection& db, std::string_view pin) {
  require_min_length(pin, "PIN must be at least 4 characters");
  std::string phc = hash_secret(pin);
  auto conn = db.lock();
  state::put_setting(*conn, kAppPinKey, phc);
}

bool pin_verify(db::SharedConnection& db, std::string_view pin) {
  auto stored = read_pin_hash(db, kAppPinKey);
  if (!stored) return false;
  return verify_secret(pin, *stored);
}

bool pin_is_set(db::SharedConnection& db) {
  auto conn = db.lock();
  auto st = conn->prepare_cached("SELECT 1 FROM settings WHERE key = ?1");
  st->bind(1, kAppPinKey);
  return st->step();
}

void pin_clear(db::SharedConnection& db) {
  auto conn = db.lock();
  conn->execute("DELETE FROM settings WHERE key = ?1", kAppPinKey);
}

void locked_pin_set(db::SharedConnection& db, std::string_view pin) {
  require_min_length(pin, "PIN must be at least 4 chars");
  std::string phc = hash_secret(pin);
  auto conn = db.lock();
  state::put_setting(*conn, kLockedPinKey, phc);
}

bool locked_pin_verify(db::SharedConnection& db, std::string_view pin) {
  return verify_optional_pin(db, kLockedPinKey, pin);
}

void decoy_set_pin(db::SharedConnection& db, std::string_view pin) {
  require_min_length(pin, "Decoy PIN must be at least 4 chars");
  std::string phc = hash_secret(pin);
  auto conn = db.lock();
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  state::put_setting(*conn, kDecoyPinKey, phc);
  state::put_setting(*conn, kDecoyEnabledKey, "1");
  tx.commit();
}

bool decoy_check_pin(db::SharedConnection& db, std::string_view pin) {
  return verify_optional_pin(db, kDecoyPinKey, pin);
}

void decoy_disable(db::SharedConnection& db) {
  auto conn = db.lock();
  // One transaction: a failure between the two never leaves the switch off
  // while the old decoy PIN is still accepted.
  db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
  conn->execute("UPDATE settings SET value = '0' WHERE key = ?1", kDecoyEnabledKey);
  conn->execute("UPDATE settings SET value = '' WHERE key = ?1", kDecoyPinKey);
  tx.commit();
}

void set_locked(db::SharedConnection& db, const std::vector<std::int64_t>& photo_ids, bool value) {
  mark_photos(db, "UPDATE photos SET locked = ?1 WHERE id = ?2", photo_ids, value);
}

void decoy_mark(db::SharedConnection& db, const std::vector<std::int64_t>& photo_ids, bool visible) {
  mark_photos(db, "UPDATE photos SET decoy_visible = ?1 WHERE id = ?2", photo_ids, visible);
}

}  // namespace glimmerdeck::privacy
