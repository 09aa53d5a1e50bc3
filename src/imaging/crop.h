#pragma once
// Cutting a rectangle out of an image.
#include <cstdint>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// The pixels of the rectangle (left, top, width × height), same channels.
// Throws AppError Image when the rectangle does not lie inside the image.
Image crop(const Image& src, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);

}  // namespace glimmerdeck::imaging
