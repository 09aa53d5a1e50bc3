#pragma once
// Encoders of the shared image layer and the one way files meant for later
// reading are written: a temporary name in the same folder, then a rename, so
// a reader never sees a torn file and concurrent writers leave one whole file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/image.h"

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
// encode_for_extension by the target's extension + write_file_atomic.
void write_image_file(const std::filesystem::path& target, const Image& img);

// Writes `bytes` to `target` through `.<name>.<uuid>.tmp` in the same folder
// and an atomic rename. Throws AppError::io; no partial file is left behind.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// encode_jpeg + write_file_atomic.
void write_jpeg_file(const std::filesystem::path& target, const Image& img, int quality);

}  // namespace glimmerdeck::imaging
