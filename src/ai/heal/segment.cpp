// Foreground segmentation, background removal and sky replacement.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/heal/frame.h"
#include "ai/heal/inputs.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "util/mime.h"
#include "util/numeric.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

// Taken from the declared input, so the resized copy and the tensor shape below cannot drift
// apart.
constexpr std::uint32_t kSegSide = kSegmenterInput.side(3);
// Per-channel mean and deviation in R, G, B order, applied after samples are scaled to 0–1. A red
// sample of 255 becomes (1 - 0.485) / 0.229, about 2.25.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// Decides from the extension of dst alone; JPEG is the one codec treated as having no alpha.
bool format_has_alpha(const std::string& dst) {
  return util::format_of(imaging::lower_extension(dst)).saved != util::ImageCodec::Jpeg;
}

}  // namespace

// Two passes: find the extremes, then map lo to 0 and hi to 1, so -2, 0, 2 become 0, 0.5, 1. A NaN
// fails both comparisons and so does not disturb the extremes.
void normalise_mask(std::vector<float>& values) {
  float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
  for (float v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  // The floor avoids dividing by zero on a flat mask, where v - lo is 0 and each value comes out
  // as 0.
  const float range = std::max(hi - lo, 1e-6f);
  for (float& v : values) {
    const float x = (v - lo) / range;
    v = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);  // a NaN stays NaN and becomes 0 as a byte
  }
}

// Needs mh and mw of at least 1, since mh - 1 and mw - 1 are unsigned; segment_foreground checks
// this before calling.
std::vector<float> scale_mask_bilinear(const float* m, std::uint32_t mh, std::uint32_t mw, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<float> out(static_cast<std::size_t>(width) * height);
  // Dividing by size - 1 puts the last output pixel on the last mask sample: from 320 to 640 wide,
  // x = 639 gives 639 × 319 / 639 = 319. Treating a size of 1 as 2 keeps the divisor at 1 instead
  // of 0.
  const float ydiv = static_cast<float>(std::max(height, 2u) - 1), xdiv = static_cast<float>(std::max(width, 2u) - 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float sy = static_cast<float>(y) * static_cast<float>(mh - 1) / ydiv;
    // The limits keep both rows inside the mask: float rounding cannot push y0 past the end, and
    // on the last row y1 equals y0. With 2 mask rows and 3 output rows, y = 1 gives sy = 0.5, an
    // even blend of both.
    const auto y0 = std::min(util::saturate_cast<std::uint32_t>(sy), mh - 1);
    const std::uint32_t y1 = std::min(y0 + 1, mh - 1);
    const float fy = sy - static_cast<float>(y0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float sx = static_cast<float>(x) * static_cast<float>(mw - 1) / xdiv;
      const auto x0 = std::min(util::saturate_cast<std::uint32_t>(sx), mw - 1);
      const std::uint32_t x1 = std::min(x0 + 1, mw - 1);
      const float fx = sx - static_cast<float>(x0);
      const float top = m[std::size_t{y0} * mw + x0] * (1.0f - fx) + m[std::size_t{y0} * mw + x1] * fx;
      const float bottom = m[std::size_t{y1} * mw + x0] * (1.0f - fx) + m[std::size_t{y1} * mw + x1] * fx;
      out[std::size_t{y} * width + x] = top * (1.0f - fy) + bottom * fy;
    }
  }
  return out;
}

