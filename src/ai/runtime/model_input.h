#pragma once
// Inputs and outputs shared by the image models: the letterboxed, normalised
// planar tensor and non-maximum suppression of scored boxes. Pure functions.
#include <array>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace glimmerdeck::ai {

// A box and its score; x, y the left and top edge. Units are the caller's.
struct ScoredBox {
  float x = 0, y = 0, w = 0, h = 0, score = 0;
  bool operator==(const ScoredBox&) const = default;
};

// Shrinks the image (never enlarges) to fit side × side with the triangle
// filter, centres it on a grey (114) RGB canvas and returns the [1, 3, S, S]
// planar tensor of (sample / 255 − mean[c]) / std[c], channels R, G, B.
std::vector<float> letterbox_to_tensor(const imaging::Image& image, std::uint32_t side,
                                       const std::array<float, 3>& mean, const std::array<float, 3>& std_dev);

// The [1, 3, H, W] planar tensor of (sample / 255 − mean[c]) / std[c] of an
// RGB image (three 8-bit channels), channels R, G, B.
std::vector<float> rgb_to_planar(const imaging::Image& rgb, const std::array<float, 3>& mean,
                                 const std::array<float, 3>& std_dev);

// Intersection over union, the union floored at 1e-6.
float box_iou(const ScoredBox& a, const ScoredBox& b);

// Keeps boxes in descending score order (stable; NaN scores compare equal)
// and drops every box whose IoU with a kept box exceeds `threshold`. Exact
// duplicates of a kept box are kept too. `boxes` is consumed.
std::vector<ScoredBox> non_max_suppression(std::vector<ScoredBox>& boxes, float threshold);

}  // namespace glimmerdeck::ai
