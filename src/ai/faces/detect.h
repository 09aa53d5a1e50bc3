#pragma once
// Face detection and embedding for one photo, and storing the result in the
// `faces` table. Detection touches no database; storing runs on the main
// connection, which the caller holds locked.
// Boxes are fractions of the photo turned upright by its EXIF orientation,
// without the user's rotation: the frame of the photo's unrotated
// thumbnail, on which a front end draws them and from which crops are cut.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "imaging/image.h"

namespace glimmerdeck::ai {

struct FaceDetection {
  std::vector<float> embedding;  // L2-normalised; empty without (or after a failed) embedder
  std::array<float, 4> bbox{};   // x, y, w, h as fractions of the image
  float confidence = 0.0f;       // the detector's face score (>= 0.5)
  bool is_pet = false;
};

inline constexpr float kFaceScoreMin = 0.5f;
inline constexpr float kFaceNmsIou = 0.4f;
// A re-detected face takes over the person and confirmation of the old face
// of the same photo it overlaps best, from this IoU on.
inline constexpr float kFaceInheritIou = 0.5f;

// Finds the faces of the image at `image_path` with "retinaface.onnx" of the
// models folder and embeds each with "arcface.onnx" when that file exists.
// Ordered by descending score. Throws AppError: Other "retinaface.onnx not
// found", open_upright's error unchanged, the session cache's error, Other
// "ultraface run: {}".
std::vector<FaceDetection> detect_faces(const std::filesystem::path& image_path,
                                        const std::optional<std::filesystem::path>& models_dir);

// Replaces the photo's faces in one transaction: a new face that overlaps an
// old face with IoU >= 0.5 (best pairs first, one to one) keeps that face's
// person and confirmation, and a person whose cover was that old face gets
// the new one. Throws Db; on failure the old faces stay.
void store_faces(db::Connection& conn, std::int64_t photo_id, const std::vector<FaceDetection>& faces);

// The stored `bbox` text: [x,y,w,h], shortest float texts, null for non-finite.
std::string bbox_text(const std::array<float, 4>& bbox);
// Little-endian 32-bit floats back to back.
std::vector<unsigned char> encode_embedding(const std::vector<float>& values);

// The pixel rectangle of a face box on a width × height image for the
// embedder's crop; zero width or height when the box starts at the far edge.
struct FacePixelRect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
FacePixelRect embedding_crop_rect(const std::array<float, 4>& bbox, std::uint32_t width, std::uint32_t height);

// Planar R, G, B floats of an image already sized to the model's input:
// (sample − offset) × scale.
std::vector<float> planar_rgb(const imaging::Image& rgb, float offset, float scale);

}  // namespace glimmerdeck::ai
