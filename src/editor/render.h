#pragma once
// Rendering edits into files: the editor's cached previews, the full-size
// render the export uses, and the two analyses of a photo's unedited file
// (histogram, auto-enhance proposal). Files are decoded with the decoder
// their extension names (contents are not sniffed); the EXIF orientation and
// the user's rotation are applied before the pipeline, as thumbnails do.
// Every file written goes through a temporary name and a rename.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "editor/edit_params.h"
#include "imaging/image.h"
#include "app_state/app_state.h"
#include "util/json.h"

namespace glimmerdeck::editor {

inline constexpr int kPreviewQuality = 75;

// Decodes `source` at full size, turns it by its EXIF orientation and then by
// `orientation_degrees` (the photo's stored clockwise rotation), renders
// `params` and writes the result in the format the destination's extension
// names (any case: jpg/jpeg at quality 75 with alpha dropped, png, webp, gif,
// tif/tiff with the image library's defaults). Throws AppError Image for an
// unknown extension (before anything is written), a decode, encode or write
// failure; a failure leaves no destination file.
void render_edited_file(const std::filesystem::path& source, const EditParams& params,
                        const std::filesystem::path& destination, std::int32_t orientation_degrees);

// The 16 lower-case hex digits naming a preview: SHA-256 of
// "{photo_id}-{max_dim}", then "-{cache_epoch}" when that is not 0, then the
// parameter text's bytes as received.
std::string preview_key(std::int64_t photo_id, std::uint32_t max_dim, std::int64_t cache_epoch,
                        std::string_view params_text);

// The preview's blocking work: decode (a JPEG at a reduced scale that still
// covers the target), orient, shrink to fit max_dim × max_dim (never
// enlarged; at least 1 × 1), parse the text, scale its pixel-valued fields by
// the shrink, render, write a quality-75 JPEG to `out`. Throws AppError Image
// (decode, encode, write) or Json (the text).
void render_preview_task(const std::filesystem::path& source, std::string_view params_text,
                         const std::filesystem::path& out, std::uint32_t max_dim, std::int32_t orientation_degrees);

// editor_render_preview: looks the photo up (the main connection's lock only
// for that), answers an existing preview file at once, else renders it.
// Throws Db "Query returned no rows" for an unknown photo, and what
// render_preview_task throws.
std::filesystem::path editor_render_preview(AppState& state, std::int64_t photo_id, std::string_view params_text,
                                            std::uint32_t max_dim);

// Scales the pixel-valued fields (crop, red-eye, heal spots) of a record for
// an image shrunk by `factor`: half away from zero, sizes that were not 0
// stay at least 1.
void scale_pixel_fields(EditParams& params, double factor);

struct Histogram {
  std::array<std::uint32_t, 256> red{}, green{}, blue{}, luminance{};
};
Json histogram_json(const Histogram& h);

// The analysis copy: the decoded file fitted to 400 × 400 (enlarged too) as RGB.
imaging::Image analysis_copy(const std::filesystem::path& source);
Histogram histogram_of(const imaging::Image& copy);
EditParams auto_enhance_of(const imaging::Image& copy);

Histogram compute_histogram(const std::filesystem::path& source);
EditParams analyze_auto_enhance(const std::filesystem::path& source);

// The commands' bodies (path looked up under the lock, analysis outside it).
Histogram editor_histogram(AppState& state, std::int64_t photo_id);
// The proposal as edit_params_to_json writes it.
std::string editor_auto_enhance(AppState& state, std::int64_t photo_id);

}  // namespace glimmerdeck::editor
