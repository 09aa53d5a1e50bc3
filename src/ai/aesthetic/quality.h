#pragma once
// Technical quality of a photo without any model: sharpness from the spread
// of a Laplacian on a grey copy, exposure from the share of mid-tones, and
// the combined values used for ranking. Scores are kept per photo in
// `quality_scores`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "db/connection.h"
#include "imaging/image.h"
#include "imaging/resize.h"
#include "util/json.h"

namespace glimmerdeck::ai {

struct QualityScore {
  float aesthetic = 0.0f;  // 0..10
  float sharpness = 0.0f;  // 0..1
  float exposure = 0.0f;   // 0..1
  float composite = 0.0f;  // 0..1
};

// {"aesthetic","sharpness","exposure","composite"} printed from the floats;
// a non-finite value is null.
Json quality_score_json(const QualityScore& score);

// The longest edge measured on: images are fitted into this square.
inline constexpr std::uint32_t kQualitySide = 640;

// The measuring size: the image fitted into 640 × 640 keeping its aspect
// ratio, small images enlarged (ratio in double, halves away from zero, at
// least 1 per side).
imaging::Size quality_fit_size(std::uint32_t width, std::uint32_t height);

// Scores decoded pixels (fitted with the triangle filter unless already 640 × 640).
QualityScore score_image_quality(const imaging::Image& image);

// Opens the file with the thumbnailer's opener (its error unchanged) and
// scores it turned upright by its EXIF orientation, as the thumbnailer does.
QualityScore score_photo_quality(const std::filesystem::path& path);

// Upserts the photo's row; `computed_at` is refreshed on overwrite. Throws Db.
// The caller holds the main connection's lock.
void store_quality_score(db::Connection& conn, std::int64_t photo_id, const QualityScore& score);

// The scored photo among `ids` with the highest composite; none for an empty
// list (no query), when none is scored, or when the row cannot be read.
// Throws Db when the statement cannot be prepared.
std::optional<std::int64_t> best_photo_by_quality(db::Connection& conn, const std::vector<std::int64_t>& ids);

// The non-trashed photos of the burst, best scored first: its id or none.
std::optional<std::int64_t> best_of_burst(db::Connection& conn, std::int64_t burst_id);

// Reads the photo's path, scores it with the connection unlocked, then
// stores the score under the lock. Throws Db "Query returned no rows" for a
// missing photo, the opener's error, or the store's error.
QualityScore score_and_store_photo(db::SharedConnection& db, std::int64_t photo_id);

}  // namespace glimmerdeck::ai
