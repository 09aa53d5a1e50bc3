#pragma once
// Face crops: a face's box with a margin, cut from the photo (or its large
// thumbnail), stretched to a square and kept as a JPEG file in a cache keyed
// by face id and size. Boxes are fractions of the photo turned upright by its
// EXIF orientation alone; the "lg" thumbnail shows exactly that picture only
// while the user's rotation is 0, so a rotated photo is cut from the file
// decoded upright instead.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::ai {

inline constexpr std::uint32_t kDefaultFaceCropSize = 160;
inline constexpr std::uint32_t kMaxFaceCropSize = 2048;
inline constexpr int kFaceCropQuality = 86;

struct FaceCropJob {
  std::string photo_path;
  std::optional<std::string> sha256;
  std::array<float, 4> bbox{};  // x, y, w, h as fractions of the EXIF-upright photo
  std::int64_t face_id = 0;
  std::int32_t rotation = 0;  // the photo's user rotation in degrees
};

// Invalid unless 1 <= size <= 2048.
void check_face_crop_size(std::uint32_t size);

// <parent of root>/face_thumbs/<size>/<face id>.jpg; creates the folder
// (errors ignored: they surface when the file is written).
std::filesystem::path face_crop_path(const std::filesystem::path& thumbs_root, std::int64_t face_id,
                                     std::uint32_t size);

// The pixel rectangle cut for a box on a width × height picture: a quarter of
// the box on each side, clipped at the picture's border.
struct CropRect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
CropRect face_crop_rect(const std::array<float, 4>& bbox, std::uint32_t width, std::uint32_t height);

// The cached file when present, else cuts, scales and writes it. Throws
// AppError: the decoder's error, Other "empty face crop", "create face
// thumb: …" or "encode face thumb: …".
std::filesystem::path crop_face(const std::filesystem::path& thumbs_root, const FaceCropJob& job, std::uint32_t size);

// A cached file is answered before any database access. Throws Db for a
// missing face, Other "bad bbox: …" for a box that is not four numbers.
std::filesystem::path crop_face_by_id(db::Connection& conn, const std::filesystem::path& thumbs_root,
                                      std::int64_t face_id, std::uint32_t size);

// None for a missing face, a database failure or a bad box.
std::optional<FaceCropJob> load_face_crop_job(db::Connection& conn, std::int64_t face_id);
// Jobs of every face that has a person.
std::vector<FaceCropJob> load_person_face_crop_jobs(db::Connection& conn);

// Crops on the data-parallel pool; one entry per job, none where it failed.
std::vector<std::optional<std::filesystem::path>> crop_faces_parallel(const std::filesystem::path& thumbs_root,
                                                                      const std::vector<FaceCropJob>& jobs,
                                                                      std::uint32_t size);
// Crops every job, logs the start and the time taken; answers the job count.
std::size_t prewarm_face_crops(const std::filesystem::path& thumbs_root, const std::vector<FaceCropJob>& jobs,
                               std::uint32_t size);

}  // namespace glimmerdeck::ai
