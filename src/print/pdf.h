#pragma once
// The PDF page builder: a thin layer over libharu that lets the print layouts
// think in millimetres (origin at the bottom-left corner, y upwards) and in
// whole operations. Documents are PDF 1.3 with the built-in Type 1 fonts
// Helvetica and Helvetica-Bold in WinAnsiEncoding; images are 8-bit RGB
// resampled to 150 dpi. Pages carry one content stream and no optional-content
// layer (libharu has none); `layer_index` is always 0.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/orientation.h"

namespace glimmerdeck::print {

// Millimetres to points: 72 / 25.4 as a 32-bit float.
inline constexpr float kPointsPerMm = 2.834646f;

struct PdfPageRef {
  std::uint32_t page_index = 0;
  std::uint32_t layer_index = 0;
  float width_mm = 0;
  float height_mm = 0;
};

struct PdfDoc;  // libharu's document and the errors its handler recorded

class PdfBuilder {
 public:
  PdfBuilder(PdfBuilder&&) noexcept;
  PdfBuilder& operator=(PdfBuilder&&) noexcept;
  ~PdfBuilder();

  const std::vector<PdfPageRef>& pages() const { return pages_; }
  PdfDoc& doc() { return *doc_; }

 private:
  PdfBuilder();
  std::unique_ptr<PdfDoc> doc_;
  std::vector<PdfPageRef> pages_;
  friend PdfBuilder pdf_begin(std::string_view, float, float);
  friend void pdf_add_page(PdfBuilder&, float, float);
  friend void pdf_draw_text(PdfBuilder&, std::uint32_t, std::uint32_t, std::string_view, float, float, float, bool);
  friend void pdf_save(PdfBuilder&&, const std::filesystem::path&);
};

// A document titled `title` (its information dictionary holds the title as
// typed: plain ASCII as it is, anything else as UTF-16) with one page of
// width × height mm. Throws
// AppError Other "font: …" when a built-in font cannot be registered.
PdfBuilder pdf_begin(std::string_view title, float width_mm, float height_mm);
// Appends a page of width × height mm and its PdfPageRef.
void pdf_add_page(PdfBuilder& b, float width_mm, float height_mm);
// Decodes the image file open as `fd` (format from `path`'s extension), turns it by `turn`,
// resamples it with the triangle filter to fit the box at 150 dpi and draws
// it fitted and centred in the box (x, y, w, h) mm. Throws AppError Image
// when the file cannot be opened or decoded. A box without width or height
// still yields a 1-pixel side.
void pdf_place_image(PdfDoc& doc, std::uint32_t page, std::uint32_t layer, const std::filesystem::path& path, int fd,
                     const imaging::Upright& turn, float x, float y, float w, float h);
// One line of text at baseline (x, y) mm, `size` points, Helvetica-Bold when
// `bold`. Text is converted from UTF-8 to Windows-1252; what it cannot hold
// becomes "?".
void pdf_draw_text(PdfBuilder& b, std::uint32_t page, std::uint32_t layer, std::string_view text, float x, float y,
                   float size, bool bold);
// Writes the document to `dst` through a temporary name beside it and a
// rename; nothing exists under `dst` before. Throws AppError Io when the file
// cannot be created or renamed into place, Other "pdf save: …" when
// serialising or writing fails (any error libharu recorded while drawing
// included).
void pdf_save(PdfBuilder&& b, const std::filesystem::path& dst);

// The placement arithmetic, exposed for tests: the 150-dpi target of a box,
// the fitted raster size and where the raster is drawn (mm).
struct Placement {
  std::uint32_t target_w = 0, target_h = 0;
  std::uint32_t raster_w = 0, raster_h = 0;
  float x = 0, y = 0, w = 0, h = 0;
};
Placement place_in_box(std::uint32_t image_w, std::uint32_t image_h, float x, float y, float w, float h);

// UTF-8 to Windows-1252; invalid sequences, NUL and unmappable characters become '?'.
std::string to_win_ansi(std::string_view utf8);

}  // namespace glimmerdeck::print
