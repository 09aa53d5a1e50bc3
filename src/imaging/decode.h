#pragma once
// Decoding image files into imaging::Image with libvips. The decoder is chosen
// from the file's extension alone; the content is never sniffed, so a JPEG named
// ".png" fails as a bad PNG. Every failure is an AppError of kind Image.
//
// A reader given a path opens the file once through the input opener
// (file_safety::open_input: the library database and its companions are never
// opened, only a regular file is read) and reads that descriptor alone, so a
// name swapped after the check reaches nothing; a refused or failed open is an
// Image error like a failed decode. The forms taking an file_safety::InputFile
// read a file the caller opened that way, so one open serves several reads;
// the path it was opened by chooses the loader.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image.h"

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::imaging {

// Pixel memory a single decode may need (width × height × bands × bytes per sample).
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull << 20;

// Starts libvips once per process (thread-safe; every decode calls it) and
// bounds its operation cache. Safe to call repeatedly.
void init_vips();

// The lower-cased (ASCII) final extension of a path, without the dot; empty
// when the name has none or it is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);
// Whether a lower-cased extension names the HEIF family (heic, heif, avif):
// decoded through libheif, which applies the container's turn itself.
bool heif_family_extension(std::string_view lower_ext);

// True when decode_file knows the extension: jpg, jpeg, jpe, png, gif, bmp,
// tif, tiff, webp, heic, heif, avif.
bool decodable_extension(std::string_view lower_ext);

struct DecodeOptions {
  // JPEG only: decode at 1/shrink of the full size (1, 2, 4 or 8) through the
  // codec's DCT scaling. Other formats ignore it and decode at full size.
  int jpeg_shrink = 1;
  // Keep an alpha channel as RGBA; otherwise alpha is dropped (RGB).
  bool keep_alpha = true;
};

// Decodes the whole image into 8-bit RGB (or RGBA when it has alpha and
// keep_alpha is set). Grey images are expanded to RGB; 16-bit and float images
// are reduced to 8 bits. No EXIF orientation is applied.
Image decode_file(const std::filesystem::path& path, const DecodeOptions& options = {});
Image decode_file(const file_safety::InputFile& input, const DecodeOptions& options = {});

// decode_file for a file this process holds open as `fd`: the loader reads
// that very file (through /proc/self/fd), never a name swapped since it was
// opened; `path` chooses the loader and names the file in errors.
Image decode_open_file(const std::filesystem::path& path, int fd, const DecodeOptions& options = {});

// Streams the decoded 8-bit rows (same layout as decode_file) top to bottom
// in strips, never holding the whole image: `begin` gets the size and channel
// count once, then `rows` gets consecutive strips. Errors as decode_file.
using RowSink = std::function<void(const std::uint8_t* rows, std::uint32_t count, std::size_t stride)>;
using BeginSink = std::function<void(std::uint32_t width, std::uint32_t height, std::uint8_t channels)>;
void decode_rows(const std::filesystem::path& path, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows);
void decode_rows(const file_safety::InputFile& input, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows);

// The same at full size without alpha, from the file's bytes already in
// memory (`path` chooses the loader and names the file in errors). A clean
// YCbCr JPEG goes straight through libjpeg-turbo, with the very pixels the
// general path gives; `begin` can then be called a second time when that
// decode gives up half-way and the general path starts over.
void decode_rows_from_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            const BeginSink& begin, const RowSink& rows);

// The largest JPEG shrink (1, 2, 4, 8) whose reduced image is still at least
// min_width × min_height; 1 for other formats or when the header cannot be read.
int jpeg_shrink_for(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height);
int jpeg_shrink_for(const file_safety::InputFile& input, std::uint32_t min_width, std::uint32_t min_height);

// Decodes a JPEG at a reduced scale while keeping it at least min_width ×
// min_height; every other format at full size. For callers that shrink further.
Image decode_file_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                           bool keep_alpha = true);

// decode_rows reduced on load as far as the codec allows while staying at
// least min_width × min_height: a clean YCbCr JPEG through libjpeg-turbo's
// DCT scaling in eighths, any other JPEG in halves through the general path,
// other formats at full size. For callers that shrink further; `begin` can be
// called a second time when the direct decode gives up half-way and the
// general path starts over. Errors as decode_file.
void decode_rows_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows);
void decode_rows_at_least(const file_safety::InputFile& input, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows);

struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bands = 0;
  // EXIF orientation 1..8 as libvips reads it; 1 when absent.
  int orientation = 1;
};

// jpeg_shrink_for with the size taken from a header already read.
int jpeg_shrink_for(const std::filesystem::path& path, const ImageHeader& header, std::uint32_t min_width,
                    std::uint32_t min_height);

// Reads only the header (no pixel decode), loader chosen by extension.
ImageHeader read_image_header(const std::filesystem::path& path);
ImageHeader read_image_header(const file_safety::InputFile& input);

// The file's embedded EXIF block as libvips exposes it ("exif-data"), for
// containers such as HEIF whose metadata the EXIF reader cannot reach itself.
std::optional<std::string> read_exif_blob(const std::filesystem::path& path);
std::optional<std::string> read_exif_blob(const file_safety::InputFile& input);

// The opener's form for images: file_safety::open_input(path, "the image"),
// any refusal or failure as AppError Image with the opener's text.
file_safety::InputFile open_image_input(const std::filesystem::path& path);

}  // namespace glimmerdeck::imaging
