/*
 * Compresses an in-memory Image to bytes and, on request, puts them in a file. On the libvips
 * route wrap lends the pixels, a save call allocates the output and take_buffer moves it into a
 * vector. RGB JPEG first tries encode_jpeg_rgb_direct, and WebP output also passes through
 * without_webp_metadata. The two extension-driven encoders choose the codec through
 * util::format_of. The file writers finish encoding before they call write_file_atomic, so an
 * encoding error is thrown before that call.
 */
#include "imaging/encode.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/jpeg_rows.h"
#include "imaging/vips_ref.h"
#include "util/mime.h"
#include "util/text.h"

namespace glimmerdeck::imaging {

namespace fs = std::filesystem;

namespace {

// The encoder's failure text: libvips' own, or a generic one when it gave none.
std::string encode_error() {
  std::string text = take_vips_error();
  if (text.empty()) text = "encoding failed";
  return text;
}

// Wraps the pixels without copying; the Image must outlive the wrapper.
VipsRef wrap(const Image& img, bool colour_only) {
  // libvips gets a bare pointer and reads stride × height bytes from it, so a shorter vector has
  // to be refused here.
  if (img.width == 0 || img.height == 0 || (img.channels != 3 && img.channels != 4) ||
      img.pixels.size() < img.stride() * img.height)
    throw AppError::image("cannot encode an empty or malformed image");
  // An encode may be the first libvips call in the process.
  init_vips();
  VipsRef ref;
  ref.p = vips_image_new_from_memory(img.pixels.data(), img.stride() * img.height, static_cast<int>(img.width),
                                     static_cast<int>(img.height), img.channels, VIPS_FORMAT_UCHAR);
  if (!ref.p) throw AppError::image(encode_error());
  if (colour_only && img.channels == 4) {
    VipsRef rgb;
    if (vips_extract_band(ref.p, &rgb.p, 0, "n", 3, nullptr) != 0) throw AppError::image(encode_error());
    std::swap(ref.p, rgb.p);
  }
  return ref;
}

// The libvips savers allocate with GLib and leave the buffer to the caller; it is freed here, so
// `buf` is dead afterwards.
std::vector<std::uint8_t> take_buffer(void* buf, std::size_t len) {
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int. Bytes 10 01 00 00 give 0x110 = 272.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The WebP saver builds an EXIF block (orientation, resolution, version)
// even when told to strip metadata; our encoders keep none, so the EXIF and
// XMP chunks are dropped from its output and the extended header's flags
// for them cleared. The image chunks are kept byte for byte.
std::vector<std::uint8_t> without_webp_metadata(std::vector<std::uint8_t> webp) {
  constexpr std::size_t kHeader = 12;  // "RIFF", size, "WEBP"
  if (webp.size() < kHeader || std::memcmp(webp.data(), "RIFF", 4) != 0 || std::memcmp(webp.data() + 8, "WEBP", 4) != 0)
    return webp;
  std::vector<std::uint8_t> out(webp.begin(), webp.begin() + kHeader);
  std::size_t at = kHeader;
  while (at + 8 <= webp.size()) {
    const std::uint8_t* chunk = webp.data() + at;
    const std::size_t payload = le32(chunk + 4);
    // RIFF pads odd payloads to an even length without counting the pad byte: a payload of 5 takes
    // 8 + 5 + 1 = 14 bytes.
    const std::size_t whole = 8 + payload + (payload & 1);
    if (whole > webp.size() - at) return webp;  // not the shape we wrote: leave it as it is
    const bool metadata = std::memcmp(chunk, "EXIF", 4) == 0 || std::memcmp(chunk, "XMP ", 4) == 0;
    if (!metadata) {
      const std::size_t start = out.size();
      out.insert(out.end(), chunk, chunk + whole);
      // The flags are the first payload byte, 8 past the chunk's start. 0x1C becomes 0x10, so the
      // alpha flag stays. Only the copy is edited, because `webp` may still be returned as it
      // came.
      if (std::memcmp(chunk, "VP8X", 4) == 0 && payload >= 1) out[start + 8] &= static_cast<std::uint8_t>(~0x0Cu);
    }
    at += whole;
  }
  // One to seven stray bytes after the last chunk also mean an unexpected shape.
  if (at != webp.size()) return webp;
  // The RIFF size counts what follows its first 8 bytes, so dropped chunks change it: 272 bytes in
  // all store 264, as 08 01 00 00.
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return out;
}

}  // namespace

// When the direct encoder gives nothing, for instance for a quality outside 1..100, the libvips
// route below decides the outcome. RGBA and malformed images go straight there, where wrap drops
// alpha or throws.
std::vector<std::uint8_t> encode_jpeg(const Image& img, int quality) {
  // RGB is encoded on the calling thread: the image layer's writer hands
  // every strip to a worker thread and back, and the caller sits idle.
  if (img.channels == 3 && img.width > 0 && img.height > 0 && img.pixels.size() >= img.stride() * img.height) {
    if (auto bytes = encode_jpeg_rgb_direct(img.pixels.data(), img.width, img.height, img.stride(), quality))
      return std::move(*bytes);
  }
  VipsRef in = wrap(img, true);
  void* buf = nullptr;
  std::size_t len = 0;
  // The option list is name and value pairs ended by nullptr; without that end libvips would read
  // on past the arguments.
  if (vips_jpegsave_buffer(in.p, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
    throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_png(const Image& img) {
  VipsRef in = wrap(img, false);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_pngsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr) != 0) throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_for_extension(const Image& img, std::string_view ext) {
  const util::ImageCodec codec = util::format_of(ext).saved;
  if (codec == util::ImageCodec::Png) return encode_png(img);
  if (codec == util::ImageCodec::Jpeg) {
    // encode_jpeg would drop the alpha silently, so the refusal has to come before the call.
    if (img.channels == 4) throw AppError::image("JPEG cannot hold an RGBA image");
    // 90 is the lowest quality at which the direct encoder keeps chroma at full resolution.
    return encode_jpeg(img, 90);
  }
  void* buf = nullptr;
  std::size_t len = 0;
  // Only the TIFF and GIF branches set this; the shared check after the chain reads it.
  int rc = 0;
  if (codec == util::ImageCodec::Webp) {
    VipsRef in = wrap(img, false);
    if (vips_webpsave_buffer(in.p, &buf, &len, "lossless", TRUE, "strip", TRUE, nullptr) != 0)
      throw AppError::image(encode_error());
    return without_webp_metadata(take_buffer(buf, len));
  } else if (codec == util::ImageCodec::Tiff) {
    VipsRef in = wrap(img, false);
    rc = vips_tiffsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr);
  } else if (codec == util::ImageCodec::Gif) {
    VipsRef in = wrap(img, false);
    rc = vips_gifsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr);
  } else {
    throw AppError::image(ext.empty() ? std::string("no file extension names an image format")
                                      : "unsupported image format: ." + std::string(ext));
  }
  if (rc != 0) throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

// Only JPEG and WebP differ from encode_for_extension; the rest is passed on to it. RGBA to JPEG
// succeeds here without its alpha, where that function throws.
std::vector<std::uint8_t> encode_with_defaults(const Image& img, std::string_view ext, int jpeg_quality) {
  const util::ImageCodec codec = util::format_of(ext).saved;
  if (codec == util::ImageCodec::Jpeg) return encode_jpeg(img, jpeg_quality);
  if (codec == util::ImageCodec::Webp) {
    VipsRef in = wrap(img, false);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_webpsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr) != 0) throw AppError::image(encode_error());
    return without_webp_metadata(take_buffer(buf, len));
  }
  return encode_for_extension(img, ext);
}

// A target without an extension gives an empty string, which ends in an Image error and no write.
void write_image_file(const fs::path& target, const Image& img, file_safety::Durability durability) {
  auto bytes = encode_for_extension(img, lower_extension(target));
  file_safety::write_file_atomic(target, bytes, durability);
}

// The target's extension is not looked at: the bytes are JPEG under whatever name is given.
void write_jpeg_file(const fs::path& target, const Image& img, int quality, file_safety::Durability durability) {
  auto bytes = encode_jpeg(img, quality);
  file_safety::write_file_atomic(target, bytes, durability);
}

}  // namespace glimmerdeck::imaging
