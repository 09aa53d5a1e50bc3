#pragma once
// The thumbnail operations behind the commands: photo lookups on the main
// connection (never held while rendering), rendering, and the per-file
// records of `thumb_lru` that the cache cap reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.h"
#include "thumbnails/thumbnails.h"

namespace glimmerdeck::thumbnails {

// What rendering needs of one photo.
struct ThumbSource {
  std::string path;
  std::string key;  // sha256, or uuid when the photo has no hash
  std::int32_t rotation = 0;
};

// "SELECT path, COALESCE(sha256, uuid), COALESCE(orientation, 0) ..."; throws
// Db ("Query returned no rows" for an unknown id).
ThumbSource lookup_thumb_source(db::Connection& conn, std::int64_t photo_id);

// Upserts the `thumb_lru` row of a thumbnail file that was just written or
// served: its size and the time of use (Unix milliseconds). Failures ignored.
void record_thumbnail_use(db::Connection& conn, const std::filesystem::path& file, std::string_view key,
                          std::string_view size_key, std::int64_t now_ms);

// get_thumbnail: the path of the photo's thumbnail of `size_key`.
std::filesystem::path get_thumbnail(AppState& state, std::int64_t photo_id, std::string_view size_key,
                                    const RenderTools& tools);
std::filesystem::path get_thumbnail(AppState& state, std::int64_t photo_id, std::string_view size_key);

// ensure_thumbnails_batch: renders the found photos in parallel; returns how
// many of the ids were found. Rendering errors are dropped.
std::int64_t ensure_thumbnails_batch(AppState& state, const std::vector<std::int64_t>& photo_ids,
                                     std::string_view size_key, const RenderTools& tools);
std::int64_t ensure_thumbnails_batch(AppState& state, const std::vector<std::int64_t>& photo_ids,
                                     std::string_view size_key);

}  // namespace glimmerdeck::thumbnails
