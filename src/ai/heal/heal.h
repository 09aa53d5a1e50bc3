#pragma once
// The image tools: background removal and sky replacement (from one
// foreground mask), the magic eraser, deblur and style transfer. Each reads
// `src` (and a second picture where it takes one), runs one model and writes
// `dst` through a temporary file and a rename; nothing is written before the
// last step, and an existing `dst` is left as it was on every failure.
//
// Failures are AppError Other with the texts the functions name, except
// session-cache errors (passed through) and Invalid for a `dst` the
// destination guard refuses (an input of the request, the library database,
// the program's folders, a library photo).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "file_safety/destination_guard.h"

namespace glimmerdeck::ai {

struct BackgroundRemoveRequest {
  std::string src, dst;
};
struct SkyReplaceRequest {
  std::string src, dst, sky_image;
};
struct HealRequest {
  std::string src, dst, mask_png;
};
struct UnblurRequest {
  std::string src, dst;
};
struct StyleTransferRequest {
  std::string src, dst, style_id;
};

// What the command wrapper reads under the main connection's lock.
struct ToolContext {
  std::optional<std::filesystem::path> models_dir;  // the configured folder
  file_safety::ProtectedFiles protect;                    // what no `dst` may name
};

// A W × H mask in row-major order, values in [0, 1]; 1 is foreground.
struct ForegroundMask {
  std::uint32_t width = 0, height = 0;
  std::vector<float> values;
};

// "u2net.onnx" on a 320 × 320 copy, min–max normalised, scaled back to the
// source size with corner-aligned bilinear sampling.
ForegroundMask segment_foreground(const std::filesystem::path& src, const std::optional<std::filesystem::path>& models_dir);
// Source colours with alpha from the mask, written as RGBA (a format without
// alpha fails with "save: …", since the cut-out would be lost).
void remove_background(const BackgroundRemoveRequest& req, const ToolContext& ctx);
// Source where the mask is 1, the stretched sky where it is 0, alpha 255
// (written as RGB into a format without alpha).
void replace_sky(const SkyReplaceRequest& req, const ToolContext& ctx);
// "lama.onnx" at 512 × 512; its output, scaled to the source size, replaces
// the source only where the mask (scaled nearest-neighbour to the source
// size) is at least 128 grey. Written as RGB.
void magic_erase(const HealRequest& req, const ToolContext& ctx);
// "deblur.onnx" on 0–1 samples, output × 255, scaled back; RGB.
void deblur_image(const UnblurRequest& req, const ToolContext& ctx);
// "style_<id>.onnx" on raw 0–255 samples; RGB. An id that is not a plain
// name (letters, digits, '-', '_') names no model.
void apply_style_model(const StyleTransferRequest& req, const ToolContext& ctx);

// Planar [N, C, H, W] float output to an RGB image of W × H from the first
// three planes: scale 255 clamps to [0, 1] and multiplies, scale 1 takes the
// value; then clamped to [0, 255] and truncated. The caller has checked that
// 3 · H · W values exist.
imaging::Image model_output_to_rgb(const std::vector<float>& values, const std::vector<std::int64_t>& shape, float scale);

// Min–max normalisation (range floored at 1e-6, results clamped to [0, 1]).
void normalise_mask(std::vector<float>& values);
// Corner-aligned bilinear scaling of an mh × mw mask to width × height.
std::vector<float> scale_mask_bilinear(const float* mask, std::uint32_t mh, std::uint32_t mw, std::uint32_t width,
                                       std::uint32_t height);
bool is_plain_style_id(std::string_view id);

}  // namespace glimmerdeck::ai
