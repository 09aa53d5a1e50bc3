#include "imaging/decode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "imaging/buffer.h"
#include "imaging/jpeg_rows.h"
#include "imaging/vips_ref.h"
#include "util/file_bytes.h"
#include "util/mime.h"
#include "util/text.h"

namespace glimmerdeck::imaging {
namespace {

using Loader = util::ImageCodec;

// The loader comes from the one extension table.
Loader loader_for(std::string_view ext) {
  const util::MediaFormat* row = util::media_format(ext);
  return row ? row->codec : Loader::None;
}

// A libvips call that failed, with the library's text; turned into the
// caller's AppError where the file's name is known.
struct VipsFailure {
  std::string what;
};

// Takes the image a libvips call produced, or throws its error.
// `out` is reset, so one variable can serve a chain of calls.
VipsRef checked(int rc, VipsImage*& out) {
  VipsRef ref(std::exchange(out, nullptr));
  if (rc != 0 || !ref.get()) throw VipsFailure{take_vips_error()};
  return ref;
}

// `open_as`, when given, is the /proc/self/fd name the loader read: the
// loaders' texts name the file they read, and the caller's name it is.
AppError image_error(const std::filesystem::path& path, std::string_view what, const std::string* open_as = nullptr) {
  std::string named(what);
  if (open_as) {
    for (auto at = named.find(*open_as); at != std::string::npos; at = named.find(*open_as, at))
      named.replace(at, open_as->size(), path.string());
  }
  std::string text = util::one_line(named);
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

// Every loader reads sequentially and fails on the first decoding error.
#define GD_LOAD_OPTIONS "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR

// `open_as`, when given, is the name the loader reads (a descriptor's
// /proc/self/fd entry); `path` still chooses the loader and names the file.
VipsRef open_lazy(const std::filesystem::path& path, int jpeg_shrink, const std::string* open_as = nullptr) {
  init_vips();
  const std::string ext = lower_extension(path);
  const Loader loader = loader_for(ext);
  const std::string name = open_as ? *open_as : path.string();
  const char* file = name.c_str();
  VipsImage* out = nullptr;
  switch (loader) {
    case Loader::Jpeg: {
      int shrink = (jpeg_shrink == 2 || jpeg_shrink == 4 || jpeg_shrink == 8) ? jpeg_shrink : 1;
      return checked(vips_jpegload(file, &out, GD_LOAD_OPTIONS, "shrink", shrink, nullptr), out);
    }
    case Loader::Png:
      return checked(vips_pngload(file, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Gif:
      return checked(vips_gifload(file, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Tiff:
      return checked(vips_tiffload(file, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Webp:
      return checked(vips_webpload(file, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Heif:
      return checked(vips_heifload(file, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Bmp:
      if (!std::filesystem::is_regular_file(name)) {
        throw AppError::image("unable to open " + util::path_text(path));
      }
      if (!has_bmp_signature(name)) throw AppError::image("not a BMP file: " + util::path_text(path));
      return checked(vips_magickload(file, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr), out);
    case Loader::None:
      break;
  }
  throw AppError::image("The image format could not be determined: unsupported extension \"" + ext + "\"");
}

// The same loaders reading bytes already in memory; formats without a
// buffer loader here (BMP, the HEIF family) read the file.
// The bytes must outlive the image: libvips reads them as it decodes.
VipsRef open_lazy_buffer(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  init_vips();
  void* buf = const_cast<std::uint8_t*>(data);
  VipsImage* out = nullptr;
  switch (loader_for(lower_extension(path))) {
    case Loader::Jpeg:
      return checked(vips_jpegload_buffer(buf, size, &out, GD_LOAD_OPTIONS, "shrink", 1, nullptr), out);
    case Loader::Png:
      return checked(vips_pngload_buffer(buf, size, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Gif:
      return checked(vips_gifload_buffer(buf, size, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Tiff:
      return checked(vips_tiffload_buffer(buf, size, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Webp:
      return checked(vips_webpload_buffer(buf, size, &out, GD_LOAD_OPTIONS, nullptr), out);
    default:
      return open_lazy(path, 1);
  }
}
#undef GD_LOAD_OPTIONS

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

void check_memory_limit(VipsImage* img) {
  const int width = vips_image_get_width(img), height = vips_image_get_height(img);
  const std::uint64_t need = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                             static_cast<std::uint64_t>(vips_image_get_bands(img)) *
                             sample_bytes(vips_image_get_format(img));
  if (width <= 0 || height <= 0) throw AppError::image("image has no pixels");
  if (need > kDecodeMemoryLimit) throw AppError::image("Image size exceeds limit: decoding needs more than 512 MiB");
}

// Brings any decoded layout to 8-bit sRGB with 3 or 4 bands.
VipsRef to_rgb8(VipsRef img, bool keep_alpha) {
  const VipsInterpretation interp = vips_image_get_interpretation(img.get());
  const bool alpha = vips_image_hasalpha(img.get()) != 0;
  VipsImage* out = nullptr;
  if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB ||
      interp == VIPS_INTERPRETATION_scRGB || interp == VIPS_INTERPRETATION_RGB16 ||
      interp == VIPS_INTERPRETATION_GREY16 || interp == VIPS_INTERPRETATION_XYZ ||
      interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_LCH) {
    img = checked(vips_colourspace(img.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out);
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    // Integer samples wider than 8 bits that colourspace did not touch are
    // scaled down; floats are taken as 0..255 and clipped.
    if (vips_image_get_format(img.get()) == VIPS_FORMAT_USHORT) {
      img = checked(vips_linear1(img.get(), &out, 1.0 / 257.0, 0.0, nullptr), out);
    }
    img = checked(vips_cast(img.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  }
  const int bands = vips_image_get_bands(img.get());
  VipsRef colour, alpha_band;
  if (bands <= 2) {
    VipsRef grey = checked(vips_extract_band(img.get(), &out, 0, nullptr), out);
    VipsImage* three[] = {grey.get(), grey.get(), grey.get()};
    colour = checked(vips_bandjoin(three, &out, 3, nullptr), out);
    if (bands == 2 && alpha) alpha_band = checked(vips_extract_band(img.get(), &out, 1, nullptr), out);
  } else {
    colour = checked(vips_extract_band(img.get(), &out, 0, "n", 3, nullptr), out);
    if (bands >= 4 && alpha) alpha_band = checked(vips_extract_band(img.get(), &out, 3, nullptr), out);
  }
  if (keep_alpha && alpha_band.get()) {
    colour = checked(vips_bandjoin2(colour.get(), alpha_band.get(), &out, nullptr), out);
  }
  return colour;
}

Image materialise(const VipsRef& img) {
  Image out;
  out.width = static_cast<std::uint32_t>(vips_image_get_width(img.get()));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(img.get()));
  out.channels = static_cast<std::uint8_t>(vips_image_get_bands(img.get()));
  out.pixels = zeroed_buffer<std::uint8_t>(out.stride() * out.height);
  // Decode straight into our own buffer, no intermediate copy.
  VipsRef target(vips_image_new_from_memory(out.pixels.data(), out.pixels.size(), static_cast<int>(out.width),
                                            static_cast<int>(out.height), out.channels, VIPS_FORMAT_UCHAR));
  if (!target.get()) throw AppError::image(take_vips_error());
  if (vips_image_write(img.get(), target.get()) != 0) throw AppError::image(take_vips_error());
  return out;
}

// Hands the rows of a decoded image to the sinks in strips.
void stream_rows(const VipsRef& ready, const BeginSink& begin, const RowSink& rows) {
  const int w = vips_image_get_width(ready.get()), h = vips_image_get_height(ready.get());
  begin(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
        static_cast<std::uint8_t>(vips_image_get_bands(ready.get())));
  struct Region {
    VipsRegion* p;
    ~Region() {
      if (p) g_object_unref(p);
    }
  } region{vips_region_new(ready.get())};
  if (!region.p) throw VipsFailure{take_vips_error()};
  constexpr int kStrip = 64;
  for (int top = 0; top < h; top += kStrip) {
    const int count = std::min(kStrip, h - top);
    VipsRect rect{0, top, w, count};
    if (vips_region_prepare(region.p, &rect) != 0) throw VipsFailure{take_vips_error()};
    const auto stride = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.p));
    rows(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.p, 0, top)), static_cast<std::uint32_t>(count),
         stride);
  }
}

// The name under which a loader reads the file this process holds open as
// `fd`: that very file, whatever its name now leads to.
std::string fd_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void decode_rows_as(const std::filesystem::path& path, const std::string* open_as, const DecodeOptions& options,
                    const BeginSink& begin, const RowSink& rows) {
  try {
    VipsRef img = open_lazy(path, options.jpeg_shrink, open_as);
    check_memory_limit(img.get());
    stream_rows(to_rgb8(std::move(img), options.keep_alpha), begin, rows);
  } catch (const VipsFailure& e) {
    throw image_error(path, e.what, open_as);
  }
}

ImageHeader read_header_as(const std::filesystem::path& path, const std::string* open_as) {
  try {
    VipsRef img = open_lazy(path, 1, open_as);
    ImageHeader h;
    h.width = static_cast<std::uint32_t>(vips_image_get_width(img.get()));
    h.height = static_cast<std::uint32_t>(vips_image_get_height(img.get()));
    h.bands = vips_image_get_bands(img.get());
    int o = 1;
    if (vips_image_get_typeof(img.get(), VIPS_META_ORIENTATION) != 0 &&
        vips_image_get_int(img.get(), VIPS_META_ORIENTATION, &o) == 0) {
      h.orientation = (o >= 1 && o <= 8) ? o : 1;
    }
    vips_error_clear();
    return h;
  } catch (const VipsFailure& e) {
    throw image_error(path, e.what, open_as);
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
    // Callers run one decode or encode per worker thread, many files at a
    // time; a pool of the library's own threads inside every call only
    // multiplies the buffers held at once (an "lg" thumbnail pass on eight
    // workers peaks at about 165 MiB with it, 145 MiB without).
    vips_concurrency_set(1);
  });
}

bool heif_family_extension(std::string_view lower_ext) { return loader_for(lower_ext) == Loader::Heif; }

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
    VipsRef img = open_lazy(path, options.jpeg_shrink);
    check_memory_limit(img.get());
    return materialise(to_rgb8(std::move(img), options.keep_alpha));
  } catch (const VipsFailure& e) {
    throw image_error(path, e.what);
  }
}

Image decode_open_file(const std::filesystem::path& path, int fd, const DecodeOptions& options) {
  const std::string open_as = fd_name(fd);
  try {
    VipsRef img = open_lazy(path, options.jpeg_shrink, &open_as);
    check_memory_limit(img.get());
    return materialise(to_rgb8(std::move(img), options.keep_alpha));
  } catch (const VipsFailure& e) {
    throw image_error(path, e.what, &open_as);
  }
}

void decode_rows(const std::filesystem::path& path, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows) {
  decode_rows_as(path, nullptr, options, begin, rows);
}

void decode_rows(const std::filesystem::path& path, int fd, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows) {
  const std::string open_as = fd_name(fd);
  decode_rows_as(path, &open_as, options, begin, rows);
}

void decode_rows_from_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            const BeginSink& begin, const RowSink& rows) {
  if (loader_for(lower_extension(path)) == Loader::Jpeg &&
      decode_jpeg_rows_direct(bytes.data(), bytes.size(), kDecodeMemoryLimit, begin, rows)) {
    return;
  }
  try {
    VipsRef img = open_lazy_buffer(path, bytes.data(), bytes.size());
    check_memory_limit(img.get());
    stream_rows(to_rgb8(std::move(img), false), begin, rows);
  } catch (const VipsFailure& e) {
    throw image_error(path, e.what);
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
    VipsRef img = open_lazy(path, 1);
    ImageHeader header;
    header.width = static_cast<std::uint32_t>(vips_image_get_width(img.get()));
    header.height = static_cast<std::uint32_t>(vips_image_get_height(img.get()));
    return jpeg_shrink_for(path, header, min_width, min_height);
  } catch (const VipsFailure&) {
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

namespace {

// decode_rows_at_least taking the file's bytes from `bytes_of` (the JPEG
// fast path) and else reading through `open_as` or the name.
void decode_rows_at_least_as(const std::filesystem::path& path, const std::string* open_as,
                             const std::function<std::optional<std::vector<std::uint8_t>>()>& bytes_of,
                             std::uint32_t min_width, std::uint32_t min_height, bool keep_alpha,
                             const BeginSink& begin, const RowSink& rows) {
  if (loader_for(lower_extension(path)) == Loader::Jpeg) {
    // A file that cannot be read here, or one larger than any photo the
    // decode bound admits, is left to the general path and its messages.
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = bytes_of();
    } catch (const AppError&) {
    }
    if (bytes && !bytes->empty() &&
        decode_jpeg_rows_direct(bytes->data(), bytes->size(), kDecodeMemoryLimit, begin, rows, min_width,
                                min_height)) {
      return;
    }
  }
  DecodeOptions options;
  options.keep_alpha = keep_alpha;
  if (loader_for(lower_extension(path)) == Loader::Jpeg) {
    try {
      options.jpeg_shrink = jpeg_shrink_for(path, read_header_as(path, open_as), min_width, min_height);
    } catch (const AppError&) {
    }
  }
  decode_rows_as(path, open_as, options, begin, rows);
}

}  // namespace

void decode_rows_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  decode_rows_at_least_as(
      path, nullptr, [&] { return util::read_whole_file_at_most(path, kDecodeMemoryLimit); }, min_width, min_height,
      keep_alpha, begin, rows);
}

void decode_rows_at_least(const std::filesystem::path& path, int fd, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  const std::string open_as = fd_name(fd);
  decode_rows_at_least_as(
      path, &open_as, [&] { return util::read_open_file(fd, kDecodeMemoryLimit); }, min_width, min_height,
      keep_alpha, begin, rows);
}

ImageHeader read_image_header(const std::filesystem::path& path) { return read_header_as(path, nullptr); }

ImageHeader read_image_header(const std::filesystem::path& path, int fd) {
  const std::string open_as = fd_name(fd);
  return read_header_as(path, &open_as);
}

namespace {

std::optional<std::string> read_exif_blob_as(const std::filesystem::path& path, const std::string* open_as) {
  try {
    VipsRef img = open_lazy(path, 1, open_as);
    if (vips_image_get_typeof(img.get(), VIPS_META_EXIF_NAME) == 0) return std::nullopt;
    std::size_t len = 0;
    const void* data = nullptr;
    if (vips_image_get_blob(img.get(), VIPS_META_EXIF_NAME, &data, &len) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    if (!data || len == 0) return std::nullopt;
    return std::string(static_cast<const char*>(data), len);
  } catch (const VipsFailure&) {
    return std::nullopt;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> read_exif_blob(const std::filesystem::path& path) { return read_exif_blob_as(path, nullptr); }

std::optional<std::string> read_exif_blob(const std::filesystem::path& path, int fd) {
  const std::string open_as = fd_name(fd);
  return read_exif_blob_as(path, &open_as);
}

}  // namespace glimmerdeck::imaging
