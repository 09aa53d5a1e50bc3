/*
 * Turns 8-bit images into the normalised planar float tensors an image model is fed, and thins
 * lists of scored boxes by overlap. letterbox_to_tensor scales, converts to RGB, places the result
 * on a grey canvas and normalises the whole canvas, padding included; rgb_to_planar does only the
 * last step, at the size given. non_max_suppression decides through box_iou. The functions keep no
 * state between calls.
 */
#include "ai/runtime/model_input.h"

#include <algorithm>
#include <cstring>

#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "util/numeric.h"

namespace glimmerdeck::ai {

namespace {

constexpr std::uint8_t kPadGrey = 114;

// Three channels pass through, a fourth is dropped, and one or two channels repeat the first
// sample, so the result can be copied at three bytes a pixel.
imaging::Image to_rgb8(const imaging::Image& img) {
  if (img.channels == 3) return img;
  imaging::Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = 3;
  out.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = img.pixels.data() + i * img.channels;
    std::uint8_t* d = out.pixels.data() + i * 3;
    if (img.channels >= 3) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];  // grey (with or without alpha)
    }
  }
  return out;
}

}  // namespace

// Steps through three bytes a pixel without looking at the channel count, so another layout has to
// be converted first.
std::vector<float> rgb_to_planar(const imaging::Image& rgb, const std::array<float, 3>& mean,
                                 const std::array<float, 3>& std_dev) {
  const std::size_t plane = static_cast<std::size_t>(rgb.width) * rgb.height;
  std::vector<float> out(plane * 3);
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      out[c * plane + i] = (static_cast<float>(rgb.pixels[i * 3 + c]) / 255.0f - mean[c]) / std_dev[c];
  return out;
}

std::vector<float> letterbox_to_tensor(const imaging::Image& image, std::uint32_t side,
                                       const std::array<float, 3>& mean, const std::array<float, 3>& std_dev) {
  const std::uint32_t w = image.width, h = image.height;
  const float s = static_cast<float>(side);
  // A 1280×640 image with side 640 gets scale 0.5, size 640×320 and offsets 0 and 160. The cap of
  // 1 leaves smaller images at their own size.
  float scale = std::min(s / static_cast<float>(std::max(w, h)), 1.0f);
  std::uint32_t nw = util::saturate_cast<std::uint32_t>(static_cast<float>(w) * scale);
  std::uint32_t nh = util::saturate_cast<std::uint32_t>(static_cast<float>(h) * scale);
  // The offsets use the truncated sizes, before a zero is raised to one.
  std::uint32_t off_x = nw <= side ? (side - nw) / 2 : 0;
  std::uint32_t off_y = nh <= side ? (side - nh) / 2 : 0;
  // A 1280×1 image with side 640 has height 0.5, truncated to 0: the offset becomes 320, and only
  // then is the height raised to 1.
  nw = std::max(nw, 1u);
  nh = std::max(nh, 1u);

  imaging::Image placed;
  if (w > 0 && h > 0 && !image.pixels.empty()) placed = to_rgb8(imaging::resize_triangle(image, nw, nh));

  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(side) * side * 3, kPadGrey);
  for (std::uint32_t y = 0; y < placed.height && off_y + y < side; ++y) {
    std::uint32_t cols = std::min(placed.width, side - std::min(off_x, side));
    std::memcpy(canvas.data() + (static_cast<std::size_t>(off_y + y) * side + off_x) * 3, placed.row(y),
                static_cast<std::size_t>(cols) * 3);
  }

  const std::size_t plane = static_cast<std::size_t>(side) * side;
  std::vector<float> tensor(plane * 3, 0.0f);
  for (std::size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c)
      tensor[c * plane + i] = (static_cast<float>(canvas[i * 3 + c]) / 255.0f - mean[c]) / std_dev[c];
  return tensor;
}

float box_iou(const ScoredBox& a, const ScoredBox& b) {
  float ow = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  float oh = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  // Two 2×2 boxes shifted by 1 along x overlap in 1×2 = 2; the union is 4 + 4 − 2 = 6, so the IoU
  // is 1/3.
  float inter = ow * oh;
  float uni = a.w * a.h + b.w * b.h - inter;
  return inter / std::max(uni, 0.000001f);
}

std::vector<ScoredBox> non_max_suppression(std::vector<ScoredBox>& boxes, float threshold) {
  // Highest first; a NaN on either side orders as equal, and stability keeps input order.
  std::stable_sort(boxes.begin(), boxes.end(), [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
  std::vector<ScoredBox> kept;
  while (!boxes.empty()) {
    ScoredBox best = boxes.front();
    kept.push_back(best);
    std::erase_if(boxes, [&](const ScoredBox& b) {
      if (b == best) return false;
      float iou = box_iou(best, b);
      return !(iou <= threshold);  // above the threshold, or NaN
    });
    // Boxes equal to `best` survive the erase above. One copy goes here, so a duplicate leads the
    // next round and is kept in its turn.
    if (!boxes.empty() && boxes.front() == best) boxes.erase(boxes.begin());
  }
  return kept;
}

}  // namespace glimmerdeck::ai
