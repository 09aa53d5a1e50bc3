#include "imaging/decode.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "file_safety/input_file.h"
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

AppError image_error(const std::filesystem::path& path, std::string_view what) {
  std::string text = util::one_line(what);
  if (text.empty()) text = "cannot decode " + util::path_text(path);
  return AppError::image(std::move(text));
}

// BMP has no native libvips loader; the ImageMagick loader would sniff any
// format, so the file must carry the BMP signature before it is handed over.
bool has_bmp_signature(int fd) {
  char sig[2] = {0, 0};
  return ::pread(fd, sig, 2, 0) == 2 && sig[0] == 'B' && sig[1] == 'M';
}

// Every loader reads sequentially and fails on the first decoding error.
#define GD_LOAD_OPTIONS "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR

// The loader reads the file held open as `fd` through `name`, its
// /proc/self/fd entry; `path` chooses the loader and names the file.
VipsRef open_lazy(const std::filesystem::path& path, int jpeg_shrink, int fd, const std::string& name) {
  init_vips();
  const std::string ext = lower_extension(path);
  const Loader loader = loader_for(ext);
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
    case Loader::Bmp: {
      if (!has_bmp_signature(fd)) throw AppError::image("not a BMP file: " + util::path_text(path));
      // ImageMagick's security policy refuses /proc names: it is handed the
      // bytes read from the descriptor, which the image keeps while it lives.
      auto bytes = util::read_descriptor_at_most(fd, kDecodeMemoryLimit);
      if (!bytes) throw AppError::image("Image size exceeds limit: decoding needs more than 512 MiB");
      void* data = g_memdup2(bytes->data(), bytes->size());
      VipsImage* img = nullptr;
      if (vips_magickload_buffer(data, bytes->size(), &img, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0 || !img) {
        g_free(data);
        if (img) g_object_unref(img);
        throw VipsFailure{take_vips_error()};
      }
      vips_image_set_blob(img, "glimmerdeck-source-bytes", [](void* a, void*) { g_free(a); return 0; }, data,
                          bytes->size());
      VipsImage* held = img;
      return checked(0, held);
    }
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
    case Loader::Heif:
      return checked(vips_heifload_buffer(buf, size, &out, GD_LOAD_OPTIONS, nullptr), out);
    case Loader::Bmp:
      if (size < 2 || data[0] != 'B' || data[1] != 'M') throw AppError::image("not a BMP file: " + util::path_text(path));
      return checked(vips_magickload_buffer(buf, size, &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr), out);
    case Loader::None:
      break;
  }
  throw AppError::image("The image format could not be determined: unsupported extension \"" +
                        lower_extension(path) + "\"");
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

file_safety::InputFile open_image_input(const std::filesystem::path& path) {
  try {
    return file_safety::open_input(path, "the image");
  } catch (const AppError& e) {
    throw AppError::image(e.text());
  }
}

namespace {

// A file held open as `fd`, read by the loaders through its /proc/self/fd
// entry; `path` (the caller's name for it) chooses the loader and is the name
// every message gives. The descriptor must outlive every image made from it:
// libvips may reopen a source by its name while it decodes.
struct OpenSource {
  OpenSource(const std::filesystem::path& p, int f) : path(p), fd(f), name("/proc/self/fd/" + std::to_string(f)) {}
  const std::filesystem::path& path;
  int fd;
  std::string name;

  VipsRef open(int jpeg_shrink) const { return open_lazy(path, jpeg_shrink, fd, name); }
  // The loaders' texts name the file they read: the caller's name it is.
  AppError failure(const VipsFailure& e) const {
    std::string what = e.what;
    const std::string shown = path.string();
    for (auto at = what.find(name); at != std::string::npos; at = what.find(name, at + shown.size()))
      what.replace(at, name.size(), shown);
    return image_error(path, what);
  }
};

Image decode_source(const OpenSource& src, const DecodeOptions& options) {
  try {
    VipsRef img = src.open(options.jpeg_shrink);
    check_memory_limit(img.get());
    return materialise(to_rgb8(std::move(img), options.keep_alpha));
  } catch (const VipsFailure& e) {
    throw src.failure(e);
  }
}

void decode_source_rows(const OpenSource& src, const DecodeOptions& options, const BeginSink& begin,
                        const RowSink& rows) {
  try {
    VipsRef img = src.open(options.jpeg_shrink);
    check_memory_limit(img.get());
    stream_rows(to_rgb8(std::move(img), options.keep_alpha), begin, rows);
  } catch (const VipsFailure& e) {
    throw src.failure(e);
  }
}

ImageHeader source_header(const OpenSource& src) {
  try {
    VipsRef img = src.open(1);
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
    throw src.failure(e);
  }
}

int source_shrink_for(const OpenSource& src, std::uint32_t min_width, std::uint32_t min_height) {
  if (loader_for(lower_extension(src.path)) != Loader::Jpeg) return 1;
  try {
    return jpeg_shrink_for(src.path, source_header(src), min_width, min_height);
  } catch (const AppError&) {
  }
  return 1;
}

void source_rows_at_least(const OpenSource& src, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  if (loader_for(lower_extension(src.path)) == Loader::Jpeg) {
    // A file that cannot be read here, or one larger than any photo the
    // decode bound admits, is left to the general path and its messages.
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = util::read_descriptor_at_most(src.fd, kDecodeMemoryLimit);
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
  options.jpeg_shrink = source_shrink_for(src, min_width, min_height);
  decode_source_rows(src, options, begin, rows);
}

std::optional<std::string> source_exif_blob(const OpenSource& src) {
  try {
    VipsRef img = src.open(1);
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

Image decode_file(const std::filesystem::path& path, const DecodeOptions& options) {
  const file_safety::InputFile in = open_image_input(path);
  return decode_source(OpenSource(path, in.fd()), options);
}

Image decode_file(const file_safety::InputFile& input, const DecodeOptions& options) {
  return decode_source(OpenSource(input.path(), input.fd()), options);
}

Image decode_open_file(const std::filesystem::path& path, int fd, const DecodeOptions& options) {
  return decode_source(OpenSource(path, fd), options);
}

void decode_rows(const std::filesystem::path& path, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows) {
  const file_safety::InputFile in = open_image_input(path);
  decode_source_rows(OpenSource(path, in.fd()), options, begin, rows);
}

void decode_rows(const file_safety::InputFile& input, const DecodeOptions& options, const BeginSink& begin,
                 const RowSink& rows) {
  decode_source_rows(OpenSource(input.path(), input.fd()), options, begin, rows);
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
    const file_safety::InputFile in = open_image_input(path);
    return source_shrink_for(OpenSource(path, in.fd()), min_width, min_height);
  } catch (const AppError&) {
  }
  return 1;
}

int jpeg_shrink_for(const file_safety::InputFile& input, std::uint32_t min_width, std::uint32_t min_height) {
  return source_shrink_for(OpenSource(input.path(), input.fd()), min_width, min_height);
}

Image decode_file_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                           bool keep_alpha) {
  const file_safety::InputFile in = open_image_input(path);
  const OpenSource src(path, in.fd());
  DecodeOptions options;
  options.keep_alpha = keep_alpha;
  options.jpeg_shrink = source_shrink_for(src, min_width, min_height);
  return decode_source(src, options);
}

void decode_rows_at_least(const std::filesystem::path& path, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  const file_safety::InputFile in = open_image_input(path);
  source_rows_at_least(OpenSource(path, in.fd()), min_width, min_height, keep_alpha, begin, rows);
}

void decode_rows_at_least(const file_safety::InputFile& input, std::uint32_t min_width, std::uint32_t min_height,
                          bool keep_alpha, const BeginSink& begin, const RowSink& rows) {
  source_rows_at_least(OpenSource(input.path(), input.fd()), min_width, min_height, keep_alpha, begin, rows);
}

ImageHeader read_image_header(const std::filesystem::path& path) {
  const file_safety::InputFile in = open_image_input(path);
  return source_header(OpenSource(path, in.fd()));
}

ImageHeader read_image_header(const file_safety::InputFile& input) {
  return source_header(OpenSource(input.path(), input.fd()));
}

std::optional<std::string> read_exif_blob(const std::filesystem::path& path) {
  try {
    const file_safety::InputFile in = open_image_input(path);
    return source_exif_blob(OpenSource(path, in.fd()));
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_exif_blob(const file_safety::InputFile& input) {
  return source_exif_blob(OpenSource(input.path(), input.fd()));
}

}  // namespace glimmerdeck::imaging
