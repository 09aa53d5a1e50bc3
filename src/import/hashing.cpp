/*
 * Computes a photo's content hash and its perceptual hash, from a path, an open file or bytes in
 * memory. The perceptual forms differ only in where the decoder reads: each checks the extension,
 * then lets hash_decoded stream the rows into a small resizer. The thumbnail's neighbouring grey
 * values are compared to give the bits, which are stored as Base64. An image already decoded skips
 * the streaming but goes through the same bit step.
 */
#include "import/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/grey.h"
#include "imaging/triangle.h"
#include "util/base64.h"
#include "util/file_bytes.h"
#include "util/mime.h"
#include "util/sha256.h"
#include "util/text.h"

namespace glimmerdeck::import {
namespace {

// Sixteen comparisons per row need seventeen columns. With 16 rows that makes 256 bits, the 32
// bytes dhash_bits returns; another size would no longer fit the array or match hashes already
// stored.
constexpr std::uint32_t kHashWidth = 17;
constexpr std::uint32_t kHashHeight = 16;

// Decodes through `decode` into the 17 × 16 resizer and hashes the result.
template <class Decode>
HashedImage hash_decoded(Decode&& decode) {
  // The vertical pass is fed strip by strip; the full image is never held.
  // (A reduced-scale JPEG decode would change the hash bits.)
  std::unique_ptr<imaging::TriangleResizer> resizer;
  HashedImage out;
  // The first callback must run before the second, which uses the resizer it creates.
  decode(
      [&](std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
        // Called again when a decode starts over: the resizer starts afresh.
        out.width = w;
        // The size kept is that of the source image, not of the thumbnail.
        out.height = h;
        resizer = std::make_unique<imaging::TriangleResizer>(w, h, channels, kHashWidth, kHashHeight);
      },
      [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
        resizer->push_rows(rows, count, stride);
      });
  // A decode that never announced a size leaves no resizer to finish.
  if (!resizer) throw AppError::image("image has no pixels");
  const auto bits = dhash_bits(resizer->finish());
  out.phash = util::base64_encode(bits.data(), bits.size());
  return out;
}

// Goes by the extension alone, before any decoding starts.
void require_hashable(const std::string& ext) {
  if (!hashable_extension(ext)) {
    throw AppError::image("The image format could not be determined: unsupported extension \"" + ext + "\"");
  }
}

}  // namespace

bool hashable_extension(const std::string& ext) {
  // Every still image the loaders decode without the HEIF layer.
  const util::ImageCodec codec = util::format_of(ext).codec;
  // The scan asks this too, to decide whether to read a still image into memory whole.
  return codec != util::ImageCodec::None && codec != util::ImageCodec::Heif;
}

std::string sha256_bytes(std::span<const std::uint8_t> bytes) {
  // Room for the largest digest OpenSSL has; SHA-256 sets `len` to 32, and only those bytes become
  // the 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw AppError::io("sha256 unavailable");
  }
  return util::hex_lower(digest, len);
}

std::string sha256_file(const std::filesystem::path& path) {
  return sha256_file(file_safety::open_input(path, "the file"));
}

std::string sha256_file(const file_safety::InputFile& input) { return util::sha256_of_descriptor(input.fd()); }

// `small` must be at least 17 pixels wide and 16 high, as both loops run to the fixed size.
std::array<std::uint8_t, 32> dhash_bits(const imaging::Image& small) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::uint32_t y = 0; y < kHashHeight; ++y) {
    const std::uint8_t* row = small.row(y);
    std::uint8_t grey[kHashWidth];
    for (std::uint32_t x = 0; x < kHashWidth; ++x) grey[x] = imaging::grey_of(row + x * small.channels, small.channels);
    for (std::uint32_t x = 0; x < 16; ++x) {
      // A bit is set where the pixel to the right is brighter, highest bit first. For y = 3 and x
      // = 10 that is byte 7 (2 * 3 + 1) and mask 0x20 (0x80 >> 2). Equal neighbours give 0, so an
      // evenly coloured image hashes to all zeros.
      if (grey[x] < grey[x + 1]) bytes[2 * y + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
  return bytes;
}

std::string perceptual_hash_of(const imaging::Image& image) {
  if (image.channels < 3) throw AppError::image("perceptual hash needs an RGB image");
  // The whole image is in memory here, so it is resized in one call instead of strip by strip.
  const imaging::Image small = imaging::resize_triangle(image, kHashWidth, kHashHeight);
  const auto bits = dhash_bits(small);
  return util::base64_encode(bits.data(), bits.size());
}

std::string perceptual_hash(const std::filesystem::path& path) { return perceptual_hash_with_size(path).phash; }

HashedImage perceptual_hash_with_size(const std::filesystem::path& path) {
  require_hashable(imaging::lower_extension(path));
  imaging::DecodeOptions options;
  options.keep_alpha = false;
  return hash_decoded([&](const imaging::BeginSink& begin, const imaging::RowSink& rows) {
    imaging::decode_rows(path, options, begin, rows);
  });
}

// The descriptor supplies the bytes; the file's path is used here only for its extension.
HashedImage perceptual_hash_with_size(const file_safety::InputFile& input) {
  require_hashable(imaging::lower_extension(input.path()));
  imaging::DecodeOptions options;
  options.keep_alpha = false;
  return hash_decoded([&](const imaging::BeginSink& begin, const imaging::RowSink& rows) {
    imaging::decode_rows(input, options, begin, rows);
  });
}

HashedImage perceptual_hash_with_size(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  require_hashable(imaging::lower_extension(path));
  return hash_decoded([&](const imaging::BeginSink& begin, const imaging::RowSink& rows) {
    imaging::decode_rows_from_bytes(path, bytes, begin, rows);
  });
}

}  // namespace glimmerdeck::import
