#pragma once
// The frame the image tools share (internal to src/ai/heal).
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/heal/heal.h"
#include "ai/registry/session_cache.h"
#include "imaging/image.h"

namespace glimmerdeck::ai::heal {

// Other "models dir not set" without a configured folder.
const std::filesystem::path& require_models_dir(const std::optional<std::filesystem::path>& dir);
// The model path, or Other with `missing` (its "{}" filled with the path).
std::filesystem::path require_model(const std::filesystem::path& dir, const std::string& file_name,
                                    const std::string& missing_message);
// The image library's extension-chosen decoder; Other with `prefix` + its text.
imaging::Image decode_input(const std::string& path, std::string_view prefix = {});
// Encodes by `dst`'s extension and writes through a temporary file and a
// rename; Other "save: {}" on any failure.
void save_image(const std::string& dst, const imaging::Image& img);

struct ModelOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};
// Runs the locked session and reads output 0 as floats, with the tool's
// "<name> run: {}" and "<name> extract: {}" texts. The caller holds slot.lock.
ModelOutput run_model(SessionSlot& slot, const std::vector<std::pair<std::string, runtime::InputTensor>>* named,
                      const std::vector<runtime::InputTensor>* positional, std::string_view name);
// Other "unexpected output shape: [1, 3, 512]".
[[noreturn]] void bad_shape(const std::vector<std::int64_t>& shape);
// Checks an [N, C, H, W] output holds three planes of H × W values (H, W > 0).
void require_planes(const ModelOutput& out);

// A float to a byte: clamped to [0, 255], truncated; NaN gives 0.
std::uint8_t to_byte(float v);

}  // namespace glimmerdeck::ai::heal
