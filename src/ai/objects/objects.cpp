/*
 * Finds objects in a photo with a detection model, and stores and queries the results.
 * detect_objects prepares the picture, runs the session under its lock and passes the raw floats
 * to decode_yolo_output, which turns either of two output layouts into labelled boxes and thins
 * overlapping ones. Detection does not touch the database: the caller passes the list to
 * store_detections, which replaces the photo's rows. list_things and query_photos_with_label then
 * read that same table.
 */
#include "ai/objects/objects.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "ai/runtime/model_input.h"
#include "ai/objects/inputs.h"
#include "ai/registry/models.h"
#include "ai/registry/session_cache.h"
#include "core/error.h"
#include "db/rows.h"
#include "thumbnails/opener.h"
#include "util/numeric.h"

namespace glimmerdeck::ai {
namespace {

// The position is the model's class number, from 0 for person to 79 for toothbrush, so reordering
// entries would mislabel detections. The 80 score rows read by decode_yolo_output match this
// count.
constexpr std::array<std::string_view, 80> kClasses{
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Lets the callers catch std::exception and still report an AppError by its own text.
std::string error_text(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return app->text();
  return e.what();
}

}  // namespace

// The index can come straight from model output, so it is checked before the table is read.
std::string_view object_class_name(std::uint64_t index) { return index < kClasses.size() ? kClasses[index] : "unknown"; }

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// JSON has no NaN or infinity, so such a number is written as null, as in [0.25,0.5,null,1].
std::string bbox_json_text(const std::array<float, 4>& box) {
  std::string s = "[";
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) s += ',';
    s += std::isfinite(box[i]) ? float_text(box[i]) : "null";
  }
  return s + "]";
}

