/*
 * Builds a PDF in memory with libharu and writes it out through an atomic file. pdf_begin creates
 * the document, its first page and both fonts, the drawing functions add to pages by index, and
 * pdf_save consumes the builder. Errors inside libharu do not interrupt drawing: the handler keeps
 * the first one in PdfDoc, and pdf_save refuses to write when there is one. PdfDoc's page handles
 * and PdfBuilder's page list grow together, so one index serves both. Lengths are in millimetres
 * until they are multiplied by kPointsPerMm at the libharu calls.
 */
#include "print/pdf.h"

#include <hpdf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/triangle.h"
#include "file_safety/atomic_file.h"
#include "util/numeric.h"
#include "util/text.h"
#include "util/unicode.h"

namespace glimmerdeck::print {
namespace fs = std::filesystem;

namespace {

constexpr float kDpi = 150.0f;
constexpr float kMmPerInch = 25.4f;

// libharu reports failures through this handler and the return codes; the
// handler only records (nothing may unwind through libharu's C frames).
void record_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) noexcept;

}  // namespace

// Owns the libharu document; the page and font handles belong to that document and die with it.
// libharu holds this object's address as the handler's user data, so it must not be copied or
// moved. PdfBuilder keeps it behind a pointer, which lets the builder itself move.
struct PdfDoc {
  HPDF_Doc doc = nullptr;
  HPDF_Font regular = nullptr;
  HPDF_Font bold = nullptr;
  std::vector<HPDF_Page> pages;
  std::string first_error;  // empty while libharu reported nothing

  PdfDoc() = default;
  PdfDoc(const PdfDoc&) = delete;
  PdfDoc& operator=(const PdfDoc&) = delete;
  ~PdfDoc() {
    if (doc) HPDF_Free(doc);
  }
  void note(HPDF_STATUS error_no, HPDF_STATUS detail_no) {
    // Later errors are dropped, as they may only follow from the first.
    if (first_error.empty()) first_error = fmt::format("libharu error 0x{:04X} (detail {})", error_no, detail_no);
  }
  // Null for an index out of range and for a page libharu could not create; the drawing functions
  // then draw nothing.
  HPDF_Page page(std::uint32_t index) const { return index < pages.size() ? pages[index] : nullptr; }
};

namespace {

void record_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) noexcept {
  static_cast<PdfDoc*>(user_data)->note(error_no, detail_no);
}

HPDF_Page new_page(PdfDoc& d, float width_mm, float height_mm) {
  HPDF_Page p = HPDF_AddPage(d.doc);
  if (p) {
    HPDF_Page_SetWidth(p, width_mm * kPointsPerMm);
    HPDF_Page_SetHeight(p, height_mm * kPointsPerMm);
  }
  // A failed page is stored as null too, because skipping it would shift the indexes of the pages
  // after it.
  d.pages.push_back(p);
  return p;
}

// Target side at 150 dpi: truncated toward zero into u32 (NaN and negatives
// give 0, overflow saturates), then at least 1.
std::uint32_t target_side(float mm) {
  // 100 mm gives 590.55 and therefore 590 pixels.
  const std::uint32_t v = util::saturate_cast<std::uint32_t>(mm * kDpi / kMmPerInch);
  return std::max<std::uint32_t>(v, 1);
}

}  // namespace

// Fits the image into the box without changing its proportions, first in pixels and then in
// millimetres. A 1500 x 1000 image in a 100 x 100 mm box has a 590 x 590 target and a scale of
// 0.393, giving a 590 x 393 raster. It is drawn 100 mm wide and about 66.6 mm high, moved up by
// about 16.7 mm to centre it. The scale is not capped at 1, so small images are enlarged.
Placement place_in_box(std::uint32_t image_w, std::uint32_t image_h, float x, float y, float w, float h) {
  Placement p;
  p.target_w = target_side(w);
  p.target_h = target_side(h);
  const double scale = std::min(static_cast<double>(p.target_w) / image_w, static_cast<double>(p.target_h) / image_h);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, util::saturate_cast<std::uint32_t>(std::round(v * scale)));
  };
  p.raster_w = side(image_w);
  p.raster_h = side(image_h);
  // Taken from the rounded raster rather than the source image, so the drawn area matches the
  // pixels really sent.
  const float a = static_cast<float>(p.raster_w) / static_cast<float>(p.raster_h);
  const float b = w / h;
  p.x = x;
  p.y = y;
  if (a > b) {
    p.w = w;
    p.h = w / a;
    p.y = y + (h - w / a) * 0.5f;
  } else {
    p.w = h * a;
    p.h = h;
    p.x = x + (w - h * a) * 0.5f;
  }
  return p;
}

