/*
 * Keeps one password hash row per album and checks guesses against it. Setting hashes first and
 * then upserts; verifying reads the row under the lock and compares afterwards. The row's presence
 * alone decides protection, so clearing a password is a delete.
 */
#include "privacy/album_passwords.h"

#include <string>

#include "core/error.h"
#include "privacy/secret.h"
#include "privacy/stored_hash.h"

namespace glimmerdeck::privacy {

void album_set_password(db::SharedConnection& db, std::int64_t album_id, std::string_view password) {
  require_min_length(password, "Password must be at least 4 chars");
  std::string phc = hash_secret(password);
  auto conn = db.lock();
  // The upsert needs album_id to be unique; a repeat call changes hash and no other column.
  conn->execute(
      "INSERT INTO album_passwords (album_id, hash) VALUES (?1, ?2) "
      "ON CONFLICT(album_id) DO UPDATE SET hash = excluded.hash",
      album_id, phc);
}

bool album_verify_password(db::SharedConnection& db, std::int64_t album_id, std::string_view password) {
  detail::StoredHash row;
  {
    auto conn = db.lock();
    row = detail::read_stored_hash(*conn, "SELECT hash FROM album_passwords WHERE album_id = ?1", album_id);
  }
  if (!row.found) return true;
  // NULL is an error rather than a pass, so a damaged row does not open the album.
  if (!row.text) throw AppError::db("stored album password hash is NULL");
  return verify_secret(password, *row.text);
}

void album_clear_password(db::SharedConnection& db, std::int64_t album_id) {
  auto conn = db.lock();
  conn->execute("DELETE FROM album_passwords WHERE album_id = ?1", album_id);
}

bool album_is_protected(db::SharedConnection& db, std::int64_t album_id) {
  auto conn = db.lock();
  auto st = conn->prepare_cached("SELECT 1 FROM album_passwords WHERE album_id = ?1");
  st->bind(1, album_id);
  return st->step();
}

}  // namespace glimmerdeck::privacy
