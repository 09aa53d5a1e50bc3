/*
 * Finds text in a photo with two ONNX models, reads it and stores the lines. run_ocr scales the
 * photo to the detector's input, thresholds the output into a byte map and turns its connected
 * regions into boxes. The boxes are fractions, which carries them from map pixels back to photo
 * pixels whatever the two sizes are. Each box is then cropped from the full-size photo, scaled to
 * the recogniser's height and decoded into one line against the key list. store_ocr_results is a
 * separate step on a database connection, so inference needs no connection.
 */
#include "ai/ocr/ocr.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <sstream>

#include "ai/clip/unicode_text.h"
#include "ai/runtime/model_input.h"
#include "file_safety/input_file.h"
#include "ai/objects/objects.h"
#include "ai/registry/session_cache.h"
#include "core/error.h"
#include "core/logging.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "thumbnails/opener.h"
#include "util/numeric.h"
#include "util/text.h"

namespace glimmerdeck::ai {
namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::ocr"); }

// Input sizes used when a model leaves them open, and the largest declared
// fixed size taken from a model (a larger one falls back to the default and
// the run reports the mismatch).
constexpr std::uint32_t kDetectorSide = 960;
constexpr std::uint32_t kRecogniserHeight = 32;
constexpr std::int64_t kMaxDetectorSide = 4096;
constexpr std::int64_t kMaxRecogniserHeight = 256;

// Dimension `index` of the model's first input when it is declared fixed
// and within 1…limit.
std::optional<std::uint32_t> fixed_input_dim(const runtime::Session& session, std::size_t index, std::int64_t limit) {
  // Callers index the shape as batch, channels, height, width, so 2 asks for the height and 3 for
  // the width. An open dimension given as zero or a negative number fails the range check and
  // yields nullopt, as an oversized one does.
  const auto& infos = session.input_infos();
  if (infos.empty() || infos[0].shape.size() != 4) return std::nullopt;
  const std::int64_t d = infos[0].shape[index];
  if (d < 1 || d > limit) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

std::string error_text(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return app->text();
  return e.what();
}

// Tests existence only and opens nothing; the error_code overload makes a failed status call count
// as false instead of throwing.
bool readable(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

// The rectangle must lie inside src, since nothing is checked here; run_ocr clamps it before the
// call.
imaging::Image crop(const imaging::Image& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  imaging::Image out;
  out.width = w;
  out.height = h;
  out.channels = src.channels;
  out.pixels.resize(static_cast<std::size_t>(w) * h * src.channels);
  for (std::uint32_t r = 0; r < h; ++r)
    std::copy_n(src.row(y + r) + static_cast<std::size_t>(x) * src.channels, static_cast<std::size_t>(w) * src.channels,
                out.row(r));
  return out;
}

}  // namespace

std::vector<TextBox> extract_text_boxes(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height) {
  std::vector<TextBox> boxes;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  // A map shorter than width × height yields no boxes, which keeps every index below n valid in
  // the loops.
  if (width == 0 || height == 0 || map.size() < n) return boxes;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < n; ++start) {
    if (!map[start] || visited[start]) continue;
    // The bounds start inverted, so the first pixel popped sets all four.
    std::uint32_t min_x = width, max_x = 0, min_y = height, max_y = 0;
    // Pixels are marked when pushed, not when popped. Each one therefore enters the stack at most
    // once, and the stack never grows beyond n entries.
    visited[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const auto x = static_cast<std::uint32_t>(p % width), y = static_cast<std::uint32_t>(p / width);
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
      auto push = [&](std::size_t q) {
        if (map[q] && !visited[q]) {
          visited[q] = 1;
          stack.push_back(q);
        }
      };
      // The column checks stop a step left or right from wrapping into the neighbouring row; the
      // row checks keep p ± width inside the map.
      if (x > 0) push(p - 1);
      if (x + 1 < width) push(p + 1);
      if (y > 0) push(p - width);
      if (y + 1 < height) push(p + width);
    }
    const std::uint32_t w = max_x - min_x + 1, h = max_y - min_y + 1;
    if (w < 6 || h < 6) continue;
    // The offset that undoes the detector's shrinking of a text region.
    const double area = static_cast<double>(w) * h, perimeter = 2.0 * (static_cast<double>(w) + h);
    // The area is that of the bounding rectangle, not the count of set pixels. A 20 × 10 region
    // has area 200 and perimeter 60, so d is 5: columns 30…49 and rows 10…19 grow to 25…54 and
    // 5…24. On a 100 × 100 map that gives the box 0.25, 0.05, 0.29, 0.19.
    const double d = area * 1.5 / perimeter;
    // d is a double, so min_x - d goes below zero near the edge instead of wrapping as unsigned,
    // and the clamp can catch it.
    const double left = std::max(min_x - d, 0.0), top = std::max(min_y - d, 0.0);
    const double right = std::min(max_x + d, static_cast<double>(width - 1));
    const double bottom = std::min(max_y + d, static_cast<double>(height - 1));
    const double fw = width, fh = height;
    boxes.push_back({static_cast<float>(left / fw), static_cast<float>(top / fh),
                     static_cast<float>((right - left) / fw), static_cast<float>((bottom - top) / fh)});
  }
  return boxes;
}

std::pair<std::string, float> ctc_greedy_decode(std::span<const float> probs, std::size_t steps, std::size_t classes,
                                                const std::vector<std::string>& keys) {
  // Dividing the length instead of multiplying steps by classes avoids overflow; a tensor too
  // short for its stated shape gives empty text and confidence 0.
  if (classes == 0 || steps > probs.size() / classes) return {std::string(), 0.0f};
  // With 3 keys, 5 classes make class 4 the space, while with 4 classes class 3 is the last key
  // and no class is a space.
  const bool last_is_space = classes == keys.size() + 2;
  std::string text;
  float log_sum = 0.0f;
  std::size_t emitted = 0;
  std::optional<std::size_t> previous;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = probs.data() + t * classes;
    std::size_t best = 0;
    float best_p = std::numeric_limits<float>::lowest();
    for (std::size_t c = 0; c < classes; ++c) {
      // The strict comparison keeps the lowest class on a tie. A row of NaN values beats nothing,
      // so best stays 0, the blank.
      if (row[c] > best_p) {
        best_p = row[c];
        best = c;
      }
    }
    const bool space = last_is_space && best == classes - 1;
    // A run of one class emits once, and a blank in between allows a real double: the classes 1,
    // 1, 0, 1 emit keys[0] twice. previous is empty at the first step and so differs from any
    // class.
    if (best != 0 && previous != best && (best <= keys.size() || space)) {
      if (space) text += ' ';
      else text += keys[best - 1];
      // The floor keeps the logarithm finite when the winning value is zero or negative.
      log_sum += std::log(std::max(best_p, 0.000001f));
      ++emitted;
    }
    // Set on blank steps too; without that, a double letter separated by a blank would collapse
    // into one.
    previous = best;
  }
  if (emitted == 0) return {text, 0.0f};
  // The confidence is the geometric mean of the emitted steps: 0.9 and 0.4 give √0.36 = 0.6.
  // Blanks and repeats do not count, and the cap covers models whose outputs exceed 1.
  return {text, std::min(std::exp(log_sum / static_cast<float>(emitted)), 1.0f)};
}

