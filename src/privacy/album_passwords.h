#pragma once
// Per-album passwords, stored only as PHC strings (secret.h) in
// `album_passwords`; an album is protected exactly while it has a row. Nothing
// else in the back end reads the table: gating the album is the caller's part.
//
// As in pins.h, a password is hashed before the connection is locked and a
// stored hash verified after the lock is released. Failures throw AppError:
// Invalid for a password shorter than 4 characters (nothing written), Auth
// when hashing fails or the stored hash is no PHC string, Db for a failing
// statement (an album id that names no album included).
#include <cstdint>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::privacy {

// Creates or replaces the album's password; `created_at` keeps its first value.
void album_set_password(db::SharedConnection& db, std::int64_t album_id, std::string_view password);
// No row: true (an unprotected album admits anything). A failed read or a
// NULL hash: Db. A stored hash that does not parse (the empty text included): Auth.
bool album_verify_password(db::SharedConnection& db, std::int64_t album_id, std::string_view password);
// Removes the password; fine when there is none.
void album_clear_password(db::SharedConnection& db, std::int64_t album_id);
// Whether the album has a password row; Db when the read fails.
bool album_is_protected(db::SharedConnection& db, std::int64_t album_id);

}  // namespace glimmerdeck::privacy
