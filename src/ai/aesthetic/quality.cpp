#include "ai/aesthetic/quality.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/grey.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "thumbnails/opener.h"
#include "util/file_bytes.h"
#include "util/mime.h"

namespace glimmerdeck::ai {
namespace {

// Laplacian standard deviation that counts as fully sharp: its square.
constexpr double kSharpVariance = 1500.0;
constexpr std::uint8_t kExposureLow = 50;
constexpr std::uint8_t kExposureHigh = 205;

}  // namespace

Json quality_score_json(const QualityScore& score) {
  Json out = Json::object();
  out["aesthetic"] = float_json(score.aesthetic);
  out["sharpness"] = float_json(score.sharpness);
  out["exposure"] = float_json(score.exposure);
  out["composite"] = float_json(score.composite);
  return out;
}

imaging::Size quality_fit_size(std::uint32_t width, std::uint32_t height) {
  if (width == kQualitySide && height == kQualitySide) return {width, height};
  const double side = static_cast<double>(kQualitySide);
  const double ratio = std::min(side / static_cast<double>(width), side / static_cast<double>(height));
  auto scaled = [&](std::uint32_t v) {
    const long long r = std::llround(static_cast<double>(v) * ratio);  // halves away from zero
    return static_cast<std::uint32_t>(std::max(1LL, r));
  };
  return {scaled(width), scaled(height)};
}

namespace {

// The score of the measuring copy's grey levels (w × h, row-major).
QualityScore score_grey(const std::vector<std::uint8_t>& grey, std::size_t w, std::size_t h) {
  // Laplacian over the interior pixels; none when a side is below 3.
  double sum = 0.0;
  double sum_sq = 0.0;
  std::size_t count = 0;
  for (std::size_t y = 1; y + 1 < h; ++y) {
    const std::uint8_t* up = grey.data() + (y - 1) * w;
    const std::uint8_t* row = up + w;
    const std::uint8_t* down = row + w;
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const int l = 4 * row[x] - up[x] - down[x] - row[x - 1] - row[x + 1];
      const double ld = static_cast<double>(l);
      sum += ld;
      sum_sq += ld * ld;
      ++count;
    }
  }
  const double n = count == 0 ? 1.0 : static_cast<double>(count);
  const double mean = sum / n;
  // Rounding can leave a flat image a hair below zero; its spread is 0, not NaN.
  const double variance = std::max(0.0, sum_sq / n - mean * mean);
  float sharpness = static_cast<float>(std::sqrt(variance / kSharpVariance));
  if (!(sharpness <= 1.0f)) sharpness = 1.0f;

  std::size_t exposed = 0;
  for (std::uint8_t g : grey) exposed += (g >= kExposureLow && g <= kExposureHigh) ? 1 : 0;
  const std::size_t pixels = w * h == 0 ? 1 : w * h;
  const float exposure = static_cast<float>(exposed) / static_cast<float>(pixels);

  QualityScore s;
  s.sharpness = sharpness;
  s.exposure = exposure;
  s.aesthetic = (0.45f * exposure + 0.55f * sharpness) * 10.0f;
  s.composite = 0.4f * exposure + 0.6f * sharpness;
  return s;
}

// Builds the measuring copy from decoded rows as they arrive: the triangle
// resize's vertical pass takes them strip by strip, so the full-size image is
// never held. The same pixels as resizing the whole decoded image.
class MeasuringCopy {
 public:
  // Called again when a decode starts over: everything starts afresh.
  void begin(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
    fit_ = quality_fit_size(width, height);
    channels_ = channels;
    resizer_.reset();
    grey_.clear();
    if (fit_.width == width && fit_.height == height) {
      grey_.reserve(static_cast<std::size_t>(width) * height);
    } else {
      resizer_ = std::make_unique<imaging::TriangleResizer>(width, height, channels, fit_.width, fit_.height);
    }
    started_ = true;
  }
  void rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
    if (resizer_) {
      resizer_->push_rows(rows, count, stride);
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* px = rows + i * stride;
      for (std::uint32_t x = 0; x < fit_.width; ++x, px += channels_) grey_.push_back(imaging::grey_of(px, channels_));
    }
  }
  // The copy is turned upright by the file's EXIF code before it is scored,
  // as every analysis sees the photo; turning the small copy instead of the
  // decoded photo is the thumbnailer's order (resize, then turn).
  QualityScore score(int exif_code = 1) {
    if (!started_) throw AppError::image("cannot score an empty image");
    if (resizer_) grey_ = imaging::to_grey(resizer_->finish());
    if (exif_code >= 2) {
      imaging::Image grey{fit_.width, fit_.height, 1, std::move(grey_)};
      grey = imaging::apply_upright(std::move(grey), imaging::Upright{exif_code, 0});
      fit_ = {grey.width, grey.height};
      grey_ = std::move(grey.pixels);
    }
    return score_grey(grey_, fit_.width, fit_.height);
  }

