#pragma once
// The application PIN, the locked-folder PIN, the decoy PIN and the per-photo
// locked and decoy marks. PINs are stored only as PHC strings (secret.h) in
// the settings table; the back end keeps no unlocked state of its own.
//
// Every function takes the main connection behind its mutex and locks it for
// its database statements only: a PIN is hashed before the lock is taken and
// a stored hash is verified after it is released, so one Argon2 computation
// never holds up the other commands. Failures throw AppError: Invalid for a
// PIN shorter than 4 characters (nothing hashed or written), Auth when hashing
// fails or a stored value is no PHC string, Db for a failing statement.
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::privacy {

inline constexpr std::string_view kAppPinKey = "auth.pin_hash";
inline constexpr std::string_view kLockedPinKey = "privacy.locked_folder_pin_hash";
inline constexpr std::string_view kDecoyPinKey = "privacy.decoy_pin_hash";
inline constexpr std::string_view kDecoyEnabledKey = "privacy.decoy_enabled";

// ---- application PIN: set exactly while the `auth.pin_hash` row exists ----

// Stores the PIN's hash, creating or replacing the row.
void pin_set(db::SharedConnection& db, std::string_view pin);
// No row, a NULL value or a failed read: false. An empty or other non-PHC
// value: Auth (an empty value does not mean "no PIN" here).
bool pin_verify(db::SharedConnection& db, std::string_view pin);
// Whether the row exists, whatever it holds; Db when the read fails.
bool pin_is_set(db::SharedConnection& db);
// Deletes the row; fine when there is none.
void pin_clear(db::SharedConnection& db);

// ---- locked folder and decoy: the empty text means "no PIN" ----

inline constexpr std::string_view kLockedEqualsDecoyText = "Locked-folder PIN must differ from the decoy PIN";
inline constexpr std::string_view kDecoyEqualsLockedText = "Decoy PIN must differ from the locked-folder PIN";

// Stores the locked-folder PIN's hash; a missing settings row is inserted.
// Invalid kLockedEqualsDecoyText (nothing written) when the PIN opens the
// stored decoy hash.
void locked_pin_set(db::SharedConnection& db, std::string_view pin);
// No row, NULL, empty or a failed read: false; a non-empty non-PHC value: Auth.
bool locked_pin_verify(db::SharedConnection& db, std::string_view pin);
// Stores the decoy PIN's hash and sets the decoy switch to "1", both in one
// transaction (missing rows are inserted): either both change or neither.
// Invalid kDecoyEqualsLockedText (nothing written) when the PIN opens the
// stored locked-folder hash.
void decoy_set_pin(db::SharedConnection& db, std::string_view pin);
// As locked_pin_verify against the decoy hash; the switch is not consulted.
bool decoy_check_pin(db::SharedConnection& db, std::string_view pin);
// Sets the switch to "0" and empties the decoy hash in one transaction.
void decoy_disable(db::SharedConnection& db);

// ---- per-photo marks, independent of each other and of `hidden` ----

// One update per id in the given order, each committing by itself; ids that
// name no photo change nothing. The first failing update throws Db and the
// ids before it keep their new value. set_locked also sets the virtual copies
// of each photo it changes.
void set_locked(db::SharedConnection& db, const std::vector<std::int64_t>& photo_ids, bool value);
void decoy_mark(db::SharedConnection& db, const std::vector<std::int64_t>& photo_ids, bool visible);

}  // namespace glimmerdeck::privacy
