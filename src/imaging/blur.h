#pragma once
// Gaussian blur of the shared image layer: a separable float kernel of radius
// ceil(3σ) (weights exp(−i²/2σ²), normalised to sum 1), edges replicated,
// each result rounded to the nearest level. Horizontal pass into floats, then
// the vertical pass. Rows run in parallel; the result does not depend on how.
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// The normalised kernel taps for σ, index 0 being the centre, up to the
// radius. A σ that is not a positive finite number gives the single tap {1}.
// The radius is limited to `max_radius` (a wider kernel only repeats edge
// pixels on images this small).
std::vector<float> gaussian_kernel(float sigma, std::uint32_t max_radius);

// Blurs the colour channels (the first three) of an RGB or RGBA image; alpha
// is copied unchanged. An empty image comes back empty.
Image gaussian_blur(const Image& src, float sigma);

// The same blur handed over row by row instead of as an image: row(y, rgb)
// gets row y's blurred colour values, 3 bytes per pixel, once per row, rows
// in parallel. `src` is no longer read once the first row is handed over, so
// row() may write its result into `src` (a stage blending each pixel with its
// blur needs no blurred copy of the image).
using BlurredRow = std::function<void(std::uint32_t y, const std::uint8_t* rgb)>;
void gaussian_blur_rows(const Image& src, float sigma, const BlurredRow& row);

}  // namespace glimmerdeck::imaging
