#pragma once
// The two fingerprints of a photo: the content hash (SHA-256 of the file's
// bytes) and the perceptual hash (256-bit difference hash of a 17 × 16 grey
// thumbnail, Base64).
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::import {

// Readers given a path open it once through the input opener
// (file_safety::open_input: the library database is refused, only a regular
// file is read) and read that descriptor alone; the InputFile forms read a
// file the caller opened that way.

// 64 lower-case hex digits; streams the file through a bounded buffer.
// AppError Io when the file cannot be opened or read, Invalid when the
// opener refuses it.
std::string sha256_file(const std::filesystem::path& path);
std::string sha256_file(const file_safety::InputFile& input);

// 44 characters of padded Base64. AppError Image when the extension names no
// format it hashes (JPEG, PNG, GIF, BMP, TIFF, WebP) or decoding fails.
std::string perceptual_hash(const std::filesystem::path& path);

// The same, with the decoded (header) size of the image.
struct HashedImage {
  std::string phash;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
HashedImage perceptual_hash_with_size(const std::filesystem::path& path);
HashedImage perceptual_hash_with_size(const file_safety::InputFile& input);
// The same from the file's bytes already in memory (`path` names the format
// by its extension, as above); the same hash, bit for bit.
HashedImage perceptual_hash_with_size(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// SHA-256 of bytes in memory, as sha256_file gives for a file holding them.
std::string sha256_bytes(std::span<const std::uint8_t> bytes);

// True for the extensions the perceptual hash decodes.
bool hashable_extension(const std::string& ext);

// The hash of an already decoded 8-bit RGB/RGBA image (alpha ignored).
std::string perceptual_hash_of(const imaging::Image& image);

// The 32 hash bytes from the 17 × 16 resized image.
std::array<std::uint8_t, 32> dhash_bits(const imaging::Image& small);

}  // namespace glimmerdeck::import
