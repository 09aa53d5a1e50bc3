#pragma once
// The library's standard colour-to-grey conversion: Rec. 709 luma on the
// gamma-encoded samples, rounded half away from zero into 0..255.
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// The grey level of one pixel. `px` points at its first sample; RGB and RGBA
// use the first three samples (alpha is ignored), a one- or two-channel
// pixel is already grey and gives its first sample.
std::uint8_t grey_of(const std::uint8_t* px, std::uint8_t channels = 3);

// The image as width × height grey levels, row-major.
std::vector<std::uint8_t> to_grey(const Image& image);

}  // namespace glimmerdeck::imaging
