#pragma once
// JPEG decoding straight through libjpeg-turbo, for the common case where it
// gives exactly the pixels of the general image layer at less cost: a clean
// three-component YCbCr or one-component grey JPEG (baseline or progressive)
// decoded to RGB at full size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/decode.h"

namespace glimmerdeck::imaging {

// Streams the rows of `data` as decode_rows does (RGB, no alpha, strips top to
// bottom). Answers false, having possibly delivered some rows, when the file
// is not such a JPEG or the codec warned or failed on it: the caller then
// decodes it the general way, starting over from `begin`.
// Images needing more than `memory_limit` bytes decoded are left to the
// general path too, which refuses them with its own message.
// With a minimum size the codec's DCT scaling reduces the image on load to
// the smallest scale in eighths (1/8 … 8/8) whose output still covers
// min_width × min_height; those rows are the codec's, not the general path's.
bool decode_jpeg_rows_direct(const std::uint8_t* data, std::size_t size, std::uint64_t memory_limit,
                             const BeginSink& begin, const RowSink& rows, std::uint32_t min_width = 0,
                             std::uint32_t min_height = 0);

// Encodes `height` rows of 8-bit RGB (`stride` bytes apart) as a baseline
// JPEG at `quality` (1..100) on the calling thread, to the same bytes the
// general image layer writes with its metadata stripped: no JFIF header,
// 4:2:0 chroma below quality 90, none from 90 up. Nothing when the codec fails;
// the caller then encodes the general way.
std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb_direct(const std::uint8_t* pixels, std::uint32_t width,
                                                                std::uint32_t height, std::size_t stride,
                                                                int quality);

}  // namespace glimmerdeck::imaging
