#include "imaging/decode.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "imaging/jpeg_rows.h"
#include "util/text.h"

namespace glimmerdeck::imaging {
namespace {

using vips::VImage;
using vips::VOption;

enum class Loader { Jpeg, Png, Gif, Bmp, Tiff, Webp, Heif, None };

Loader loader_for(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return Loader::Jpeg;
  if (ext == "png") return Loader::Png;
  if (ext == "gif") return Loader::Gif;
  if (ext == "bmp") return Loader::Bmp;
  if (ext == "tif" || ext == "tiff") return Loader::Tiff;
  if (ext == "webp") return Loader::Webp;
  if (heif_family_extension(ext)) return Loader::Heif;
  return Loader::None;
}

std::string vips_error_text() {
  std::string text = util::one_line(vips_error_buffer());
  vips_error_clear();
  return text;
}

AppError image_error(const std::filesystem::path& path, std::string_view what) {
  std::string text = util::one_line(what);
  if (text.empty()) text = "cannot decode " + util::path_text(path);
  return AppError::image(std::move(text));
}

// BMP has no native libvips loader; the ImageMagick loader would sniff any
// format, so the file must carry the BMP signature before it is handed over.
bool has_bmp_signature(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[2] = {0, 0};
  in.read(sig, 2);
  return in.gcount() == 2 && sig[0] == 'B' && sig[1] == 'M';
}

VImage open_lazy(const std::filesystem::path& path, int jpeg_shrink) {
  init_vips();
  const std::string ext = lower_extension(path);
  const Loader loader = loader_for(ext);
  const std::string name = path.string();
  auto opts = [] {
    return VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_ERROR);
  };
  switch (loader) {
    case Loader::Jpeg: {
      int shrink = (jpeg_shrink == 2 || jpeg_shrink == 4 || jpeg_shrink == 8) ? jpeg_shrink : 1;
      return VImage::jpegload(name.c_str(), opts()->set("shrink", shrink));
    }
    case Loader::Png:
      return VImage::pngload(name.c_str(), opts());
    case Loader::Gif:
      return VImage::gifload(name.c_str(), opts());
    case Loader::Tiff:
      return VImage::tiffload(name.c_str(), opts());
    case Loader::Webp:
      return VImage::webpload(name.c_str(), opts());
    case Loader::Heif:
      return VImage::heifload(name.c_str(), opts());
    case Loader::Bmp:
      if (!std::filesystem::is_regular_file(path)) {
        throw AppError::image("unable to open " + util::path_text(path));
      }
      if (!has_bmp_signature(path)) throw AppError::image("not a BMP file: " + util::path_text(path));
      return VImage::magickload(name.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    case Loader::None:
      break;
  }
  throw AppError::image("The image format could not be determined: unsupported extension \"" + ext + "\"");
}

// The same loaders reading bytes already in memory; formats without a
// buffer loader here (BMP, the HEIF family) read the file.
VImage open_lazy_buffer(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  init_vips();
  auto opts = [] {
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  };
  struct Blob {
    VipsBlob* blob;
    ~Blob() { vips_area_unref(VIPS_AREA(blob)); }
  } b{vips_blob_new(nullptr, data, size)};
  switch (loader_for(lower_extension(path))) {
    case Loader::Jpeg:
      return VImage::jpegload_buffer(b.blob, opts()->set("shrink", 1));
    case Loader::Png:
      return VImage::pngload_buffer(b.blob, opts());
    case Loader::Gif:
      return VImage::gifload_buffer(b.blob, opts());
    case Loader::Tiff:
      return VImage::tiffload_buffer(b.blob, opts());
    case Loader::Webp:
      return VImage::webpload_buffer(b.blob, opts());
    default:
      return open_lazy(path, 1);
  }
}

std::uint64_t sample_bytes(VipsBandFormat f) {
  switch (f) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
      return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      return 2;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_COMPLEX:
      return 8;
    case VIPS_FORMAT_DPCOMPLEX:
      return 16;
    default:
      return 4;
  }
}

void check_memory_limit(const VImage& img) {
  const std::uint64_t need = static_cast<std::uint64_t>(img.width()) * static_cast<std::uint64_t>(img.height()) *
                             static_cast<std::uint64_t>(img.bands()) * sample_bytes(img.format());
  if (img.width() <= 0 || img.height() <= 0) throw AppError::image("image has no pixels");
  if (need > kDecodeMemoryLimit) throw AppError::image("Image size exceeds limit: decoding needs more than 512 MiB");
}

// Brings any decoded layout to 8-bit sRGB with 3 or 4 bands.
VImage to_rgb8(VImage img, bool keep_alpha) {
  const VipsInterpretation interp = img.interpretation();
  const bool alpha = img.has_alpha();
  if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB ||
      interp == VIPS_INTERPRETATION_scRGB || interp == VIPS_INTERPRETATION_RGB16 ||
      interp == VIPS_INTERPRETATION_GREY16 || interp == VIPS_INTERPRETATION_XYZ ||
      interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_LCH) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() != VIPS_FORMAT_UCHAR) {
    // Integer samples wider than 8 bits that colourspace did not touch are
    // scaled down; floats are taken as 0..255 and clipped.
    if (img.format() == VIPS_FORMAT_USHORT) img = img / 257.0;
    img = img.cast(VIPS_FORMAT_UCHAR);
  }
  int bands = img.bands();
  VImage colour = img;
  std::optional<VImage> alpha_band;
  if (bands <= 2) {
    VImage grey = img.extract_band(0);
    colour = VImage::bandjoin(std::vector<VImage>{grey, grey, grey});
    if (bands == 2 && alpha) alpha_band = img.extract_band(1);
  } else {
    colour = img.extract_band(0, VImage::option()->set("n", 3));
    if (bands >= 4 && alpha) alpha_band = img.extract_band(3);
  }
  if (keep_alpha && alpha_band) colour = colour.bandjoin(*alpha_band);
  return colour;
}

