/*
 * Turns one photo into a list of face boxes with embeddings, and swaps that list into the photo's
 * rows in the database. detect_faces shrinks the upright image for the detector, decodes its raw
 * outputs into scored boxes, thins out overlapping ones and cuts a crop per remaining box for the
 * embedder. store_faces takes such a list later and matches it by overlap with the old rows, so
 * that persons and confirmations survive a new run. Each model session has its own lock, and the
 * detector's is taken before the embedder's. Boxes stay fractions of the image throughout; pixels
 * appear only when a crop is cut.
 */
#include "ai/faces/detect.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/faces/inputs.h"
#include "ai/runtime/model_input.h"
#include "ai/registry/models.h"
#include "ai/registry/session_cache.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "imaging/crop.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "thumbnails/opener.h"
#include "util/json.h"
#include "util/numeric.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::faces"); }

// The declared shape is batch, channels, height, width, so index 3 of {1, 3, 240, 320} is the
// width and index 2 the height.
constexpr std::uint32_t kDetWidth = kFaceDetectorInput.side(3);
constexpr std::uint32_t kDetHeight = kFaceDetectorInput.side(2);
constexpr std::uint32_t kEmbedSide = kFaceEmbedderInput.side(3);
constexpr float kFallbackScale = 640.0f;

// The first five detector runs since start-up log what the model answered.
std::atomic<std::int64_t> g_diag_tickets{5};

// Rust-style clamp: a NaN stays NaN (and is stored as null).
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// One face's embedding; empty (with a warning) when the embedder fails.
std::vector<float> embed_face(SessionSlot& embedder, const imaging::Image& img, const std::array<float, 4>& bbox) {
  FacePixelRect r = embedding_crop_rect(bbox, img.width, img.height);
  if (r.width == 0 || r.height == 0) return {};  // a box at the far edge has no pixels to embed
  // The crop comes from the upright image rather than the detector's small copy, so it keeps the
  // detail of the larger picture. It is stretched to a square whatever the proportions of the box.
  imaging::Image face = imaging::to_rgb(imaging::resize_triangle(imaging::crop(img, r.left, r.top, r.width, r.height), kEmbedSide, kEmbedSide));
  // Offset 0 and scale 1 leave the samples in 0 to 255, unlike the detector's input.
  std::vector<float> input = planar_rgb(face, 0.0f, 1.0f);
  // The buffer must hold exactly what the declared shape promises, 3 × 112 × 112 = 37632 floats. A
  // mismatch is a programming error, so it ends the process instead of costing one face.
  if (input.size() != 3u * kEmbedSide * kEmbedSide) {
    log()->critical("arcface_preprocess: NCHW shape");
    std::abort();
  }
  // Declared outside the block so that the results outlive the lock: the session is held just for
  // the run, and the values are read after it is released.
  std::vector<runtime::OutputTensor> outputs;
  {
    std::lock_guard lock(embedder.lock);
    try {
      outputs = embedder.session->run(
          {{std::string(kFaceEmbedderInput.name), runtime::InputTensor::of(input, kFaceEmbedderInput.shape_vector())}});
    } catch (const AppError& e) {
      // A failed run costs this face its embedding and nothing more; detect_faces still keeps the
      // box and score.
      log()->warn("arcface run failed: {}", e.text());
      return {};
    } catch (const std::exception& e) {
      log()->warn("arcface run failed: {}", e.what());
      return {};
    }
  }
  if (outputs.empty()) return {};
  std::vector<float> emb;
  try {
    auto values = outputs.front().floats();
    emb.assign(values.begin(), values.end());
  } catch (const AppError& e) {
    log()->warn("arcface extract failed: {}", e.text());
    return {};
  }
  // Scales the vector to length 1: {3, 4} has the sum 25 and the norm 5, giving {0.6, 0.8}. The
  // floor of 1e-6 keeps an all-zero vector from being divided by zero; it stays all zero.
  // Splitting persons relies on this length when it compares dot products with a fixed threshold.
  float sum = 0.0f;
  for (float v : emb) sum += v * v;
  const float norm = std::max(std::sqrt(sum), 1e-6f);
  for (float& v : emb) v /= norm;
  return emb;
}

