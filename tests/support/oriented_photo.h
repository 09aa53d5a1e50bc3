#pragma once
// A phone-style portrait photo: stored sideways (320 × 240) with EXIF
// orientation 6, so it shows 240 × 320. A red square is painted where the
// upright picture's top-left quarter holds it; everything else is mid grey.
#include <cstdint>
#include <filesystem>

#include "imaging/image.h"

namespace glimmerdeck::testkit {

// The red square in the upright picture, as fractions (x, y, w, h).
inline constexpr float kUprightRedBox[4] = {0.125f, 0.125f, 0.25f, 0.25f};

// A mid-grey `width` × `height` RGB image with the box x ∈ [x0, x1),
// y ∈ [y0, y1) painted pure red.
imaging::Image grey_with_red_box(std::uint32_t width, std::uint32_t height, std::uint32_t x0, std::uint32_t y0,
                                 std::uint32_t x1, std::uint32_t y1);

// Writes the image as a JPEG (quality 95) carrying EXIF orientation `code`.
void write_jpeg_with_orientation(const std::filesystem::path& file, const imaging::Image& img, int code);

// Writes the sideways portrait photo described above as a JPEG.
std::filesystem::path write_sideways_portrait(const std::filesystem::path& file);

// Whether the pixel at fractions (fx, fy) of the image is clearly red
// (false outside the image).
bool red_at(const imaging::Image& img, float fx, float fy);

}  // namespace glimmerdeck::testkit
