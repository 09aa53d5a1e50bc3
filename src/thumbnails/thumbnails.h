#pragma once
// Thumbnail rendering and the cache files under the thumbnails root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/connection.h"
#include "imaging/image.h"

namespace glimmerdeck::thumbnails {

inline constexpr int kThumbnailQuality = 88;
inline constexpr int kPlaceholderQuality = 75;

// External programs the renderer runs. The default is the located ffmpeg.
struct RenderTools {
  std::string ffmpeg;
};
RenderTools default_render_tools();

// Media kind by the lower-cased final extension of the source path.
enum class SourceKind { Still, Video, HeifFamily };
SourceKind source_kind(const std::filesystem::path& source);

// Returns the path of an up-to-date thumbnail, rendering it when needed:
// a cached file is returned at once when `rotation` is 0; any other rotation
// renders afresh. Videos and HEIF-family files whose frame cannot be obtained
// get the placeholder. Throws AppError (Image from decoding or encoding, Io
// when the file cannot be created, Invalid for an unsafe key).
std::filesystem::path ensure_thumbnail(const std::filesystem::path& root, const std::filesystem::path& source,
                                       std::string_view key, std::string_view size_key, std::int32_t rotation,
                                       const RenderTools& tools);
std::filesystem::path ensure_thumbnail(const std::filesystem::path& root, const std::filesystem::path& source,
                                       std::string_view key, std::string_view size_key, std::int32_t rotation);

// A square RGB image of side max(pixels, 64) with a vertical grey gradient
// from (245,245,247) at the top to (229,229,231) at the bottom.
imaging::Image placeholder_thumbnail(std::uint32_t pixels);

// Deletes the xs, sm, md and lg files of each key; every error is ignored.
void remove_photo_thumbnails(const std::filesystem::path& root, const std::vector<std::string>& keys);

// Deletes every cached thumbnail file (current and one-level layouts) and
// every file of the preview folder; keeps every folder, files lying directly
// in the root, and anything that is not a thumbnail file. Returns the number
// deleted. When `first_error` is given, the first failed deletion is stored.
std::int64_t delete_cached_images(const std::filesystem::path& root, std::error_code* first_error = nullptr);

// rebake_all_thumbnails: delete_cached_images, failures skipped.
std::int64_t rebake_all_thumbnails(const std::filesystem::path& root);

// The `sha256`-keyed thumbnail path of a photo outside the trash, for the LAN
// server; neither checks nor renders the file. Invalid "photo not found" for
// an unknown, trashed or unhashed photo; Other "thumbs dir not initialized"
// before start-up has chosen the thumbnails root.
std::filesystem::path thumbnail_file_for_photo(db::SharedConnection& conn, std::int64_t photo_id,
                                               std::string_view size_key);

}  // namespace glimmerdeck::thumbnails