// One float output of the detector. The span owns no data, so the output tensors must outlive
// every object of this type.
struct ReadOutput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

// Decodes a scores output with two values per candidate and a boxes output with four. Candidate 3
// has its face score at index 7 and its corners at indices 12 to 15.
std::vector<ScoredBox> candidates_from_pair(const ReadOutput& scores, const ReadOutput& boxes, bool diag) {
  std::vector<ScoredBox> out;
  // The candidate count is the second dimension; a missing, zero or negative one gives no
  // candidates.
  const std::size_t n = scores.shape.size() > 1 && scores.shape[1] > 0 ? static_cast<std::size_t>(scores.shape[1]) : 0;
  if (diag) {
    float best = 0.0f;
    std::size_t over50 = 0, over30 = 0;
    for (std::size_t i = 0; i < n && 2 * i + 1 < scores.values.size(); ++i) {
      float s = scores.values[2 * i + 1];
      best = std::max(best, s);
      over50 += s > 0.5f;
      over30 += s > 0.3f;
    }
    log()->info("[face-diag]   max face-score={:.4f}  over-0.50={} over-0.30={}", best, over50, over30);
  }
  // Only candidates that both outputs hold in full are decoded.
  for (std::size_t i = 0; i < n && 2 * i + 1 < scores.values.size() && 4 * i + 3 < boxes.values.size(); ++i) {
    const float score = scores.values[2 * i + 1];
    if (score < kFaceScoreMin) continue;
    // The model answers two corners, while a ScoredBox holds a corner and a size. Clamping before
    // subtracting keeps the box inside the image: x from 0.25 to 1.5 becomes x 0.25 and width
    // 0.75. Swapped corners give size 0 rather than a negative one.
    const float x1 = clamp01(boxes.values[4 * i]), y1 = clamp01(boxes.values[4 * i + 1]);
    const float x2 = clamp01(boxes.values[4 * i + 2]), y2 = clamp01(boxes.values[4 * i + 3]);
    out.push_back({x1, y1, std::fmax(x2 - x1, 0.0f), std::fmax(y2 - y1, 0.0f), score});
  }
  if (diag) log()->info("[face-diag]   pre-NMS detections={}", out.size());
  return out;
}

// Fallback for a detector that answers one table of rows instead of a pair: four box values, then
// the score, with further columns ignored.
std::vector<ScoredBox> candidates_from_rows(const std::vector<ReadOutput>& outputs) {
  std::vector<ScoredBox> out;
  for (const auto& o : outputs) {
    if (o.shape.size() != 2 || o.shape[1] < 5) continue;
    const std::size_t cols = static_cast<std::size_t>(o.shape[1]);
    const std::size_t rows = o.shape[0] > 0 ? static_cast<std::size_t>(o.shape[0]) : 0;
    // A row is read only if all its columns are there. With 6 columns and 20 values, rows 0 to 2
    // are decoded and row 3, which would need 24, is not.
    for (std::size_t r = 0; r < rows && (r + 1) * cols <= o.values.size(); ++r) {
      const float* v = o.values.data() + r * cols;
      if (v[4] < kFaceScoreMin) continue;
      // The third and fourth values are taken as width and height as they stand, without the
      // corner subtraction of the paired format. A value of 160 becomes 0.25.
      out.push_back({clamp01(v[0] / kFallbackScale), clamp01(v[1] / kFallbackScale), clamp01(v[2] / kFallbackScale),
                     clamp01(v[3] / kFallbackScale), v[4]});
    }
    break;  // later outputs are not looked at
  }
  return out;
}

