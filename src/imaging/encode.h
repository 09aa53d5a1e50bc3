#pragma once
// Encoders of the shared image layer, and encoded images written as files.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::imaging {

// Baseline JPEG of the image's colour channels (alpha is dropped), quality
// 1..100. Throws AppError::image when encoding fails.
std::vector<std::uint8_t> encode_jpeg(const Image& img, int quality);
// PNG, RGB or RGBA as the image is. Throws AppError::image.
std::vector<std::uint8_t> encode_png(const Image& img);

// Encodes in the format a file extension names (lower case, no dot): png,
// webp (lossless), tif/tiff, gif, jpg/jpeg. RGBA needs a format with alpha
// (a JPEG refuses it). Throws AppError::image for an unknown extension, a
// format that cannot hold the image, or an encoder failure.
std::vector<std::uint8_t> encode_for_extension(const Image& img, std::string_view lower_ext);
// The format a lower-case extension names with the image library's own
// default settings (WebP lossy, TIFF and GIF as the library writes them), a
// JPEG at `jpeg_quality` with alpha dropped. Throws AppError::image like
// encode_for_extension.
std::vector<std::uint8_t> encode_with_defaults(const Image& img, std::string_view lower_ext, int jpeg_quality);
// encode_for_extension by the target's extension, written by the atomic
// file writer. Throws AppError Image or Io.
void write_image_file(const std::filesystem::path& target, const Image& img,
                      file_safety::Durability durability = file_safety::Durability::Kept);

// encode_jpeg + file_safety::write_file_atomic.
void write_jpeg_file(const std::filesystem::path& target, const Image& img, int quality,
                     file_safety::Durability durability = file_safety::Durability::Kept);

}  // namespace glimmerdeck::imaging
