#pragma once
// Bursts: runs of photos shot in quick succession with one camera. The state
// lives in photos.burst_id and photos.burst_pick; every function runs on the
// caller's connection, which the caller holds locked for the whole call.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"

namespace glimmerdeck::bursts {

// A capture time as Unix-like seconds: the whole text must be
// "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS" with a real calendar date.
std::optional<std::int64_t> parse_capture_time(std::string_view text);

// Clears every burst, then numbers afresh the runs of three or more photos
// (dated, outside the trash, not virtual copies) taken in capture-time order
// with gaps of at most 2 s to the previous member, equal camera models (or
// both none) and equal widths (or both none). The pick of each burst is the
// member with the most edits, ties to the later one. Each statement commits
// on its own. Returns the number of bursts. Throws AppError Db.
std::int64_t detect_bursts(db::Connection& conn);

// The burst numbers of photos outside the trash, ascending, each once.
std::vector<std::int64_t> list_bursts(db::Connection& conn);

// The members outside the trash, in capture-time order (parsed times; a text
// that does not parse goes last).
std::vector<queries::Photo> list_burst_photos(db::Connection& conn, std::int64_t burst_id);

// Moves the burst's pick to `photo_id` in one statement. A photo outside the
// burst is refused with AppError Invalid and changes nothing.
void pick_burst(db::Connection& conn, std::int64_t burst_id, std::int64_t photo_id);

// Dissolves the burst; a number no photo carries changes nothing.
void ungroup_burst(db::Connection& conn, std::int64_t burst_id);

}  // namespace glimmerdeck::bursts
