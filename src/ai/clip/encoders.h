#pragma once
// The CLIP image and text encoders: an image file or a text → an embedding
// divided by its L2 norm, so a dot product of an image and a text vector is
// their cosine similarity. No database access; the caller gives the folder.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/clip/inputs.h"

namespace glimmerdeck::ai {

inline constexpr const char* kClipImageModel = "clip_image.onnx";
inline constexpr const char* kClipTextModel = "clip_text.onnx";
inline constexpr const char* kClipTokenizer = "clip_tokenizer.json";
inline constexpr std::size_t kClipTextIds = kClipTextInput.side(1);

// Divides every value by max(norm, 1e-8), the norm summed in index order in
// a float; a zero vector stays zero and an empty one stays empty.
std::vector<float> l2_normalize(std::vector<float> values);

// Throws AppError::other "models dir not set", "CLIP image model missing: {path}",
// "clip tensor: {}", "clip run: {}", "clip extract: {}"; errors of the session
// cache and of open_upright pass through. The image is embedded turned
// upright by its EXIF orientation (no user rotation), as it is seen.
std::vector<float> embed_image_clip(const std::filesystem::path& image,
                                    const std::optional<std::filesystem::path>& models_dir);

// The ids given to the text model: the tokenizer's ids (special tokens
// added) cut at 77 and padded with 0 to 77. Throws AppError::other
// "tokenizer: {}" / "encode: {}".
std::vector<std::int64_t> clip_text_ids(const std::filesystem::path& tokenizer_file, std::string_view text);

// Throws AppError::other "models dir not set", "CLIP text model or tokenizer
// missing", "tokenizer: {}", "encode: {}", "text tensor: {}", "text run: {}",
// "text extract: {}"; errors of the session cache pass through.
std::vector<float> embed_text_clip(std::string_view text, const std::optional<std::filesystem::path>& models_dir);

}  // namespace glimmerdeck::ai
