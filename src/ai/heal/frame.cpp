/*
 * Common steps of the image tools, from finding the model file to saving the picture. Lower-level
 * AppErrors are caught at each step and rethrown as Other with a text that names the step. Nothing
 * is kept between calls: the session belongs to the caller's slot, and run_model hands back its
 * own copy of the output, which require_planes checks before a tool reads it as pixels.
 */
#include "ai/heal/frame.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/registry/models.h"
#include "file_safety/input_file.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "file_safety/atomic_file.h"
#include "util/numeric.h"

namespace glimmerdeck::ai::heal {

namespace fs = std::filesystem;

namespace {

// The message is only known at run time, so fmt::runtime is needed to get past fmt's compile-time
// format check.
std::string fill(const std::string& message, const fs::path& path) {
  return fmt::format(fmt::runtime(message), path.string());
}

}  // namespace

const fs::path& require_models_dir(const std::optional<fs::path>& dir) {
  if (!dir || dir->empty()) throw AppError::other("models dir not set");
  return *dir;
}

fs::path require_model(const fs::path& dir, const std::string& file_name, const std::string& missing_message) {
  auto path = model_file_path(dir, file_name);
  if (!path) throw AppError::other(fill(missing_message, dir / file_name));
  return *path;
}

imaging::Image decode_input(const std::string& path, std::string_view prefix) {
  // The caller chose this path: it is opened once and checked (the library
  // database, a FIFO or a device is refused), and the decoder reads that
  // very file.
  try {
    const file_safety::InputFile input = file_safety::open_input(path, "the image");
    return imaging::decode_open_file(path, input.fd());
  } catch (const AppError& e) {
    // Invalid passes through unchanged, so a refused input keeps its kind; any other kind becomes
    // Other with the prefix.
    if (e.kind() == AppError::Kind::Invalid) throw;
    throw AppError::other(std::string(prefix) + e.text());
  }
}

void save_image(const std::string& dst, const imaging::Image& img) {
  try {
    // Encoding finishes in memory first, so a failure here leaves dst untouched.
    auto bytes = imaging::encode_for_extension(img, imaging::lower_extension(dst));
    file_safety::write_file_atomic(dst, bytes, file_safety::Durability::Kept);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("save: {}", e.text()));
  }
}

ModelOutput run_model(SessionSlot& slot, const std::vector<std::pair<std::string, runtime::InputTensor>>* named,
                      const std::vector<runtime::InputTensor>* positional, std::string_view name) {
  std::vector<runtime::OutputTensor> outputs;
  try {
    // A non-null named list wins; otherwise positional is dereferenced, so one of the two must be
    // set.
    outputs = named ? slot.session->run(*named) : slot.session->run_positional(*positional);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("{} run: {}", name, e.text()));
  }
  if (outputs.empty()) throw AppError::other(fmt::format("{} extract: the model has no output", name));
  ModelOutput out;
  try {
    auto values = outputs.front().floats();
    // Copied because outputs ends with this function.
    out.values.assign(values.begin(), values.end());
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("{} extract: {}", name, e.text()));
  }
  out.shape = outputs.front().shape;
  return out;
}

void bad_shape(const std::vector<std::int64_t>& shape) {
  throw AppError::other(fmt::format("unexpected output shape: [{}]", fmt::join(shape, ", ")));
}

void require_planes(const ModelOutput& out) {
  if (out.shape.size() < 4 || out.shape[2] <= 0 || out.shape[3] <= 0) bad_shape(out.shape);
  // Both sizes are known to be positive here, so the division below cannot be by zero. For 512 ×
  // 512, 786432 values give 786432 / 3 / 512 = 512 and pass; one value fewer gives 511 and is
  // refused.
  const auto h = static_cast<std::uint64_t>(out.shape[2]), w = static_cast<std::uint64_t>(out.shape[3]);
  // 3 · h · w <= count, written without a product that could overflow.
  if (h > out.values.size() / 3 / w) bad_shape(out.shape);
}

std::uint8_t to_byte(float v) {
  // Tested first because clamping does not turn a NaN into a number in range.
  if (std::isnan(v)) return 0;
  return util::saturate_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace glimmerdeck::ai::heal
