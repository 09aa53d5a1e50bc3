/*
 * Decodes and encodes JPEG directly with libjpeg-turbo, answering false or nothing where the
 * caller should take the general path. The public functions own a Decoder or Encoder, install the
 * error handlers and then call the matching run. A codec error jumps from its handler back to the
 * setjmp in run, which returns false, and the owner's destructor then releases the codec state.
 * Rows pass through in strips of at most kStripRows, so decoding holds one strip of output, not
 * the image.
 */
#include "imaging/jpeg_rows.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace glimmerdeck::imaging {
namespace {

constexpr std::uint32_t kStripRows = 16;

// `mgr` must stay the first member: the handlers get only a pointer to it and cast that back to
// ErrorJump.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that this handler never returns. The jump is valid only while the run that
// called setjmp is still active.
[[noreturn]] void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

// Any warning (a truncated file, a corrupt segment) ends the direct decode:
// the general path decides how such a file is read.
void on_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; trace messages, from 0 up, are ignored.
  if (level < 0) std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

void quiet(j_common_ptr) {}

// Everything that must survive a longjmp lives outside the jumping frame.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorJump err{};
  std::vector<std::uint8_t> strip;
  // Set once creation has returned, so the destructor leaves a struct that was never set up alone.
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool run(Decoder& d, const std::uint8_t* data, std::size_t size, std::uint64_t memory_limit, const BeginSink& begin,
         const RowSink& rows, std::uint32_t min_width, std::uint32_t min_height) {
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  // The bytes are not copied and must stay valid until decoding ends.
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  // YCbCr colour, or grey expanded to three equal samples as the general path does.
  const bool colour = d.cinfo.num_components == 3 && d.cinfo.jpeg_color_space == JCS_YCbCr;
  const bool grey = d.cinfo.num_components == 1 && d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (!colour && !grey) return false;
  // jpeg_read_header fills in the default output settings, so this and the scale must be set after
  // it and before the start.
  d.cinfo.out_color_space = JCS_RGB;
  if (min_width > 0 || min_height > 0) {
    d.cinfo.scale_denom = 8;
    // For 4000 × 3000 and a minimum of 1000 × 700, 1/8 gives 500 × 375 and 2/8 gives 1000 × 750,
    // which is taken. If no scale is enough, the loop ends at 8/8, full size.
    for (unsigned num = 1; num <= 8; ++num) {
      d.cinfo.scale_num = num;
      jpeg_calc_output_dimensions(&d.cinfo);
      if (d.cinfo.output_width >= min_width && d.cinfo.output_height >= min_height) break;
    }
  }
  jpeg_start_decompress(&d.cinfo);
  const std::uint32_t width = d.cinfo.output_width, height = d.cinfo.output_height;
  if (width == 0 || height == 0 || d.cinfo.output_components != 3) return false;
  // Widened first, since 40000 × 40000 × 3 = 4,800,000,000 exceeds 32 bits.
  if (std::uint64_t{width} * height * 3 > memory_limit) return false;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  d.strip.resize(stride * kStripRows);
  // The checks that decline an image come before this call; from here on, false means a codec
  // failure with rows possibly delivered.
  begin(width, height, 3);
  while (d.cinfo.output_scanline < height) {
    JSAMPROW pointers[kStripRows];
    const std::uint32_t want = std::min(kStripRows, height - d.cinfo.output_scanline);
    for (std::uint32_t i = 0; i < want; ++i) pointers[i] = d.strip.data() + i * stride;
    std::uint32_t got = 0;
    while (got < want) got += jpeg_read_scanlines(&d.cinfo, pointers + got, want - got);
    // The next strip overwrites this buffer, so the sink must use or copy the rows before it
    // returns.
    rows(d.strip.data(), got, stride);
  }
  // This reads on to the end marker, so a late warning can still give false after the last row.
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

}  // namespace

bool decode_jpeg_rows_direct(const std::uint8_t* data, std::size_t size, std::uint64_t memory_limit,
                             const BeginSink& begin, const RowSink& rows, std::uint32_t min_width,
                             std::uint32_t min_height) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  Decoder d;
  // The defaults fill every handler, so the overrides must follow, and all of it must precede run,
  // where creation may already report an error.
  d.cinfo.err = jpeg_std_error(&d.err.mgr);
  d.err.mgr.error_exit = on_error;
  d.err.mgr.emit_message = on_message;
  d.err.mgr.output_message = quiet;
  return run(d, data, size, memory_limit, begin, rows, min_width, min_height);
}

namespace {

// Everything that must survive a longjmp lives outside the jumping frame.
struct Encoder {
  jpeg_compress_struct cinfo{};
  ErrorJump err{};
  // Allocated by jpeg_mem_dest with malloc and not released by jpeg_destroy_compress, hence the
  // separate free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool run(Encoder& e, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
         int quality) {
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.buffer, &e.size);
  e.cinfo.image_width = width;
  e.cinfo.image_height = height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets quality, sampling and the JFIF flag, so those
  // are set after it.
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  if (quality >= 90) {
    for (int i = 0; i < e.cinfo.num_components; ++i) {
      e.cinfo.comp_info[i].h_samp_factor = 1;
      e.cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  e.cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < height) {
    JSAMPROW pointers[kStripRows];
    const std::uint32_t want = std::min(kStripRows, height - e.cinfo.next_scanline);
    for (std::uint32_t i = 0; i < want; ++i)
      pointers[i] = const_cast<std::uint8_t*>(pixels + (e.cinfo.next_scanline + i) * stride);
    jpeg_write_scanlines(&e.cinfo, pointers, want);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb_direct(const std::uint8_t* pixels, std::uint32_t width,
                                                                std::uint32_t height, std::size_t stride,
                                                                int quality) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION || quality < 1 ||
      quality > 100)
    return std::nullopt;
  Encoder e;
  e.cinfo.err = jpeg_std_error(&e.err.mgr);
  e.err.mgr.error_exit = on_error;
  // emit_message keeps the library's version, so unlike in decoding a warning does not end the
  // encode.
  e.err.mgr.output_message = quiet;
  if (!run(e, pixels, width, height, stride, quality) || !e.buffer) return std::nullopt;
  return std::vector<std::uint8_t>(e.buffer, e.buffer + e.size);
}

}  // namespace glimmerdeck::imaging
