#pragma once
// Exact-size resampling with the Lanczos filter of radius 3 (separable, in
// float, pixel centres aligned, edges replicated). Enlarges as well as reduces.
#include <cstdint>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// Returns an image of exactly new_width × new_height with the source's
// channel count. Throws AppError::image for a zero size or an empty source.
Image resize_lanczos3(const Image& src, std::uint32_t new_width, std::uint32_t new_height);

// The size whose longer side is `longest` and whose shorter side keeps the
// proportion: s = longest / max(w, h) in single precision, each side
// round(side · s) half away from zero, at least 1.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_longest_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

// Drops the alpha channel of an RGBA image (RGB is returned unchanged).
Image to_rgb(Image img);

}  // namespace glimmerdeck::imaging
