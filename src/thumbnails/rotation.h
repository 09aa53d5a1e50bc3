#pragma once
// The user's rotation of photos and the two geometry repair runs. None of
// them touches a photo file; rotation removes the photos' cached thumbnails
// so the next request renders them turned.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "db/connection.h"
#include "imaging/orientation.h"
#include "app_state/app_state.h"

namespace glimmerdeck::thumbnails {

// (old + delta) with 32-bit wrap-around, reduced to 0..359.
std::int32_t next_rotation(std::int64_t old_degrees, std::int32_t delta_degrees);

// The user's rotation of the library photo whose file is `path` (a real
// photo, not a virtual copy; a live one before one in the trash, then the
// oldest), reduced to 0..359; 0 for a file that is no library photo. Throws Db.
std::int32_t user_rotation_of_file(db::Connection& conn, const std::filesystem::path& path);

// How commands that show files (print, burst GIF, reel) turn each one: the
// thumbnailer's EXIF turn and, for a library photo, its user rotation, as its
// thumbnails and exports show it. Each call reads the opened file's EXIF and takes
// `db`'s lock for one look-up; it throws Db when that fails.
imaging::UprightOf upright_as_shown(db::DbHandle db);

// Stores the new rotations, raises `cache_epoch`, removes the photos' four
// thumbnails; returns the number of photos found.
std::int64_t rotate_photos(AppState& state, const std::vector<std::int64_t>& photo_ids, std::int32_t delta_degrees);

// Swaps the stored width and height of stills whose file is turned a quarter
// by its EXIF orientation, but only while the stored size is still the
// file's raw (unturned) size, so a second run changes nothing. Returns the
// number of rows updated.
std::int64_t backfill_photo_orientations(AppState& state);

// Fills in missing dimensions of videos and HEIF-family files; returns the
// number of rows updated.
std::int64_t backfill_video_dimensions(AppState& state);

}  // namespace glimmerdeck::thumbnails