 private:
  imaging::Size fit_;
  std::uint8_t channels_ = 3;
  std::unique_ptr<imaging::TriangleResizer> resizer_;
  std::vector<std::uint8_t> grey_;
  bool started_ = false;
};

// A JPEG read once and streamed through the decoder into the measuring copy;
// none when the file cannot be read or decoded that way, or is larger than
// the decode bound lets a photo be.
std::optional<QualityScore> score_jpeg_streamed(const file_safety::InputFile& input, int exif_code) {
  try {
    const auto bytes = util::read_descriptor_at_most(input.fd(), imaging::kDecodeMemoryLimit);
    if (!bytes) return std::nullopt;
    MeasuringCopy copy;
    imaging::decode_rows_from_bytes(
        input.path(), *bytes, [&](std::uint32_t w, std::uint32_t h, std::uint8_t c) { copy.begin(w, h, c); },
        [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) { copy.rows(rows, count, stride); });
    return copy.score(exif_code);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

QualityScore score_turned(const imaging::Image& image, int exif_code) {
  if (image.width == 0 || image.height == 0) throw AppError::image("cannot score an empty image");
  MeasuringCopy copy;
  copy.begin(image.width, image.height, image.channels);
  copy.rows(image.pixels.data(), image.height, image.stride());
  return copy.score(exif_code);
}

}  // namespace

QualityScore score_image_quality(const imaging::Image& image) { return score_turned(image, 1); }

QualityScore score_photo_quality(const std::filesystem::path& path) {
  // JPEGs (no alpha, no HEIF conversion) take the streamed path; anything it
  // cannot do goes through the opener, which also gives the errors.
  // One open serves the orientation, the bytes and the decode.
  const file_safety::InputFile input = imaging::open_image_input(path);
  const int exif_code = thumbnails::exif_orientation_to_apply(input);
  if (util::format_of(imaging::lower_extension(path)).codec == util::ImageCodec::Jpeg) {
    if (auto score = score_jpeg_streamed(input, exif_code)) return *score;
  }
  return score_turned(thumbnails::open_image(input), exif_code);
}

void store_quality_score(db::Connection& conn, std::int64_t photo_id, const QualityScore& score) {
  conn.execute(
      "INSERT INTO quality_scores (photo_id, aesthetic, sharpness, exposure, composite) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(photo_id) DO UPDATE SET aesthetic = excluded.aesthetic, sharpness = excluded.sharpness, "
      "exposure = excluded.exposure, composite = excluded.composite, computed_at = CURRENT_TIMESTAMP",
      photo_id, static_cast<double>(score.aesthetic), static_cast<double>(score.sharpness),
      static_cast<double>(score.exposure), static_cast<double>(score.composite));
}

std::optional<std::int64_t> best_photo_by_quality(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  db::Statement st = conn.prepare("SELECT photo_id FROM quality_scores WHERE photo_id IN (" + placeholders +
                                  ") ORDER BY composite DESC LIMIT 1");
  try {
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    if (!st.step()) return std::nullopt;
    return st.get_i64(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> best_of_burst(db::Connection& conn, std::int64_t burst_id) {
  std::vector<std::int64_t> ids;
  auto st = conn.prepare_cached("SELECT id FROM photos WHERE burst_id = ?1 AND deleted_at IS NULL");
  st->bind(1, burst_id);
  while (st->step()) {
    try {
      ids.push_back(st->get_i64(0));
    } catch (const AppError&) {
      // A row that cannot be read takes no part.
    }
  }
  return best_photo_by_quality(conn, ids);
}

QualityScore score_and_store_photo(db::SharedConnection& db, std::int64_t photo_id) {
  std::string path;
  {
    auto conn = db.lock();
    path = conn->query_opt_text("SELECT path FROM photos WHERE id = ?1", photo_id).value_or("");
  }
  QualityScore score;
  try {
    score = score_photo_quality(path);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    // The scoring task ended abnormally rather than with a scoring error.
    throw AppError::other(e.what());
  }
  auto conn = db.lock();
  store_quality_score(*conn, photo_id, score);
  return score;
}

}  // namespace glimmerdeck::ai
