/*
 * Checks the rectangle against the source, then copies it row by row into a new image with the
 * same channel count.
 */
#include "imaging/crop.h"

#include <cstring>

#include "core/error.h"
#include "imaging/buffer.h"

namespace glimmerdeck::imaging {

Image crop(const Image& src, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  // Widened so that a rectangle running past the edge cannot wrap around.
  if (static_cast<std::uint64_t>(left) + width > src.width || static_cast<std::uint64_t>(top) + height > src.height) {
    throw AppError::image("crop rectangle outside the image");
  }
  Image out;
  out.width = width;
  out.height = height;
  out.channels = src.channels;
  out.pixels = zeroed_buffer<std::uint8_t>(out.stride() * out.height);
  // In bytes, not pixels: left 10 with 4 channels skips 40 bytes of each source row.
  const std::size_t offset = static_cast<std::size_t>(left) * src.channels;
  // The bounds check above keeps top + y below src.height.
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(out.row(y), src.row(top + y) + offset, out.stride());
  return out;
}

}  // namespace glimmerdeck::imaging