// Keeps the crop's aspect ratio where the limits allow. At height 32, a 130 × 40 crop has ratio
// 3.25 and width 104, rounded up to 112; a 10 × 40 crop gives 8 and is raised to 32. Zero heights
// are treated as 1, so nothing divides by zero.
std::uint32_t recogniser_width(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t height) {
  height = std::max<std::uint32_t>(height, 1);
  const float ratio = static_cast<float>(crop_width) / static_cast<float>(std::max<std::uint32_t>(crop_height, 1));
  std::uint32_t rw = util::saturate_cast<std::uint32_t>(ratio * static_cast<float>(height));
  const std::uint64_t widest = std::uint64_t{height} * 10;
  std::uint64_t w = rw;
  if (w <= height) w = height;
  if (w >= widest) w = widest;
  // The sums run in 64 bits so that height × 10 and the + 15 cannot wrap; the final cap is itself
  // a multiple of 16.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((w + 15) & ~std::uint64_t{15}, 0xFFFFFFF0u));
}

// Order and position matter: the line at index i is the text of class i + 1. Empty lines in the
// middle are therefore kept, as dropping one would shift every later key.
std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Only a "\r" directly before a line break is removed; on a last line without a break it stays
    // part of the key.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    keys.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return keys;
}

std::vector<OcrLine> run_ocr(const std::filesystem::path& image, const std::optional<std::filesystem::path>& models_dir) {
  if (!models_dir) return {};
  const auto det_path = *models_dir / "dbnet.onnx";
  const auto rec_path = *models_dir / "crnn.onnx";
  const auto keys_path = *models_dir / "ppocr_keys.txt";
  if (!readable(det_path) || !readable(rec_path) || !readable(keys_path)) return {};

  std::string keys_text;
  {
    try {
      keys_text = file_safety::open_input(keys_path, "the character list", file_safety::kSideFileCap).read_all();
    } catch (const file_safety::InputOpenError&) {
      // Only InputOpenError gets this "keys:" text; other exceptions leave run_ocr unchanged.
      throw AppError::other("keys: cannot open " + keys_path.string());
    }
  }
  // Every key lands in ocr_text and the full-text index, which hold UTF-8 only.
  if (util::lossy_utf8(keys_text) != keys_text)
    throw AppError::other("keys: " + util::path_text(keys_path) + " is not valid UTF-8 text");
  const std::vector<std::string> keys = split_keys(keys_text);

  SharedSession det = get_or_load_session(det_path);
  SharedSession rec = get_or_load_session(rec_path);
  imaging::Image photo = imaging::to_rgb(thumbnails::open_upright(image));
  const std::uint32_t iw = photo.width, ih = photo.height;
  if (iw == 0 || ih == 0) return {};

  const std::uint32_t det_h = fixed_input_dim(*det->session, 2, kMaxDetectorSide).value_or(kDetectorSide);
  const std::uint32_t det_w = fixed_input_dim(*det->session, 3, kMaxDetectorSide).value_or(kDetectorSide);
  const std::uint32_t rec_h = fixed_input_dim(*rec->session, 2, kMaxRecogniserHeight).value_or(kRecogniserHeight);
  // Height and width are set independently, so the photo may be distorted here. Because boxes are
  // fractions, multiplying x by the photo's width and y by its height undoes that.
  const imaging::Image det_rgb = imaging::to_rgb(imaging::resize_triangle(photo, det_w, det_h));
  const std::vector<float> det_input = rgb_to_planar(det_rgb, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});

  // This lock is held until the function returns, so the recogniser's lock is taken while it is
  // held. Code that needs both must take them in the same order, or two threads could deadlock.
  std::lock_guard det_lock(det->lock);
  std::vector<runtime::OutputTensor> det_out;
  try {
    det_out = det->session->run_positional({runtime::InputTensor::of(std::span<const float>(det_input), {1, 3, det_h, det_w})});
  } catch (const std::exception& e) {
    throw AppError::other("det run: " + error_text(e));
  }
  std::span<const float> probs;
  try {
    // Thrown inside the try so that the catch below gives it the same "det extract" prefix as a
    // failing floats().
    if (det_out.empty()) throw AppError::other("no output");
    // probs is a span and owns nothing, so det_out has to outlive it.
    probs = det_out[0].floats();
  } catch (const std::exception& e) {
    throw AppError::other("det extract: " + error_text(e));
  }
  const auto& shape = det_out[0].shape;
  if (shape.size() < 2) return {};
  // Taking the last two dimensions accepts both a 1 × 1 × H × W and a 1 × H × W output.
  const std::int64_t mh = shape[shape.size() - 2], mw = shape[shape.size() - 1];
  // The signs are tested before the casts to unsigned. The tensor may hold more than mh × mw
  // values; only the first plane is read.
  if (mh <= 0 || mw <= 0 || static_cast<std::uint64_t>(mh) * static_cast<std::uint64_t>(mw) > probs.size()) return {};
  std::vector<std::uint8_t> map(static_cast<std::size_t>(mh * mw));
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = probs[i] > 0.3f ? 1 : 0;
  const auto boxes = extract_text_boxes(map, static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh));

  std::vector<OcrLine> lines;
  // Runs of the recogniser and how many failed, with the first failure's text:
  // a model that cannot run on any region is reported once per photo.
  std::size_t rec_runs = 0, rec_failures = 0;
  std::string first_failure;
  // Keeps only the first failure's text while counting them all, for the single warning after the
  // loop.
  auto failed = [&](std::string text) {
    if (rec_failures++ == 0) first_failure = std::move(text);
  };
  const auto fiw = static_cast<float>(iw), fih = static_cast<float>(ih);
  for (const auto& box : boxes) {
    const auto bw = util::saturate_cast<std::uint32_t>(std::max(box[2] * fiw, 1.0f));
    const auto bh = util::saturate_cast<std::uint32_t>(std::max(box[3] * fih, 1.0f));
    // Tiny regions are dropped before rec_runs is raised, so they count neither as runs nor as
    // failures.
    if (bw < 4 || bh < 4) continue;
    const auto x0 = util::saturate_cast<std::uint32_t>(std::max(box[0] * fiw, 0.0f));
    const auto y0 = util::saturate_cast<std::uint32_t>(std::max(box[1] * fih, 0.0f));
    // Crops stay inside the photo whatever the box says.
    const std::uint32_t cx = std::min(x0, iw - 1), cy = std::min(y0, ih - 1);
    // cx is at most iw - 1 and cy at most ih - 1, so these subtractions cannot wrap and leave at
    // least one pixel.
    const std::uint32_t cw = std::min(iw - cx, bw), ch = std::min(ih - cy, bh);
    if (cw == 0 || ch == 0) continue;
    // Cut from the full-size photo, not from the detector's scaled copy, so small text keeps its
    // detail.
    const imaging::Image region = crop(photo, cx, cy, cw, ch);
    const std::uint32_t rw = recogniser_width(cw, ch, rec_h);
    const imaging::Image scaled = imaging::to_rgb(imaging::resize_triangle(region, rw, rec_h));
    const std::vector<float> input = rgb_to_planar(scaled, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    std::vector<runtime::OutputTensor> out;
    ++rec_runs;
    {
      // Held for the inference alone; decoding works on out after the lock is released.
      std::lock_guard rec_lock(rec->lock);
      try {
        out = rec->session->run_positional({runtime::InputTensor::of(
            std::span<const float>(input), {1, 3, static_cast<std::int64_t>(rec_h), static_cast<std::int64_t>(rw)})});
      } catch (const std::exception& e) {
        failed(error_text(e));
        continue;
      }
    }
    if (out.empty()) {
      failed("no output");
      continue;
    }
    if (out[0].type != runtime::ElementType::Float) {
      failed("the output is not a float tensor");
      continue;
    }
    if (out[0].shape.size() < 3) {
      failed(fmt::format("the output has {} dimensions, not 3", out[0].shape.size()));
      continue;
    }
    // Read as batch, steps, classes. ctc_greedy_decode checks the two sizes against the tensor's
    // real length.
    const auto t = out[0].shape[1], c = out[0].shape[2];
    if (t < 0 || c < 0) continue;
    auto [text, confidence] = ctc_greedy_decode(out[0].floats(), static_cast<std::size_t>(t),
                                                static_cast<std::size_t>(c), keys);
    // Trimming is only a test for blank text; a line that passes is stored with its outer spaces.
    if (clip::trim_text(text).empty()) continue;
    lines.push_back(OcrLine{std::move(text), confidence, box});
  }
  // One region that ran is enough to silence this, as the model then evidently works.
  if (rec_runs > 0 && rec_failures == rec_runs)
    log()->warn("text recogniser {} could not read any of the {} regions of {}: {}", util::path_text(rec_path),
                rec_runs, util::path_text(image), first_failure);
  return lines;
}