// The embedding of each old face is irrelevant here: only its box and marks.
struct OldFace {
  std::int64_t id = 0;
  // Empty when the stored text is NULL or cannot be parsed; such a face cannot be matched and
  // hands nothing on.
  std::optional<std::array<float, 4>> bbox;
  std::optional<std::int64_t> person_id;
  std::int64_t verified = 0;
};

// All or nothing: the text must be an array of exactly four numbers. A null, which bbox_text
// writes for a non-finite value, makes the whole box unusable.
std::optional<std::array<float, 4>> parse_box(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array() || j.size() != 4) return std::nullopt;
    std::array<float, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!j[i].is_number()) return std::nullopt;
      b[i] = j[i].get<float>();
    }
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

float iou(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return box_iou({a[0], a[1], a[2], a[3], 0.0f}, {b[0], b[1], b[2], b[3], 0.0f});
}

}  // namespace

// JSON has no notation for NaN or infinity, and printing them bare would make the text unparsable
// for parse_box.
std::string bbox_text(const std::array<float, 4>& bbox) {
  std::string s = "[";
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) s += ',';
    s += std::isfinite(bbox[i]) ? float_text(bbox[i]) : "null";
  }
  return s + "]";
}

// Shifting the bits out, lowest byte first, gives the same blob on any host byte order. 1.0f has
// the bits 0x3F800000 and is stored as 00 00 80 3F; decode_embedding reverses this. An empty
// vector gives an empty blob.
std::vector<unsigned char> encode_embedding(const std::vector<float>& values) {
  std::vector<unsigned char> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<unsigned char>(bits >> (8 * k));
  }
  return out;
}

// A box {0.5, 0.25, 0.25, 0.5} on a 400 × 200 image gives left 200, top 50, width 100 and height
// 100. A box that overhangs is cut: x 0.75 with width 0.5 starts at 300 and keeps 100 of its 200
// pixels.
FacePixelRect embedding_crop_rect(const std::array<float, 4>& bbox, std::uint32_t width, std::uint32_t height) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  // fmax answers the other operand for a NaN, like the floors it stands for.
  const auto x0 = util::saturate_cast<std::uint32_t>(std::fmax(bbox[0] * fw, 0.0f));
  const auto y0 = util::saturate_cast<std::uint32_t>(std::fmax(bbox[1] * fh, 0.0f));
  // Sizes have a floor of one pixel, so a tiny box inside the image still yields a crop.
  const auto cw = util::saturate_cast<std::uint32_t>(std::fmax(bbox[2] * fw, 1.0f));
  const auto ch = util::saturate_cast<std::uint32_t>(std::fmax(bbox[3] * fh, 1.0f));
  FacePixelRect r;
  // Must come before the subtractions below: width - 1 is unsigned and would wrap for an empty
  // image.
  if (width == 0 || height == 0) return r;
  r.left = std::min(x0, width - 1);
  r.top = std::min(y0, height - 1);
  // Saturating: a box starting at the far edge leaves no width, not a wrap.
  r.width = std::min(cw, x0 < width ? width - x0 : 0u);
  r.height = std::min(ch, y0 < height ? height - y0 : 0u);
  return r;
}

// Writes all reds, then all greens, then all blues. On a 320 × 240 image a plane has 76800 values,
// so the pixel at x 2, y 1 goes to 322, 77122 and 153922. The image needs at least three channels,
// which is why both callers convert with to_rgb first.
std::vector<float> planar_rgb(const imaging::Image& rgb, float offset, float scale) {
  const std::size_t plane = static_cast<std::size_t>(rgb.width) * rgb.height;
  std::vector<float> out(plane * 3);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    const std::uint8_t* row = rgb.row(y);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * rgb.width + x;
      for (std::size_t c = 0; c < 3; ++c) {
        out[c * plane + at] = (static_cast<float>(row[x * rgb.channels + c]) - offset) * scale;
      }
    }
  }
  return out;
}

