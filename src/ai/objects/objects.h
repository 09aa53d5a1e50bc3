#pragma once
// Object detection with a YOLO-family model over the 80 common object
// classes: candidates above the layout's threshold, thinned per label by
// non-maximum suppression, boxes as fractions of the 640 × 640 canvas.
// The photo is analysed turned upright by its EXIF orientation and without
// the user's rotation, so the canvas holds the picture as its unrotated
// thumbnail shows it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

struct Detection {
  std::string label;
  std::string kind = "object";
  std::optional<std::array<float, 4>> bbox;  // x, y, w, h
  float confidence = 0;
};

inline constexpr float kDenseThreshold = 0.35f;
inline constexpr float kEndToEndThreshold = 0.45f;
inline constexpr float kObjectNmsIou = 0.45f;

// The class name of index 0..79, "unknown" otherwise.
std::string_view object_class_name(std::uint64_t index);
// "[a, b, c]".
std::string shape_text(std::span<const std::int64_t> shape);
// Compact [x,y,w,h] with shortest round-trip floats, non-finite as null.
std::string bbox_json_text(const std::array<float, 4>& box);

// Decodes a detector output of the given shape (dense [1, 84, N≥1001] or
// end-to-end [1, N, 6]) into kept detections. Throws AppError::other
// "unexpected yolo output shape: {}" / "unsupported yolo shape {}".
std::vector<Detection> decode_yolo_output(std::span<const float> values, std::span<const std::int64_t> shape);

// Runs "yolov8n.onnx" on the file. Throws AppError::other "yolov8n.onnx not
// found", "yolo tensor: {}", "yolov8 run: {}", "yolo empty output",
// "extract: {}" or the decoder's errors; open_upright and session errors pass.
std::vector<Detection> detect_objects(const std::filesystem::path& image,
                                      const std::optional<std::filesystem::path>& models_dir);

// Replaces the photo's detections (INSERT OR IGNORE per row) in one
// transaction. The caller holds the main connection's lock. Throws Db at the
// first failing statement, with nothing changed.
void store_detections(db::Connection& conn, std::int64_t photo_id, const std::vector<Detection>& detections);

// ai_list_things: (label, kind) pairs with photo count and cover, at most 200.
Json list_things(db::Connection& conn, const std::optional<std::string>& kind);
// Distinct photo ids with a detection of exactly this label, highest first, at most 5000.
std::vector<std::int64_t> query_photos_with_label(db::Connection& conn, const std::string& label);

}  // namespace glimmerdeck::ai