void store_ocr_results(db::Connection& conn, std::int64_t photo_id, const std::vector<OcrLine>& lines) {
  {
    db::Transaction tx(conn);
    // Shares a transaction with the inserts, so if one of them throws, the photo keeps its earlier
    // rows.
    conn.execute("DELETE FROM ocr_text WHERE photo_id = ?1", photo_id);
    for (const auto& line : lines) {
      std::optional<std::string> bbox;
      if (line.bbox) bbox = bbox_json_text(*line.bbox);
      conn.execute("INSERT INTO ocr_text (photo_id, text, confidence, bbox) VALUES (?1, ?2, ?3, ?4)", photo_id,
                   line.text, static_cast<double>(line.confidence), bbox);
    }
    tx.commit();
  }
  // From here on the rows are committed, so a failure in the full-text step cannot undo them.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " " : "") + lines[i].text;
  std::string filename;
  try {
    // A missing photo row or a failed lookup leaves the name empty, and the full-text entry is
    // still attempted with the text.
    auto st = conn.prepare_cached("SELECT filename FROM photos WHERE id = ?1");
    st->bind(1, photo_id);
    if (st->step()) filename = st->opt_text(0).value_or("");
  } catch (const AppError&) {
  }
  // The full-text table is contentless: the delete is refused and ignored,
  // so earlier entries keep matching; the new entry adds the new words.
  try {
    conn.execute("DELETE FROM photos_fts WHERE rowid = ?1", photo_id);
  } catch (const AppError&) {
  }
  try {
    conn.execute(
        "INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (?1, ?2, '', ?3, '')", photo_id,
        filename, joined);
  } catch (const AppError&) {
  }
}

}  // namespace glimmerdeck::ai
