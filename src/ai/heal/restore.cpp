// The magic eraser, deblur and style transfer: one image-to-image model at
// 512 × 512, its planar output turned back into an RGB picture.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ai/heal/frame.h"
#include "ai/heal/inputs.h"
#include "core/error.h"
#include "imaging/grey.h"
#include "imaging/nearest.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

// The eraser's side; the restyling models take the same square copy.
constexpr std::uint32_t kSide = kEraserImageInput.side(3);
static_assert(kEraserMaskInput.side(2) == kSide && kEraserMaskInput.side(3) == kSide &&
              kEraserImageInput.side(2) == kSide, "the eraser's image and mask are one square");
constexpr std::uint8_t kMaskOn = 128;

// Planar R, G, B of a kSide × kSide RGB picture, each sample times `scale`.
std::vector<float> planar(const imaging::Image& rgb, float divide_by) {
  const std::size_t plane = std::size_t{kSide} * kSide;
  std::vector<float> out(plane * 3, 0.0f);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) out[c * plane + i] = static_cast<float>(rgb.pixels[i * 3 + c]) / divide_by;
  }
  return out;
}

// One model over the 512 × 512 copy of `src`, written back at the source's
// size; the model's lock is held until `dst` is written.
void run_restyle(const std::string& src, const std::string& dst, const fs::path& model, float divide_by,
                 float out_scale, std::string_view name) {
  SharedSession slot = get_or_load_session(model);
  imaging::Image img = heal::decode_input(src);
  imaging::Image small = imaging::to_rgb(imaging::resize_triangle(img, kSide, kSide));
  std::vector<float> input = planar(small, divide_by);
  std::vector<runtime::InputTensor> inputs{runtime::InputTensor::of(input, {1, 3, kSide, kSide})};

  std::lock_guard lock(slot->lock);
  heal::ModelOutput out = heal::run_model(*slot, nullptr, &inputs, name);
  heal::require_planes(out);
  imaging::Image result = model_output_to_rgb(out.values, out.shape, out_scale);
  heal::save_image(dst, imaging::resize_triangle(result, img.width, img.height));
}

}  // namespace

bool is_plain_style_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

imaging::Image model_output_to_rgb(const std::vector<float>& values, const std::vector<std::int64_t>& shape,
                                   float scale) {
  const auto h = static_cast<std::uint32_t>(shape[2]), w = static_cast<std::uint32_t>(shape[3]);
  imaging::Image img{w, h, 3, {}};
  img.pixels.resize(img.stride() * h);
  const std::size_t plane = std::size_t{w} * h;
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      float v = values[c * plane + i];
      if (scale == 255.0f) v = (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v)) * 255.0f;
      img.pixels[i * 3 + c] = heal::to_byte(v);
    }
  }
  return img;
}

void magic_erase(const HealRequest& req, const ToolContext& ctx) {
  file_safety::check_destination(req.dst, ctx.protect, {req.src, req.mask_png});
  const fs::path& dir = heal::require_models_dir(ctx.models_dir);
  fs::path model =
      heal::require_model(dir, "lama.onnx", "LaMa model missing at {}. Download lama.onnx from the model registry.");
  SharedSession slot = get_or_load_session(model);
  imaging::Image src = imaging::to_rgb(heal::decode_input(req.src));
  imaging::Image mask_pic = heal::decode_input(req.mask_png, "mask: ");

  imaging::Image small = imaging::to_rgb(imaging::resize_triangle(src, kSide, kSide));
  std::vector<std::uint8_t> small_mask = imaging::to_grey(imaging::resize_nearest(mask_pic, kSide, kSide));
  std::vector<float> image_in = planar(small, 255.0f);
  std::vector<float> mask_in(small_mask.size(), 0.0f);
  for (std::size_t i = 0; i < small_mask.size(); ++i) mask_in[i] = small_mask[i] >= kMaskOn ? 1.0f : 0.0f;
  std::vector<std::pair<std::string, runtime::InputTensor>> inputs{
      {std::string(kEraserImageInput.name), runtime::InputTensor::of(image_in, kEraserImageInput.shape_vector())},
      {std::string(kEraserMaskInput.name), runtime::InputTensor::of(mask_in, kEraserMaskInput.shape_vector())}};

  std::lock_guard lock(slot->lock);  // until dst is written
  heal::ModelOutput out = heal::run_model(*slot, &inputs, nullptr, "lama");
  if (out.shape.size() != 4) heal::bad_shape(out.shape);
  heal::require_planes(out);
  imaging::Image filled =
      imaging::resize_triangle(model_output_to_rgb(out.values, out.shape, 255.0f), src.width, src.height);
  // Only the painted region takes the model's pixels; the rest stays the photo's.
  std::vector<std::uint8_t> full_mask = imaging::to_grey(imaging::resize_nearest(mask_pic, src.width, src.height));
  for (std::size_t i = 0; i < full_mask.size(); ++i) {
    if (full_mask[i] < kMaskOn) continue;
    for (std::size_t c = 0; c < 3; ++c) src.pixels[i * 3 + c] = filled.pixels[i * 3 + c];
  }
  heal::save_image(req.dst, src);
}

void deblur_image(const UnblurRequest& req, const ToolContext& ctx) {
  file_safety::check_destination(req.dst, ctx.protect, {req.src});
  const fs::path& dir = heal::require_models_dir(ctx.models_dir);
  fs::path model = heal::require_model(dir, "deblur.onnx", "Deblur model missing: {}");
  run_restyle(req.src, req.dst, model, 255.0f, 255.0f, "deblur");
}

void apply_style_model(const StyleTransferRequest& req, const ToolContext& ctx) {
  file_safety::check_destination(req.dst, ctx.protect, {req.src});
  const fs::path& dir = heal::require_models_dir(ctx.models_dir);
  // The id becomes part of a file name: anything but a plain name is refused
  // before a path is looked at, whatever exists outside the models folder.
  const std::string file = "style_" + req.style_id + ".onnx";
  const std::string missing = fmt::format("Style '{}' model missing: {{}}", req.style_id);
  if (!is_plain_style_id(req.style_id)) throw AppError::other(fmt::format("Style '{}' model missing: {}", req.style_id, (dir / file).string()));
  fs::path model = heal::require_model(dir, file, missing);
  run_restyle(req.src, req.dst, model, 1.0f, 1.0f, "style");
}

}  // namespace glimmerdeck::ai