Image materialise(VImage img) {
  Image out;
  out.width = static_cast<std::uint32_t>(img.width());
  out.height = static_cast<std::uint32_t>(img.height());
  out.channels = static_cast<std::uint8_t>(img.bands());
  out.pixels.resize(out.stride() * out.height);
  // Decode straight into our own buffer, no intermediate copy.
  VipsImage* target = vips_image_new_from_memory(out.pixels.data(), out.pixels.size(), img.width(), img.height(),
                                                 img.bands(), VIPS_FORMAT_UCHAR);
  if (!target) throw AppError::image(vips_error_text());
  int rc = vips_image_write(img.get_image(), target);
  g_object_unref(target);
  if (rc != 0) throw AppError::image(vips_error_text());
  return out;
}

// Hands the rows of a decoded image to the sinks in strips.
void stream_rows(const VImage& ready, const BeginSink& begin, const RowSink& rows) {
  const int w = ready.width(), h = ready.height();
  begin(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), static_cast<std::uint8_t>(ready.bands()));
  vips::VRegion region = vips::VRegion::new_from_image(ready);
  constexpr int kStrip = 64;
  for (int top = 0; top < h; top += kStrip) {
    const int count = std::min(kStrip, h - top);
    region.prepare(0, top, w, count);
    const auto stride = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.get_region()));
    rows(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get_region(), 0, top)),
         static_cast<std::uint32_t>(count), stride);
  }
}

}  // namespace

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("glimmerdeck") != 0) {
      vips_error_clear();
      return;
    }
    // Files on disk change under us (edits, rotations, re-imports); a cached
    // load keyed by file name would hand back stale pixels and hold descriptors.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

bool heif_family_extension(std::string_view lower_ext) {
  return lower_ext == "heic" || lower_ext == "heif" || lower_ext == "avif";
}

std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (unsigned char c : ext) {
    if (c >= 0x80) return {};  // only ASCII extensions name a format
  }
  return util::ascii_lower(std::move(ext));
}

bool decodable_extension(std::string_view lower_ext) { return loader_for(lower_ext) != Loader::None; }

