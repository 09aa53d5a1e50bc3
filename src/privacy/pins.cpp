#include "privacy/pins.h"

#include <optional>
#include <string>

#include "core/error.h"
#include "privacy/secret.h"
#include "privacy/stored_hash.h"
#include "app_state/settings.h"

namespace glimmerdeck::privacy {

namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";

// The stored text of a PIN setting, or nullopt when verification should
// answer false without looking further (no row, NULL, a failed read), read on
// a connection already locked.
std::optional<std::string> stored_text(db::Connection& conn, std::string_view key) {
  try {
    auto row = detail::read_stored_hash(conn, kSelectSetting, key);
    if (!row.found) return std::nullopt;
    return row.text;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_pin_hash(db::SharedConnection& db, std::string_view key) {
  auto conn = db.lock();
  return stored_text(*conn, key);
}

// Locked-folder and decoy PINs: the empty text means "no PIN".
bool verify_optional_pin(db::SharedConnection& db, std::string_view key, std::string_view pin) {
  auto stored = read_pin_hash(db, key);
  if (!stored || stored->empty()) return false;
  return verify_secret(pin, *stored);
}

// Where a PIN is stored and what setting it goes with.
struct PinSlot {
  std::string_view key;
  std::string_view too_short;    // the Invalid text for a PIN under 4 characters
  std::string_view switch_key;   // set to "1" in the same transaction, or empty
  std::string_view differ_from;  // the PIN setting this one may not equal, or empty
  std::string_view same_text;    // the Invalid text when it does
};

constexpr PinSlot kAppPinSlot{kAppPinKey, "PIN must be at least 4 characters", {}, {}, {}};
// The locked folder and the decoy answer one PIN each: a PIN that opened both
// would show the locked photos to whoever was given the decoy.
constexpr PinSlot kLockedPinSlot{kLockedPinKey, "PIN must be at least 4 chars", {}, kDecoyPinKey,
                                 kLockedEqualsDecoyText};
constexpr PinSlot kDecoyPinSlot{kDecoyPinKey, "Decoy PIN must be at least 4 chars", kDecoyEnabledKey, kLockedPinKey,
                                kDecoyEqualsLockedText};

// Whether `pin` opens the stored hash; a value that is no PHC string opens nothing.
bool opens(std::string_view pin, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  try {
    return verify_secret(pin, *stored);
  } catch (const AppError&) {
    return false;
  }
}

// Hashes and compares outside the lock; the write then happens only while
// the other PIN is still the one compared against (a change in between means
// comparing again).
void store_pin(db::SharedConnection& db, const PinSlot& slot, std::string_view pin) {
  require_min_length(pin, slot.too_short);
  const std::string phc = hash_secret(pin);
  while (true) {
    std::optional<std::string> other;
    if (!slot.differ_from.empty()) {
      other = read_pin_hash(db, slot.differ_from);
      if (opens(pin, other)) throw AppError::invalid(std::string(slot.same_text));
    }
    auto conn = db.lock();
    if (!slot.differ_from.empty() && stored_text(*conn, slot.differ_from) != other) continue;
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    app_state::put_setting(*conn, slot.key, phc);
    if (!slot.switch_key.empty()) app_state::put_setting(*conn, slot.switch_key, "1");
    tx.commit();
    return;
  }
}

void mark_photos(db::SharedConnection& db, std::string_view sql, const std::vector<std::int64_t>& ids, bool on) {
  auto conn = db.lock();
  for (std::int64_t id : ids) conn->execute(sql, on ? 1 : 0, id);
}

}  // namespace

void pin_set(db::SharedConnection& db, std::string_view pin) { store_pin(db, kAppPinSlot, pin); }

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

void locked_pin_set(db::SharedConnection& db, std::string_view pin) { store_pin(db, kLockedPinSlot, pin); }

bool locked_pin_verify(db::SharedConnection& db, std::string_view pin) {
  return verify_optional_pin(db, kLockedPinKey, pin);
}

void decoy_set_pin(db::SharedConnection& db, std::string_view pin) { store_pin(db, kDecoyPinSlot, pin); }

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
  // A virtual copy shows its parent's file: it is locked and unlocked with it.
  mark_photos(db, "UPDATE photos SET locked = ?1 WHERE id = ?2 OR (parent_photo_id = ?2 AND is_virtual = 1)",
              photo_ids, value);
}

void decoy_mark(db::SharedConnection& db, const std::vector<std::int64_t>& photo_ids, bool visible) {
  mark_photos(db, "UPDATE photos SET decoy_visible = ?1 WHERE id = ?2", photo_ids, visible);
}

}  // namespace glimmerdeck::privacy