// Decodes one code point at a time and writes exactly one byte for it. ASCII and U+00A0 to U+00FF
// keep their value, and the rest is looked up in kHigh, where the position gives the byte: "€" (E2
// 82 AC) decodes to U+20AC, found at position 0, and becomes 0x80.
std::string to_win_ansi(std::string_view s) {
  // Windows-1252 bytes 0x80..0x9F; 0 where the code page has no character.
  static const char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  const std::string clean = util::lossy_utf8(s);  // invalid sequences become U+FFFD
  std::size_t i = 0;
  while (i < clean.size()) {
    const auto c = static_cast<unsigned char>(clean[i]);
    char32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < clean.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += len;
    // Callers pass the result on as a C string, which a NUL would cut short.
    if (cp == 0) {
      out += '?';
    } else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
    } else {
      const auto* hit = std::find(std::begin(kHigh), std::end(kHigh), static_cast<char16_t>(cp));
      // The range test is needed because the search compares only 16 bits: U+120AC would be cut to
      // 0x20AC and pass for the euro sign.
      out += (cp <= 0xFFFF && hit != std::end(kHigh)) ? static_cast<char>(0x80 + (hit - std::begin(kHigh))) : '?';
    }
  }
  return out;
}

// These are defined here, not in the header, because destroying the unique_ptr needs the complete
// PdfDoc type.
PdfBuilder::PdfBuilder() : doc_(std::make_unique<PdfDoc>()) {}
PdfBuilder::PdfBuilder(PdfBuilder&&) noexcept = default;
PdfBuilder& PdfBuilder::operator=(PdfBuilder&&) noexcept = default;
PdfBuilder::~PdfBuilder() = default;

namespace {

// The information dictionary's text strings are read as PDFDocEncoding, not
// as the pages' WinAnsi, so only plain ASCII goes in as it is; any other
// title is written as UTF-16BE with its byte-order mark, which every reader
// shows as typed.
void set_title(PdfDoc& d, std::string_view title) {
  const std::string clean = util::lossy_utf8(title);  // invalid sequences become U+FFFD
  const bool ascii = std::all_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Runs for both kinds of title, since it also creates the information dictionary that the UTF-16
  // text is added to below.
  HPDF_SetInfoAttr(d.doc, HPDF_INFO_TITLE, to_win_ansi(ascii ? clean : std::string()).c_str());
  if (ascii || !d.doc->info) return;
  std::vector<HPDF_BYTE> bytes = {0xFE, 0xFF};
  for (char16_t unit : util::utf16_from_utf8(clean)) {
    if (unit == 0) unit = u'?';  // as on the pages: a NUL would end the string for most readers
    // High byte first, to match the FE FF mark: é (U+00E9) is written as 00 E9.
    bytes.push_back(static_cast<HPDF_BYTE>(unit >> 8));
    bytes.push_back(static_cast<HPDF_BYTE>(unit & 0xFF));
  }
  HPDF_Binary text = HPDF_Binary_New(d.doc->mmgr, bytes.data(), static_cast<HPDF_UINT>(bytes.size()));
  if (text) HPDF_Dict_Add(d.doc->info, "Title", text);  // replaces the placeholder; failures are recorded
}

}  // namespace

PdfBuilder pdf_begin(std::string_view title, float width_mm, float height_mm) {
  PdfBuilder b;
  PdfDoc& d = *b.doc_;
  // The handler gets the heap object's address, which stays valid when the builder is returned or
  // moved.
  d.doc = HPDF_New(record_error, &d);
  if (!d.doc) throw AppError::other("font: cannot create the PDF document");
  HPDF_SetCompressionMode(d.doc, HPDF_COMP_ALL);
  set_title(d, title);
  new_page(d, width_mm, height_mm);
  d.regular = HPDF_GetFont(d.doc, "Helvetica", "WinAnsiEncoding");
  if (!d.regular) throw AppError::other("font: " + d.first_error);
  d.bold = HPDF_GetFont(d.doc, "Helvetica-Bold", "WinAnsiEncoding");
  if (!d.bold) throw AppError::other("font: " + d.first_error);
  // Mirrors the page new_page has just stored, so that page 0 has the same index in both lists.
  b.pages_.push_back({0, 0, width_mm, height_mm});
  return b;
}

