/*
 * Moves photos in and out of the trash by setting or clearing deleted_at, and deletes trashed rows
 * at once or after the retention time. These functions open no transaction of their own, so a
 * caller that needs a list handled as a unit must supply one.
 */
#include "trash/trash.h"

#include "util/text.h"

namespace glimmerdeck::trash {

void move_to_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids) {
  for (std::int64_t id : photo_ids) {
    // Each photo gets the time of its own statement.
    conn.execute("UPDATE photos SET deleted_at = ?1 WHERE id = ?2", util::iso_seconds(util::unix_now()), id);
  }
}

void move_to_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t now_unix) {
  // Formatted once, so all photos of the call share one time and expire together.
  const std::string when = util::iso_seconds(now_unix);
  for (std::int64_t id : photo_ids) conn.execute("UPDATE photos SET deleted_at = ?1 WHERE id = ?2", when, id);
}

void restore_from_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids) {
  for (std::int64_t id : photo_ids) conn.execute("UPDATE photos SET deleted_at = NULL WHERE id = ?1", id);
}

std::int64_t empty_trash_now(db::Connection& conn) {
  return conn.execute("DELETE FROM photos WHERE deleted_at IS NOT NULL");
}

std::int64_t purge_expired_trash(db::Connection& conn, std::int64_t now_unix) {
  // The fixed-width text form orders like the times it names.
  const std::string cutoff = util::iso_seconds(now_unix - kTrashRetentionSecs);
  return conn.execute("DELETE FROM photos WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff);
}

std::int64_t purge_expired_trash(db::Connection& conn) { return purge_expired_trash(conn, util::unix_now()); }

}  // namespace glimmerdeck::trash
