#pragma once
// Text recognition with a detector/recogniser model pair: the detector marks
// text pixels, each connected region is cropped from the photo and read as
// one line by the recogniser, decoded greedily (CTC).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::ai {

struct OcrLine {
  std::string text;
  float confidence = 0;
  std::optional<std::array<float, 4>> bbox;  // fractions of the photo
};

using TextBox = std::array<float, 4>;  // x, y, w, h as fractions of the map

// Regions of 4-connected set pixels (filled with an explicit stack, so a
// map-sized region cannot overflow a thread's stack), kept when at least
// 6 × 6; in scan order. The detector marks shrunken text cores, so each
// region's rectangle is grown on every side by area × 1.5 / perimeter (in
// map pixels) and clamped to the map.
std::vector<TextBox> extract_text_boxes(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height);

// Greedy CTC decoding: class 0 is the blank, class i ≥ 1 is keys[i − 1].
// With exactly keys + 2 classes the last one is a space; any other class
// past the keys emits nothing.
std::pair<std::string, float> ctc_greedy_decode(std::span<const float> probs, std::size_t steps, std::size_t classes,
                                                const std::vector<std::string>& keys);

// The recogniser's input width for a crop scaled to the input height:
// height…10 × height, rounded up to a multiple of 16 (32…320 at height 32).
std::uint32_t recogniser_width(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t height = 32);

// The character list: lines split at "\n", a "\r" before it removed, no
// empty entry after a final line break.
std::vector<std::string> split_keys(std::string_view text);

// Reads the text in the photo. Missing folder or model files: an empty list.
// The models' fixed input sizes are used where they declare them. When every
// recogniser run fails, one warning names the model and the first error.
// Throws AppError::other "keys: {}" (also for a list that is not UTF-8),
// "det tensor: {}", "det run: {}",
// "det extract: {}", "rec tensor: {}"; open_image and session errors pass.
std::vector<OcrLine> run_ocr(const std::filesystem::path& image, const std::optional<std::filesystem::path>& models_dir);

// Replaces the photo's ocr_text rows in one transaction and then adds a
// photos_fts entry (file name and the joined text; its failure ignored).
// The caller holds the main connection's lock. Throws Db.
void store_ocr_results(db::Connection& conn, std::int64_t photo_id, const std::vector<OcrLine>& lines);

}  // namespace glimmerdeck::ai