void pdf_add_page(PdfBuilder& b, float width_mm, float height_mm) {
  // Read before the push, so it is the position the new page is about to take in both lists.
  const auto index = static_cast<std::uint32_t>(b.pages_.size());
  new_page(*b.doc_, width_mm, height_mm);
  b.pages_.push_back({index, 0, width_mm, height_mm});
}

void pdf_place_image(PdfDoc& d, std::uint32_t page, std::uint32_t /*layer*/, const fs::path& path, int fd,
                     const imaging::Upright& turn, float x, float y, float w, float h) {
  imaging::DecodeOptions options;
  // The raw loader below reads three bytes per pixel, so an alpha channel would shift the pixel
  // data.
  options.keep_alpha = false;
  // Turned before the fit is computed, because a quarter turn swaps width and height.
  const imaging::Image img = imaging::apply_upright(imaging::decode_open_file(path, fd, options), turn);
  const Placement p = place_in_box(img.width, img.height, x, y, w, h);
  const imaging::Image raster = (p.raster_w == img.width && p.raster_h == img.height)
                                    ? img
                                    : imaging::resize_triangle(img, p.raster_w, p.raster_h);
  HPDF_Page pg = d.page(page);
  // Comes after decoding, so a broken photo throws even when there is no page to draw on.
  if (!pg) return;
  HPDF_Image image = HPDF_LoadRawImageFromMem(d.doc, raster.pixels.data(), raster.width, raster.height,
                                              HPDF_CS_DEVICE_RGB, 8);
  if (!image) return;  // recorded; pdf_save reports it
  HPDF_Page_DrawImage(pg, image, p.x * kPointsPerMm, p.y * kPointsPerMm, p.w * kPointsPerMm, p.h * kPointsPerMm);
}

void pdf_draw_text(PdfBuilder& b, std::uint32_t page, std::uint32_t /*layer*/, std::string_view text, float x, float y,
                   float size, bool bold) {
  PdfDoc& d = *b.doc_;
  HPDF_Page pg = d.page(page);
  if (!pg) return;
  const std::string encoded = to_win_ansi(text);
  // PDF text operators are valid only between BeginText and EndText, so each call opens and closes
  // its own text object.
  HPDF_Page_BeginText(pg);
  HPDF_Page_SetFontAndSize(pg, bold ? d.bold : d.regular, size);
  HPDF_Page_TextOut(pg, x * kPointsPerMm, y * kPointsPerMm, encoded.c_str());
  HPDF_Page_EndText(pg);
}

void pdf_save(PdfBuilder&& b, const fs::path& dst) {
  // Takes the document over, so it is freed on return and on every throw below.
  PdfBuilder owned = std::move(b);
  PdfDoc& d = *owned.doc_;
  // A path ending in "/" has an empty filename and is refused just like an existing directory.
  if (dst.filename().empty() || fs::is_directory(dst))
    throw AppError::io(fmt::format("{}: Is a directory", util::path_text(dst)));
  std::optional<file_safety::AtomicFile> file;
  try {
    // Opened before serialising, so a destination that cannot be created is reported as Io ahead
    // of any recorded PDF error.
    file.emplace(dst);
  } catch (const file_safety::AtomicFileError& e) {
    throw AppError::io(fmt::format("{}: {}", util::path_text(dst), std::strerror(e.error())));
  }

  // The drawing functions return nothing about libharu failures, so this is where their errors
  // reach the caller.
  if (!d.first_error.empty()) throw AppError::other("pdf save: " + d.first_error);
  if (HPDF_SaveToStream(d.doc) != HPDF_OK) throw AppError::other("pdf save: " + d.first_error);
  std::vector<HPDF_BYTE> buf(8192);
  while (true) {
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(buf.size());
    const HPDF_STATUS st = HPDF_ReadFromStream(d.doc, buf.data(), &n);
    if (st != HPDF_OK && st != HPDF_STREAM_EOF) throw AppError::other("pdf save: " + d.first_error);
    try {
      // Written before the end is tested, because the read that reports HPDF_STREAM_EOF can still
      // deliver bytes: 20000 bytes arrive as 8192, 8192 and 3616.
      file->write(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
    } catch (const file_safety::AtomicFileError& e) {
      throw AppError::other(fmt::format("pdf save: {}", std::strerror(e.error())));
    }
    if (st == HPDF_STREAM_EOF || n == 0) break;
  }
  try {
    // The last step, so a serialising or writing error throws before anything appears under dst.
    file->commit();
  } catch (const file_safety::AtomicFileError& e) {
    throw AppError::io(fmt::format("{}: {}", util::path_text(dst), std::strerror(e.error())));
  }
}

}  // namespace glimmerdeck::print
