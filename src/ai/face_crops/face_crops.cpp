/*
 * Turns a face's stored box into a square JPEG on disk. A call checks the size, builds the cache
 * path and answers an existing file at once; otherwise it decodes the thumbnail or the photo,
 * widens the box into a pixel rectangle, cuts, scales, encodes and writes. Callers with only a
 * face id have the photo's path, hash, box and rotation read from the database first. The batch
 * functions take jobs loaded beforehand, so their worker threads need no database connection.
 */
#include "ai/face_crops/face_crops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>

#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "imaging/crop.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/triangle.h"
#include "thumbnails/layout.h"
#include "thumbnails/opener.h"
#include "file_safety/atomic_file.h"
#include "util/numeric.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::face_crops"); }

// read_face_row reads these columns by position, so both must change together. A photo without an
// orientation value counts as rotation 0.
constexpr const char* kFaceQuery =
    "SELECT p.path, f.bbox, p.sha256, COALESCE(p.orientation, 0) FROM faces f JOIN photos p ON p.id = f.photo_id "
    "WHERE f.id = ?1 LIMIT 1";

bool file_present(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::array<float, 4> parse_bbox(const std::string& text) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::other(fmt::format("bad bbox: {}", e.what()));
  }
  if (!v.is_array() || v.size() != 4) throw AppError::other("bad bbox: expected an array of four numbers");
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Without this test get<double>() would throw the JSON library's own exception, which callers
    // catching AppError would miss.
    if (!v[i].is_number()) throw AppError::other("bad bbox: expected an array of four numbers");
    out[i] = static_cast<float>(v[i].get<double>());
  }
  return out;
}

struct FaceRow {
  std::string path;
  std::string bbox;
  std::optional<std::string> sha256;
  std::int32_t rotation = 0;
};

// The face query; throws Db (the no-rows text for a missing face).
FaceRow read_face_row(db::Connection& conn, std::int64_t face_id) {
  auto st = conn.prepare_cached(kFaceQuery);
  st->bind(1, face_id);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  // Reducing before the cast keeps the stored number within -359 to 359, so it fits 32 bits: 450
  // gives 90 and -90 stays -90.
  return FaceRow{st->get_text(0), st->get_text(1), st->opt_text(2), static_cast<std::int32_t>(st->get_i64(3) % 360)};
}

// An AppError from the thumbnail is swallowed and leads on to the photo; one from the photo
// reaches the caller.
imaging::Image decode_source(const fs::path& thumbs_root, const FaceCropJob& job) {
  const auto& sha256 = job.sha256;
  // A rotated photo's thumbnail is turned by the user's rotation too, away
  // from the frame the boxes are in.
  if (sha256 && imaging::normalize_degrees(job.rotation) == 0) {
    fs::path thumb;
    try {
      thumb = thumbnails::thumbnail_path(thumbs_root, *sha256, "lg");
    } catch (const AppError&) {
      thumb.clear();  // a hash that cannot name a thumbnail has none
    }
    if (!thumb.empty() && file_present(thumb)) {
      try {
        return thumbnails::open_image(thumb);
      } catch (const AppError&) {
        // An unreadable thumbnail falls back to the photo itself.
      }
    }
  }
  return thumbnails::open_upright(job.photo_path);
}

}  // namespace

void check_face_crop_size(std::uint32_t size) {
  if (size < 1 || size > kMaxFaceCropSize) throw AppError::invalid("face crop size must be 1 to 2048");
}

fs::path face_crop_path(const fs::path& thumbs_root, std::int64_t face_id, std::uint32_t size) {
  // The crops go beside the thumbnail folder: root /data/thumbs, size 160 and face 7 give
  // /data/face_thumbs/160/7.jpg. A bare relative root such as "thumbs" has no parent, so
  // face_thumbs is then created inside it.
  fs::path base = thumbs_root.has_parent_path() ? thumbs_root.parent_path() : thumbs_root;
  fs::path dir = base / "face_thumbs" / std::to_string(size);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / (std::to_string(face_id) + ".jpg");
}

// The box grows to one and a half times its width and height. For x 0.5, y 0.25, w 0.25, h 0.5 on
// an 800 × 400 picture, left is (0.5 - 0.0625) × 800 = 350, top is (0.25 - 0.125) × 400 = 50, and
// width and height are both 300.
CropRect face_crop_rect(const std::array<float, 4>& bbox, std::uint32_t width, std::uint32_t height) {
  const float x = bbox[0], y = bbox[1], w = bbox[2], h = bbox[3];
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  // fmax answers the other operand for a NaN, so a NaN box gives the floors.
  const auto left = util::saturate_cast<std::uint32_t>(std::fmax((x - 0.25f * w) * fw, 0.0f));
  const auto top = util::saturate_cast<std::uint32_t>(std::fmax((y - 0.25f * h) * fh, 0.0f));
  const auto cw = util::saturate_cast<std::uint32_t>(std::fmax((0.25f * w * 2.0f + w) * fw, 1.0f));
  const auto ch = util::saturate_cast<std::uint32_t>(std::fmax((0.25f * h * 2.0f + h) * fh, 1.0f));
  CropRect r;
  r.left = std::min(left, width == 0 ? 0u : width - 1);
  r.top = std::min(top, height == 0 ? 0u : height - 1);
  // The size is measured from the unclamped left and top, so a box starting beyond the border
  // comes out empty: left 900 on a width of 800 gives r.left 799 but width 0, which crop_face
  // rejects. The comparison also keeps the unsigned subtraction from wrapping.
  r.width = std::min(left < width ? width - left : 0u, cw);
  r.height = std::min(top < height ? height - top : 0u, ch);
  return r;
}