std::vector<FaceDetection> detect_faces(const fs::path& image_path, const std::optional<fs::path>& models_dir) {
  auto det_path = model_file_path(models_dir, "retinaface.onnx");
  // Checked before the image is opened, so a missing detector costs no decoding. A missing
  // embedder is no error; the faces then come back without embeddings.
  if (!det_path) throw AppError::other("retinaface.onnx not found");
  auto emb_path = model_file_path(models_dir, "arcface.onnx");

  const imaging::Image img = thumbnails::open_upright(image_path);
  // The image is stretched to 320 × 240 without keeping its proportions. Since boxes are fractions
  // of each axis, they fit the original image again without correction.
  imaging::Image small = imaging::to_rgb(imaging::resize_triangle(img, kDetWidth, kDetHeight));
  // Maps samples to about -1 to 1: 0 becomes -0.9921875, 127 becomes 0 and 255 becomes 1.
  std::vector<float> input = planar_rgb(small, 127.0f, 0.0078125f);
  if (input.size() != 3u * kDetWidth * kDetHeight) {
    log()->critical("ultraface_preprocess: NCHW shape");
    std::abort();
  }

  SharedSession detector = get_or_load_session(*det_path);
  std::lock_guard det_lock(detector->lock);  // held to the end, embedder runs included
  std::vector<runtime::OutputTensor> outputs;
  try {
    outputs = detector->session->run(
        {{std::string(kFaceDetectorInput.name), runtime::InputTensor::of(input, kFaceDetectorInput.shape_vector())}});
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("ultraface run: {}", e.text()));
  }
  // fetch_sub answers the value before the subtraction, so 5 down to 1 grant a ticket and later
  // runs see 0 or less. A run that throws above uses up no ticket.
  const bool diag = g_diag_tickets.fetch_sub(1) > 0;
  auto logger = log();

  std::vector<ReadOutput> read;
  const auto& names = detector->session->output_names();
  std::optional<std::size_t> scores_at, boxes_at;
  if (diag) logger->info("[face-diag] {} outputs:", image_path.string());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Skipped outputs leave gaps, so positions in `read` can differ from those in `outputs`. Names
    // go by the output's own index, whereas scores_at and boxes_at index `read`.
    if (outputs[i].type != runtime::ElementType::Float) continue;
    ReadOutput o{i < names.size() ? names[i] : std::string(), outputs[i].shape, outputs[i].floats()};
    if (diag) {
      float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
      for (float v : o.values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      logger->info("[face-diag]   '{}' shape={} range=[{:.4f}, {:.4f}]", o.name, shape_text(o.shape), lo, hi);
    }
    // The outputs are told apart by their last dimension, not by name or order: 4 for boxes, 2 for
    // scores. The index is read before the push, so it is the place this output is about to take.
    // If several match, the last one counts.
    if (o.shape.size() == 3 && o.shape[2] == 4) boxes_at = read.size();
    if (o.shape.size() == 3 && o.shape[2] == 2) scores_at = read.size();
    read.push_back(std::move(o));
  }

  std::vector<ScoredBox> candidates;
  if (scores_at && boxes_at) {
    candidates = candidates_from_pair(read[*scores_at], read[*boxes_at], diag);
  } else if (diag) {
    logger->warn("[face-diag] scores or boxes output missing — model output format unexpected");
  }
  // Also reached when the pair was found but no score passed the threshold. The fallback accepts
  // just two-dimensional outputs, so it does not misread the three-dimensional pair.
  if (candidates.empty()) candidates = candidates_from_rows(read);

  std::vector<ScoredBox> kept = non_max_suppression(candidates, kFaceNmsIou);
  if (diag) logger->info("[face-diag]   post-NMS detections={}", kept.size());

  // Stays null without an embedder file, and the loop below then leaves each embedding empty.
  SharedSession embedder;
  if (emb_path) embedder = get_or_load_session(*emb_path);

  std::vector<FaceDetection> faces;
  faces.reserve(kept.size());
  for (const auto& b : kept) {
    FaceDetection f;
    f.bbox = {b.x, b.y, b.w, b.h};
    f.confidence = b.score;
    if (embedder) f.embedding = embed_face(*embedder, img, f.bbox);
    if (diag && faces.empty()) logger->info("[face-diag]   arcface emb len={} (0 means run failed)", f.embedding.size());
    faces.push_back(std::move(f));
  }
  return faces;
}

