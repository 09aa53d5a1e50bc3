#pragma once
// Print layouts: a list of photo files laid out into a PDF on one of six
// paper sizes (single photo, book, card, collage, calendar, contact sheet).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/orientation.h"
#include "print/pdf.h"

namespace glimmerdeck::print {

struct PrintRequest {
  std::string kind;  // "book", "card", "collage", "calendar", "contact_sheet"; anything else: single
  std::vector<std::string> photo_paths;
  std::optional<std::vector<std::string>> captions;
  std::string size;  // "4x6", "5x7", "8x10", "letter", "a4_landscape"; anything else: A4
  std::optional<std::string> title;
  float border_mm = 0;
  std::optional<std::string> watermark;  // accepted, not used
  std::optional<std::int32_t> year;      // the calendar's year; absent: this year in local time
  // How each photo is turned to be printed as it is shown (the command gives
  // the library's view); empty prints the pixels as decoded.
  imaging::UprightOf upright_of;
};

struct PaperSize {
  float width_mm = 0;
  float height_mm = 0;
};
PaperSize paper_size(std::string_view size);

// Lays the request out, every photo turned by `req.upright_of`, and writes
// the PDF to `dst`; returns `dst`. Throws
// AppError Image when a photo cannot be opened or decoded (dst untouched),
// Other "font: …", Io or Other "pdf save: …" as pdf_save does.
std::string render_print_pdf(const PrintRequest& req, const std::string& dst);

void layout_card(PdfBuilder& b, const PrintRequest& req);
void layout_contact_sheet(PdfBuilder& b, const PrintRequest& req);

// "%B %Y" of the first day of `month` in `year` ("January 2025"); empty when
// that date is outside what the calendar can represent.
std::string month_title(std::int32_t year, unsigned month);

}  // namespace glimmerdeck::print
