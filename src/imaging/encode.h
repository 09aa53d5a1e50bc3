#pragma once
// Encoders of the shared image layer and the one way files meant for later
// reading are written: a temporary name in the same folder, then a rename, so
// a reader never sees a torn file and concurrent writers leave one whole file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

// A file written under `.<name>.<uuid>.tmp` beside `target` (created new,
// mode 0644) and renamed onto `target` by commit(), so a reader never sees a
// torn file and concurrent writers leave one whole file. Dropped before a
// successful commit(), it closes and removes the temporary file. Every
// failure throws AppError::io naming the target.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Appends all of `bytes` (write_all_bytes).
  void write(std::string_view bytes);
  void write(std::span<const std::uint8_t> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Closes and renames into place; called once, after the last write.
  void commit();
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_, temp_;
  int fd_ = -1;
};

// Writes all of `bytes` at the file's position; large writes go through a
// pipe (vmsplice + splice), which is much cheaper than write() on some
// machines, and fall back to write() where the file takes no splice. Throws
// AppError Io naming `what`.
void write_all_bytes(int fd, std::string_view bytes, const std::string& what);

// Writes `bytes` to `target` through an AtomicFile. Throws AppError::io; no
// partial file is left behind.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// encode_jpeg + write_file_atomic.
void write_jpeg_file(const std::filesystem::path& target, const Image& img, int quality);

}  // namespace glimmerdeck::imaging