// Checks the shape against the data, gathers candidates above the layout's threshold, then
// suppresses overlaps. Only the first batch is read, even if the shape holds more.
std::vector<Detection> decode_yolo_output(std::span<const float> values, std::span<const std::int64_t> shape) {
  if (shape.size() != 3) throw AppError::other("unexpected yolo output shape: " + shape_text(shape));
  std::int64_t total = 1;
  for (auto d : shape) {
    // The division tests for overflow before the multiplication takes place; a zero dimension
    // skips it and makes the total 0.
    if (d < 0 || (d > 0 && total > INT64_MAX / d)) throw AppError::other("dim: invalid shape " + shape_text(shape));
    total *= d;
  }
  if (shape[0] < 1) throw AppError::other("dim: empty batch in shape " + shape_text(shape));
  // With an exact match the index arithmetic below stays in bounds: the last dense read is 83 * n
  // + n - 1, which is 84 * n - 1.
  if (static_cast<std::uint64_t>(total) != values.size())
    throw AppError::other("dim: shape " + shape_text(shape) + " does not match " + std::to_string(values.size()) +
                          " values");
  std::vector<Detection> candidates;
  // The length test keeps the layouts apart: [1, 84, 6] is not dense but 84 end-to-end rows of 6.
  if (shape[1] == 84 && shape[2] >= 1001) {
    const auto n = static_cast<std::size_t>(shape[2]);
    // Values are stored attribute by attribute: rows 0–3 hold the box, rows 4–83 the class scores.
    // With n = 8400, the score of class 2 for candidate 10 is at 6 * 8400 + 10 = 50410.
    auto at = [&](std::size_t row, std::size_t i) { return values[row * n + i]; };  // batch 0
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      float best_score = 0.0f;
      for (std::size_t c = 0; c < 80; ++c) {
        const float s = at(4 + c, i);
        // The strict comparison keeps the lower class on a tie and never picks a NaN. With no
        // positive score, best_score stays 0 and the candidate is dropped.
        if (s > best_score) {
          best_score = s;
          best = c;
        }
      }
      if (best_score < kDenseThreshold) continue;
      const float cx = at(0, i), cy = at(1, i), w = at(2, i), h = at(3, i);
      Detection d;
      d.label = std::string(object_class_name(best));
      // Turns centre and size in canvas pixels into a top-left corner and size as fractions: cx =
      // 320 and w = 128 give x = 256 / 640 = 0.4 and width 0.2.
      d.bbox = std::array<float, 4>{clamp01((cx - 0.5f * w) / 640.0f), clamp01((cy - 0.5f * h) / 640.0f),
                                    clamp01(w / 640.0f), clamp01(h / 640.0f)};
      d.confidence = best_score;
      candidates.push_back(std::move(d));
    }
  } else if (shape[2] == 6) {
    const auto n = static_cast<std::size_t>(shape[1]);
    for (std::size_t i = 0; i < n; ++i) {
      const float* row = values.data() + i * 6;
      // Written as a negated >= so that a NaN score is skipped too; a plain < would let it
      // through.
      if (!(row[4] >= kEndToEndThreshold)) continue;
      const std::uint64_t cls = util::saturate_cast<std::uint64_t>(row[5]);
      Detection d;
      d.label = std::string(object_class_name(cls));
      // Here the row holds two corners, so the size is their difference: x from 64 to 192 gives x
      // = 0.1 and width 0.2.
      d.bbox = std::array<float, 4>{clamp01(row[0] / 640.0f), clamp01(row[1] / 640.0f),
                                    clamp01((row[2] - row[0]) / 640.0f), clamp01((row[3] - row[1]) / 640.0f)};
      d.confidence = row[4];
      candidates.push_back(std::move(d));
    }
  } else {
    throw AppError::other("unsupported yolo shape " + shape_text(shape));
  }
  // Suppression label by label; groups come out in label order.
  std::map<std::string, std::vector<ScoredBox>> groups;
  // Both layouts set bbox, so the dereference is valid. Grouping by label means a person on a
  // bicycle does not suppress the bicycle; boxes labelled unknown share one group whatever their
  // class numbers.
  for (const auto& d : candidates) {
    const auto& b = *d.bbox;
    groups[d.label].push_back(ScoredBox{b[0], b[1], b[2], b[3], d.confidence});
  }
  std::vector<Detection> out;
  for (auto& [label, boxes] : groups) {
    for (const auto& k : non_max_suppression(boxes, kObjectNmsIou)) {
      // Rebuilt from the surviving box, with kind left at its default of object.
      Detection d;
      d.label = label;
      d.bbox = std::array<float, 4>{k.x, k.y, k.w, k.h};
      d.confidence = k.score;
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<Detection> detect_objects(const std::filesystem::path& image,
                                      const std::optional<std::filesystem::path>& models_dir) {
  // Looked up first, so a missing model fails before the photo is opened.
  const auto model = model_file_path(models_dir, "yolov8n.onnx");
  if (!model) throw AppError::other("yolov8n.onnx not found");
  const imaging::Image img = thumbnails::open_upright(image);
  SharedSession session = get_or_load_session(*model);
  const std::vector<float> input = letterbox_to_tensor(img, kObjectDetectorInput.side(3), {0, 0, 0}, {1, 1, 1});
  // Taken after the picture is prepared, so other users of this session do not wait for image
  // work; held until decoding is done.
  std::lock_guard lock(session->lock);
  std::vector<runtime::OutputTensor> outputs;
  try {
    outputs = session->session->run(
        {{std::string(kObjectDetectorInput.name),
          runtime::InputTensor::of(std::span<const float>(input), kObjectDetectorInput.shape_vector())}});
  } catch (const std::exception& e) {
    throw AppError::other("yolov8 run: " + error_text(e));
  }
  if (outputs.empty()) throw AppError::other("yolo empty output");
  // A view into outputs[0], not a copy, so outputs is declared outside the try block and must
  // outlive the decoding.
  std::span<const float> values;
  try {
    values = outputs[0].floats();
  } catch (const std::exception& e) {
    throw AppError::other("extract: " + error_text(e));
  }
  return decode_yolo_output(values, outputs[0].shape);
}

void store_detections(db::Connection& conn, std::int64_t photo_id, const std::vector<Detection>& detections) {
  // One transaction: a failed insert never leaves the photo half cleared.
  db::Transaction tx(conn);
  // Removes the photo's rows of every kind, not just objects. An empty list therefore simply
  // clears the photo.
  conn.execute("DELETE FROM detections WHERE photo_id = ?1", photo_id);
  for (const auto& d : detections) {
    // A detection without a box leaves this unset, which is kept apart from a box whose numbers
    // are null.
    std::optional<std::string> bbox;
    if (d.bbox) bbox = bbox_json_text(*d.bbox);
    conn.execute(
        "INSERT OR IGNORE INTO detections (photo_id, label, bbox, confidence, kind) VALUES (?1, ?2, ?3, ?4, ?5)",
        photo_id, d.label, bbox, static_cast<double>(d.confidence), d.kind);
  }
  tx.commit();
}

// One cached statement serves both cases: a null kind turns the filter off. Photos are counted
// distinctly, so three cars in one photo add 1, and the cover is the lowest photo id in the group.
Json list_things(db::Connection& conn, const std::optional<std::string>& kind) {
  auto st = conn.prepare_cached(
      "SELECT label, kind, COUNT(DISTINCT photo_id), MIN(photo_id) FROM detections\n"
      " WHERE (?1 IS NULL OR kind = ?1) GROUP BY label, kind\n"
      " ORDER BY COUNT(DISTINCT photo_id) DESC LIMIT 200");
  st->bind(1, kind);
  Json out = Json::array();
  db::each_readable_row(*st, [&] {
    Json t = Json::object();
    t["label"] = st->get_text(0);
    t["kind"] = st->get_text(1);
    t["photo_count"] = st->get_i64(2);
    t["cover_photo_id"] = st->get_i64(3);
    out.push_back(std::move(t));
  });
  return out;
}

// DISTINCT is needed because a photo can hold several boxes with one label. Kind is not filtered,
// so a label shared by two kinds returns the photos of both, and the limit cuts off the lowest
// ids.
std::vector<std::int64_t> query_photos_with_label(db::Connection& conn, const std::string& label) {
  auto st = conn.prepare_cached(
      "SELECT DISTINCT photo_id FROM detections WHERE label = ?1 ORDER BY photo_id DESC LIMIT 5000");
  st->bind(1, label);
  std::vector<std::int64_t> ids;
  db::each_readable_row(*st, [&] { ids.push_back(st->get_i64(0)); });
  return ids;
}

}  // namespace glimmerdeck::ai