// The folder and model are resolved before the picture is decoded, so a missing model fails early.
// The mask has the size of the decoded source, which callers compare with their own decode.
ForegroundMask segment_foreground(const fs::path& src, const std::optional<fs::path>& models_dir) {
  const fs::path& dir = heal::require_models_dir(models_dir);
  fs::path model = heal::require_model(dir, "u2net.onnx", "U2Net model missing: {}");
  SharedSession slot = get_or_load_session(model);
  imaging::Image img = heal::decode_input(src.string());

  imaging::Image small = imaging::to_rgb(imaging::resize_triangle(img, kSegSide, kSegSide));
  const std::size_t plane = std::size_t{kSegSide} * kSegSide;
  std::vector<float> input(plane * 3, 0.0f);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Interleaved RGB bytes become three consecutive planes: sample c of pixel i goes to c *
      // plane + i.
      input[c * plane + i] = (static_cast<float>(small.pixels[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
    }
  }
  std::vector<runtime::InputTensor> inputs{runtime::InputTensor::of(input, kSegmenterInput.shape_vector())};

  std::lock_guard lock(slot->lock);  // until the mask is at the source's size
  heal::ModelOutput out = heal::run_model(*slot, nullptr, &inputs, "u2net");
  const auto& shape = out.shape;
  // Height and width are read from the end of the shape, so [1, 1, 320, 320] and [320, 320] are
  // both accepted.
  if (shape.size() < 2 || shape[shape.size() - 2] <= 0 || shape.back() <= 0) heal::bad_shape(shape);
  const auto mh = static_cast<std::uint64_t>(shape[shape.size() - 2]), mw = static_cast<std::uint64_t>(shape.back());
  // Dividing avoids an overflowing mh * mw, and the 32-bit limits make the casts below lossless.
  if (mh > out.values.size() / mw || mh > UINT32_MAX || mw > UINT32_MAX) heal::bad_shape(shape);
  normalise_mask(out.values);

  ForegroundMask mask;
  mask.width = img.width;
  mask.height = img.height;
  mask.values = scale_mask_bilinear(out.values.data(), static_cast<std::uint32_t>(mh), static_cast<std::uint32_t>(mw),
                                    img.width, img.height);
  return mask;
}

void remove_background(const BackgroundRemoveRequest& req, const ToolContext& ctx) {
  // Checked before any model work, so a refused destination costs no inference.
  file_safety::check_destination(req.dst, ctx.protect, {req.src});
  heal::require_models_dir(ctx.models_dir);
  ForegroundMask mask = segment_foreground(req.src, ctx.models_dir);
  imaging::Image img = imaging::to_rgba(heal::decode_input(req.src));
  // The file was decoded once for the mask and again here. The loop below indexes pixels by mask
  // position, so the two sizes must agree.
  if (img.width != mask.width || img.height != mask.height) throw AppError::other("source changed while in use");
  // Replaces the source's own alpha: a mask value of 0.5 gives 127.5, stored as 127.
  for (std::size_t i = 0; i < mask.values.size(); ++i) img.pixels[i * 4 + 3] = heal::to_byte(mask.values[i] * 255.0f);
  heal::save_image(req.dst, img);
}

void replace_sky(const SkyReplaceRequest& req, const ToolContext& ctx) {
  file_safety::check_destination(req.dst, ctx.protect, {req.src, req.sky_image});
  heal::require_models_dir(ctx.models_dir);
  ForegroundMask mask = segment_foreground(req.src, ctx.models_dir);
  imaging::Image img = imaging::to_rgba(heal::decode_input(req.src));
  if (img.width != mask.width || img.height != mask.height) throw AppError::other("source changed while in use");
  imaging::Image sky = heal::decode_input(req.sky_image, "sky: ");
  // Stretched to the photo's exact size without keeping proportions, so index i names the same
  // position in both pictures.
  sky = imaging::to_rgba(imaging::resize_triangle(sky, img.width, img.height));
  // The foreground (mask 1) keeps the photo; the background takes the sky.
  for (std::size_t i = 0; i < mask.values.size(); ++i) {
    // A linear blend: photo 200, sky 100 and m = 0.25 give 50 + 75 = 125.
    const float m = mask.values[i];
    for (std::size_t c = 0; c < 3; ++c) {
      const float s = img.pixels[i * 4 + c], k = sky.pixels[i * 4 + c];
      img.pixels[i * 4 + c] = heal::to_byte(s * m + k * (1.0f - m));
    }
    img.pixels[i * 4 + 3] = 255;
  }
  // Alpha is 255 everywhere: a format without alpha loses nothing.
  heal::save_image(req.dst, format_has_alpha(req.dst) ? img : imaging::to_rgb(std::move(img)));
}

}  // namespace glimmerdeck::ai
