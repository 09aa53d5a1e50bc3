#pragma once
// The one routine that turns an image file into pixels for the thumbnailer
// and the AI code. HEIC, HEIF and AVIF are decoded with libheif through the
// image library; when that fails they go through a temporary JPEG written by
// the external ffmpeg. Synchronous, stateless, safe from several threads.
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/image.h"

namespace glimmerdeck::thumbnails {

// Decodes the file (the decoder is chosen by the final extension). Throws
// AppError::image from the decoder, or AppError::other
// "ffmpeg decode failed: {path}" when the HEIF-family conversion fails.
imaging::Image open_image(const std::filesystem::path& path, const imaging::DecodeOptions& options = {});

// open_image without alpha, resized with the Lanczos filter to exactly
// width × height. Formats the image layer decodes itself stream their rows
// into the resize, so the decoded image is never held whole.
imaging::Image open_image_resized(const std::filesystem::path& path, imaging::DecodeOptions options,
                                  std::uint32_t width, std::uint32_t height);

// Whether the final extension is heic, heif or avif (ASCII case ignored).
bool is_heif_family(const std::filesystem::path& path);

// A fresh `<temp>/<prefix><uuid>.jpg` path (absolute).
std::filesystem::path temp_jpeg_path(std::string_view prefix);

// Runs ffmpeg (argv[0] = program) and reports whether it started, exited
// with 0 and left a file at `output`. Output streams are discarded.
bool run_ffmpeg_to(const std::vector<std::string>& argv, const std::filesystem::path& output);

}  // namespace glimmerdeck::thumbnails