// Old rows are read and matched first, then deleted, then the new ones are inserted; the matching
// needs data that the delete removes. An empty list simply clears the photo's faces.
void store_faces(db::Connection& conn, std::int64_t photo_id, const std::vector<FaceDetection>& faces) {
  db::Transaction tx(conn);

  std::vector<OldFace> old;
  {
    // The order by id fixes each old face's index, which decides ties in the matching.
    auto st = conn.prepare("SELECT id, bbox, person_id, verified FROM faces WHERE photo_id = ?1 ORDER BY id");
    st.bind(1, photo_id);
    db::each_readable_row(st, [&] {
      OldFace f;
      f.id = st.get_i64(0);
      if (auto text = st.opt_text(1)) f.bbox = parse_box(*text);
      f.person_id = st.opt_i64(2);
      f.verified = st.opt_i64(3).value_or(0);
      old.push_back(f);
    });
  }

  // Best overlapping pairs first (ties: earlier new face, then earlier old
  // face), each face used once. Only old faces that carry user work matter.
  std::vector<std::optional<std::size_t>> inherit(faces.size());
  {
    std::vector<std::tuple<float, std::size_t, std::size_t>> pairs;
    for (std::size_t n = 0; n < faces.size(); ++n) {
      for (std::size_t o = 0; o < old.size(); ++o) {
        // A face with no person still counts when it is verified. discard_person leaves faces in
        // that state, and the mark has to outlive a new detection.
        if (!old[o].bbox || (!old[o].person_id && old[o].verified == 0)) continue;
        float v = iou(faces[n].bbox, *old[o].bbox);
        // The comparison is false for NaN, so no NaN reaches the sort, whose order it would break.
        if (v >= kFaceInheritIou) pairs.emplace_back(v, n, o);
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    });
    // Greedy choice from the best pair down. With new 0 and old 0 at 0.9, new 0 and old 1 at 0.8,
    // and new 1 and old 1 at 0.7, the first pair is taken, the second is skipped because new 0 is
    // used, and new 1 then gets old 1.
    std::vector<bool> old_used(old.size(), false);
    for (const auto& [v, n, o] : pairs) {
      if (inherit[n] || old_used[o]) continue;
      inherit[n] = o;
      old_used[o] = true;
    }
  }

  conn.execute("DELETE FROM faces WHERE photo_id = ?1", photo_id);
  auto ins = conn.prepare_cached(
      "INSERT INTO faces (photo_id, bbox, confidence, embedding, is_pet, person_id, verified) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (std::size_t n = 0; n < faces.size(); ++n) {
    const auto& f = faces[n];
    auto blob = encode_embedding(f.embedding);
    ins->reset();
    ins->bind(1, photo_id).bind(2, bbox_text(f.bbox)).bind(3, static_cast<double>(f.confidence));
    ins->bind_blob(4, blob.data(), blob.size());
    ins->bind(5, std::int64_t{f.is_pet ? 1 : 0});
    if (inherit[n]) {
      const OldFace& o = old[*inherit[n]];
      ins->bind(6, o.person_id).bind(7, o.verified);
    } else {
      ins->bind(6, db::Null{}).bind(7, std::int64_t{0});
    }
    ins->exec();
    // The new row has a new id, so a cover that names the old one must be moved along. The id is
    // fetched right after the insert, before the next insert replaces it.
    if (inherit[n]) {
      conn.execute("UPDATE persons SET cover_face_id = ?1 WHERE cover_face_id = ?2", conn.last_insert_rowid(),
                   old[*inherit[n]].id);
    }
  }
  tx.commit();
}

}  // namespace glimmerdeck::ai
