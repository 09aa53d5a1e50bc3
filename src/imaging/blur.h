#pragma once
// Gaussian blur of the shared image layer: a separable float kernel of radius
// ceil(3σ) (weights exp(−i²/2σ²), normalised to sum 1), edges replicated,
// each result rounded to the nearest level. Horizontal pass into floats, then
// the vertical pass. Rows run in parallel; the result does not depend on how.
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

}  // namespace glimmerdeck::imaging
