#pragma once
// The trash: a photo in it keeps its row and its file, with `deleted_at` set
// to the UTC time of the move. Leaving the trash deletes the row (and, through
// the schema's references, its satellites); the file is never touched.
#include <cstdint>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::trash {

// Thirty days.
inline constexpr std::int64_t kTrashRetentionSecs = 2592000;

// Sets `deleted_at` of each photo to the current UTC time, one statement per
// id in order; the first failure throws Db and keeps the changes before it.
void move_to_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids);
void move_to_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t now_unix);
// Clears `deleted_at`, likewise statement by statement.
void restore_from_trash(db::Connection& conn, const std::vector<std::int64_t>& photo_ids);
// Deletes every trashed photo row; returns the number of rows the statement deleted.
std::int64_t empty_trash_now(db::Connection& conn);
// Deletes the rows trashed more than thirty days before `now_unix` (strictly).
std::int64_t purge_expired_trash(db::Connection& conn, std::int64_t now_unix);
std::int64_t purge_expired_trash(db::Connection& conn);

}  // namespace glimmerdeck::trash