fs::path crop_face(const fs::path& thumbs_root, const FaceCropJob& job, std::uint32_t size) {
  check_face_crop_size(size);
  fs::path path = face_crop_path(thumbs_root, job.face_id, size);
  // The file name holds only the face id and size, so an existing crop is answered even if the
  // job's box or photo has changed since.
  if (file_present(path)) return path;

  imaging::Image src = decode_source(thumbs_root, job);
  CropRect r = face_crop_rect(job.bbox, src.width, src.height);
  if (r.width == 0 || r.height == 0) throw AppError::other("empty face crop");
  imaging::Image square = imaging::resize_triangle(imaging::crop(src, r.left, r.top, r.width, r.height), size, size);

  std::vector<std::uint8_t> jpeg;
  try {
    jpeg = imaging::encode_jpeg(square, kFaceCropQuality);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("encode face thumb: {}", e.text()));
  }
  try {
    // The presence test above takes whatever file it finds as finished, so a half-written one
    // would be served from then on. Parallel jobs with the same face id may also write this same
    // path.
    file_safety::write_file_atomic(path, jpeg, file_safety::Durability::Cache);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("create face thumb: {}", e.text()));
  }
  return path;
}

fs::path crop_face_by_id(db::Connection& conn, const fs::path& thumbs_root, std::int64_t face_id,
                         std::uint32_t size) {
  // The size is checked before the path is built, because building it creates a folder named after
  // the size.
  check_face_crop_size(size);
  fs::path cached = face_crop_path(thumbs_root, face_id, size);
  if (file_present(cached)) return cached;
  FaceRow row = read_face_row(conn, face_id);
  auto bbox = parse_bbox(row.bbox);
  return crop_face(thumbs_root, FaceCropJob{std::move(row.path), std::move(row.sha256), bbox, face_id, row.rotation},
                   size);
}

std::optional<FaceCropJob> load_face_crop_job(db::Connection& conn, std::int64_t face_id) {
  try {
    FaceRow row = read_face_row(conn, face_id);
    return FaceCropJob{std::move(row.path), std::move(row.sha256), parse_bbox(row.bbox), face_id, row.rotation};
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::vector<FaceCropJob> load_person_face_crop_jobs(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  try {
    auto st = conn.prepare("SELECT id FROM faces WHERE person_id IS NOT NULL");
    // The ids are collected in full before the faces are queried one by one, so the two reads do
    // not interleave.
    db::each_readable_row(st, [&] { ids.push_back(st.get_i64(0)); });
  } catch (const AppError&) {
    return {};
  }
  std::vector<FaceCropJob> jobs;
  for (std::int64_t id : ids) {
    if (auto job = load_face_crop_job(conn, id)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

std::vector<std::optional<fs::path>> crop_faces_parallel(const fs::path& thumbs_root,
                                                         const std::vector<FaceCropJob>& jobs, std::uint32_t size) {
  // Sized up front so that each task writes only its own slot and needs no lock.
  std::vector<std::optional<fs::path>> made(jobs.size());
  tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
    const auto& job = jobs[i];
    try {
      made[i] = crop_face(thumbs_root, job, size);
    } catch (const AppError&) {
    }
  });
  // Answer by face id, so a repeated id shares the one crop that was made.
  std::map<std::int64_t, fs::path> by_id;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // With two jobs for face 7 of which one failed, both entries of the answer get the path the
    // other made. The path depends only on id and size, so it does not matter which success is
    // kept.
    if (made[i]) by_id.emplace(jobs[i].face_id, *made[i]);
  }
  std::vector<std::optional<fs::path>> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) {
    auto it = by_id.find(job.face_id);
    out.push_back(it == by_id.end() ? std::nullopt : std::optional<fs::path>(it->second));
  }
  return out;
}

std::size_t prewarm_face_crops(const fs::path& thumbs_root, const std::vector<FaceCropJob>& jobs,
                               std::uint32_t size) {
  auto logger = log();
  logger->info("[face-thumbs] pre-warming {} cached crops at size {}px…", jobs.size(), size);
  auto start = std::chrono::steady_clock::now();
  // The paths are dropped, so failed crops go unlogged here and still count in the number
  // returned.
  crop_faces_parallel(thumbs_root, jobs, size);
  float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  logger->info("[face-thumbs] pre-warm done in {:.1f}s", secs);
  return jobs.size();
}

}  // namespace glimmerdeck::ai
