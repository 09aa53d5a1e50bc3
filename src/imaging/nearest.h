#pragma once
// Exact-size nearest-neighbour resampling: every target pixel copies the
// source pixel under its centre, so two-valued pictures (masks) stay two-valued.
#include <cstdint>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// Returns width × height pixels with the source's channel count; target
// column x reads source column ⌊(x + 0.5) · sw / width⌋ (rows likewise),
// computed in 64-bit integers. Throws AppError::image for an empty source or
// a zero target size.
Image resize_nearest(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace glimmerdeck::imaging