Image decode_file(const std::filesystem::path& path, const DecodeOptions& options) {
  try {
    VImage img = open_lazy(path, options.jpeg_shrink);
    check_memory_limit(img);
    return materialise(to_rgb8(img, options.keep_alpha));
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw image_error(path, e.what());
  }
}

void decode_rows(const std::filesystem::path& path, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows) {
  try {
    VImage img = open_lazy(path, options.jpeg_shrink);
    check_memory_limit(img);
    stream_rows(to_rgb8(img, options.keep_alpha), begin, rows);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw image_error(path, e.what());
  }
}

void decode_rows_from_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            const BeginSink& begin, const RowSink& rows) {
  if (loader_for(lower_extension(path)) == Loader::Jpeg &&
      decode_jpeg_rows_direct(bytes.data(), bytes.size(), kDecodeMemoryLimit, begin, rows)) {
    return;
  }
  try {
    VImage img = open_lazy_buffer(path, bytes.data(), bytes.size());
    check_memory_limit(img);
    stream_rows(to_rgb8(img, false), begin, rows);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw image_error(path, e.what());
  }
}

int jpeg_shrink_for(const std::filesystem::path& path, const ImageHeader& header, std::uint32_t min_width,
                    std::uint32_t min_height) {
  if (loader_for(lower_extension(path)) != Loader::Jpeg) return 1;
  const std::uint64_t w = header.width, h = header.height;
  for (int shrink : {8, 4, 2}) {
    // libjpeg's scaled size rounds up.
    const std::uint64_t sw = (w + shrink - 1) / shrink, sh = (h + shrink - 1) / shrink;
    if (sw >= min_width && sh >= min_height) return shrink;
  }
  return 1;
}

int jpeg_shrink_for(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height) {
  if (loader_for(lower_extension(path)) != Loader::Jpeg) return 1;
  try {
    VImage img = open_lazy(path, 1);
    ImageHeader header;
    header.width = static_cast<std::uint32_t>(img.width());
    header.height = static_cast<std::uint32_t>(img.height());
    return jpeg_shrink_for(path, header, min_width, min_height);
  } catch (const vips::VError&) {
    vips_error_clear();
  } catch (const AppError&) {
  }
  return 1;
}

Image decode_file_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                           bool keep_alpha) {
  DecodeOptions options;
  options.keep_alpha = keep_alpha;
  options.jpeg_shrink = jpeg_shrink_for(path, min_width, min_height);
  return decode_file(path, options);
}

void decode_rows_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  if (loader_for(lower_extension(path)) == Loader::Jpeg) {
    // A file that cannot be read here, or one larger than any photo the
    // decode bound admits, is left to the general path and its messages.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!ec && in && size > 0 && size <= kDecodeMemoryLimit) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      if (in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) &&
          decode_jpeg_rows_direct(bytes.data(), bytes.size(), kDecodeMemoryLimit, begin, rows, min_width,
                                  min_height)) {
        return;
      }
    }
  }
  DecodeOptions options;
  options.keep_alpha = keep_alpha;
  options.jpeg_shrink = jpeg_shrink_for(path, min_width, min_height);
  decode_rows(path, options, begin, rows);
}

ImageHeader read_image_header(const std::filesystem::path& path) {
  try {
    VImage img = open_lazy(path, 1);
    ImageHeader h;
    h.width = static_cast<std::uint32_t>(img.width());
    h.height = static_cast<std::uint32_t>(img.height());
    h.bands = img.bands();
    if (img.get_typeof(VIPS_META_ORIENTATION) != 0) {
      int o = img.get_int(VIPS_META_ORIENTATION);
      h.orientation = (o >= 1 && o <= 8) ? o : 1;
    }
    return h;
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw image_error(path, e.what());
  }
}

std::optional<std::string> read_exif_blob(const std::filesystem::path& path) {
  try {
    VImage img = open_lazy(path, 1);
    if (img.get_typeof(VIPS_META_EXIF_NAME) == 0) return std::nullopt;
    std::size_t len = 0;
    const void* data = img.get_blob(VIPS_META_EXIF_NAME, &len);
    if (!data || len == 0) return std::nullopt;
    return std::string(static_cast<const char*>(data), len);
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace glimmerdeck::imaging
