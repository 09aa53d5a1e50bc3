/*
 * Turns a print request into a PDF by computing boxes in millimetres and handing photos and text
 * to the PDF builder. render_print_pdf starts the document with its first page, lets one layout
 * function draw into it, and saves at the end. Layouts that need more pages add them as they go
 * and draw on the newest one. Photos pass through place, which opens the file, settles its
 * rotation and lets the builder fit it into the box. Coordinates start at the bottom-left corner,
 * so rows that run down the page are subtracted from the top.
 */
#include "print/layouts.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "file_safety/input_file.h"
#include "imaging/decode.h"
#include "util/text.h"

namespace glimmerdeck::print {

namespace {

// Years whose months and the following January the calendar can form.
constexpr std::int32_t kMinYear = -262143;
constexpr std::int32_t kMaxYear = 262142;

constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kWeekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Places a photo in a box. A box without positive width and height is not
// drawn (it would be mirrored or empty), but the photo is still opened so a
// missing or broken photo fails the request as it does elsewhere.
void place(PdfBuilder& b, const PrintRequest& r, std::uint32_t page, const std::string& path, float x, float y,
           float w, float h) {
  // Opened once and checked; the decoder reads that very file.
  std::optional<file_safety::InputFile> input;
  try {
    input.emplace(file_safety::open_input(path, "the photo"));
  } catch (const file_safety::InputOpenError& e) {
    throw AppError::image(e.text());  // a photo that cannot be read, as one that cannot be decoded
  }
  // Negated so that NaN takes this branch too. The decoded pixels are dropped, since only a
  // decoding error matters here.
  if (!(w > 0) || !(h > 0)) {
    imaging::decode_open_file(path, input->fd());
    return;
  }
  // Works on the file already open, so the rotation and the pixels come from the same file even if
  // the path is replaced meanwhile.
  const imaging::Upright turn = r.upright_of ? r.upright_of(*input) : imaging::Upright{};
  pdf_place_image(b.doc(), page, 0, path, input->fd(), turn, x, y, w, h);
}

// Never called on an empty list, because pdf_begin already adds page 0.
std::uint32_t last_page(const PdfBuilder& b) { return b.pages().back().page_index; }

void layout_single(PdfBuilder& b, const PrintRequest& r, PaperSize p) {
  if (r.photo_paths.empty()) return;
  // A 5 mm border on 4x6 paper leaves a box of 91.6 x 142.4 mm. A 60 mm border makes the width
  // negative, and place then draws nothing.
  const float m = std::max(r.border_mm, 0.0f);
  place(b, r, 0, r.photo_paths[0], m, m, p.width_mm - 2 * m, p.height_mm - 2 * m);
}

void layout_book(PdfBuilder& b, const PrintRequest& r, PaperSize p) {
  const float W = p.width_mm, H = p.height_mm;
  const auto n = r.photo_paths.size();
  if (n > 0) place(b, r, 0, r.photo_paths[0], 10, 30, W - 20, H - 60);
  pdf_draw_text(b, 0, 0, r.title ? *r.title : "Photo Book", 10, H - 18, 24, true);
  const float m = std::max(r.border_mm, 8.0f);
  // Starts at 1 because photo 0 is the cover. Captions share the photos' indexes, so captions[0]
  // is not drawn.
  for (std::size_t i = 1; i < n; ++i) {
    pdf_add_page(b, W, H);
    const std::uint32_t page = last_page(b);
    // An empty caption still reserves the 14 mm band, while a photo past the end of the caption
    // list gets the full height.
    const bool has_caption = r.captions && i < r.captions->size();
    const float band = has_caption ? 14.0f : 0.0f;
    place(b, r, page, r.photo_paths[i], m, m + band, W - 2 * m, H - 2 * m - band);
    if (has_caption && !(*r.captions)[i].empty()) pdf_draw_text(b, page, 0, (*r.captions)[i], m, m / 2, 11, false);
  }
}

void layout_collage(PdfBuilder& b, const PrintRequest& r, PaperSize p) {
  const auto n = r.photo_paths.size();
  if (n == 0) return;
  const float W = p.width_mm, H = p.height_mm;
  // The smallest square-like grid that holds n photos: 5 photos give ceil(2.24) = 3 columns and (5
  // + 2) / 3 = 2 rows.
  const auto cols = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<float>(std::max<std::size_t>(n, 1)))));
  const std::size_t rows = (std::max<std::size_t>(n, 1) + cols - 1) / cols;
  const float g = std::max(r.border_mm, 2.0f);
  const auto fc = static_cast<float>(cols), fr = static_cast<float>(rows);
  const float cw = (W - 2 * g - (fc - 1) * g) / fc;
  const float ch = (H - 2 * g - (fr - 1) * g) / fr;
  for (std::size_t i = 0; i < n; ++i) {
    const auto col = static_cast<float>(i % cols), row = static_cast<float>(i / cols);
    // y is the cell's bottom edge. On A4 with two rows and a 2 mm gap, ch is 145.5, so row 0
    // starts at 149.5 and row 1 at 2, exactly the margin.
    place(b, r, 0, r.photo_paths[i], g + col * (cw + g), (H - g) - (row + 1) * ch - row * g, cw, ch);
  }
}

std::int32_t current_local_year() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

void layout_calendar(PdfBuilder& b, const PrintRequest& r, PaperSize p) {
  const float W = p.width_mm, H = p.height_mm;
  const std::int32_t Y = r.year ? *r.year : current_local_year();
  // A year outside the range still gives twelve pages with photos and weekday names, but
  // month_title returns no text and the day numbers are skipped.
  const bool representable = Y >= kMinYear && Y <= kMaxYear;
  // The photo takes 55% of the height and ends 10 mm below the top edge; T is what remains for the
  // calendar, 133.65 mm on A4.
  const float T = H - 0.55f * H;
  const float cw = (W - 20) / 7;
  const float rh = (T - 45) / 7;
  const auto n = r.photo_paths.size();
  for (unsigned m = 1; m <= 12; ++m) {
    if (m > 1) pdf_add_page(b, W, H);
    const std::uint32_t page = last_page(b);
    // Photos repeat when there are fewer than twelve: with 5 of them, June (m = 6) shows photo 0
    // again.
    if (n > 0) place(b, r, page, r.photo_paths[(m - 1) % n], 10, T - 10, W - 20, 0.55f * H);
    pdf_draw_text(b, page, 0, month_title(Y, m), 10, T - 22, 18, true);
    for (int k = 0; k < 7; ++k) pdf_draw_text(b, page, 0, kWeekdays[k], 12 + static_cast<float>(k) * cw, T - 32, 9, true);
    if (!representable) continue;
    const std::int64_t first = util::days_from_civil(Y, static_cast<int>(m), 1);
    // The month's length is the distance to the next first day, so leap years need no case of
    // their own. December looks into Y + 1, which is why kMaxYear has to leave room for one more
    // January.
    const std::int64_t next = m == 12 ? util::days_from_civil(Y + 1, 1, 1) : util::days_from_civil(Y, static_cast<int>(m) + 1, 1);
    // 1970-01-01 was a Thursday: 3 counted from Monday.
    const auto offset = static_cast<int>(((first % 7) + 7 + 3) % 7);
    for (std::int64_t d = 1; d <= next - first; ++d) {
      const auto k = static_cast<int>(d - 1 + offset);
      const auto row = static_cast<float>(k / 7), col = static_cast<float>(k % 7);
      pdf_draw_text(b, page, 0, std::to_string(d), 11.5f + col * cw, T - 40 - (row + 1) * rh, 8, false);
    }
  }
}

}  // namespace

PaperSize paper_size(std::string_view size) {
  // Matching is exact and case-sensitive, so an unknown or differently written size ends up as
  // portrait A4.
  if (size == "4x6") return {101.6f, 152.4f};
  if (size == "5x7") return {127.0f, 177.8f};
  if (size == "8x10") return {203.2f, 254.0f};
  if (size == "letter") return {215.9f, 279.4f};
  if (size == "a4_landscape") return {297.0f, 210.0f};
  return {210.0f, 297.0f};
}

std::string month_title(std::int32_t year, unsigned month) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12) return {};
  std::string y;
  // Years of up to four digits are zero-padded and larger ones get a sign: 5 gives "0005", -5
  // gives "-0005" and 12025 gives "+12025".
  if (year >= 0 && year <= 9999) {
    y = fmt::format("{:04}", year);
  } else if (year < 0) {
    y = fmt::format("-{:04}", -static_cast<std::int64_t>(year));
  } else {
    y = fmt::format("+{}", year);
  }
  return fmt::format("{} {}", kMonthNames[month - 1], y);
}

void layout_card(PdfBuilder& b, const PrintRequest& r) {
  const PaperSize p{b.pages().front().width_mm, b.pages().front().height_mm};
  const float W = p.width_mm, H = p.height_mm;
  if (!r.photo_paths.empty()) place(b, r, 0, r.photo_paths[0], 8, 0.4f * H, W - 16, 0.55f * H);
  if (r.title) {
    const auto L = static_cast<float>(r.title->size());
    // Centres by estimate, not by measuring: each byte counts as 3 mm, so a 5-byte title starts
    // 7.5 mm left of the middle.
    pdf_draw_text(b, 0, 0, *r.title, W / 2 - 1.5f * L, 0.3f * H, 22, true);
  }
  if (r.captions && !r.captions->empty()) pdf_draw_text(b, 0, 0, r.captions->front(), 12, 0.2f * H, 12, false);
}

void layout_contact_sheet(PdfBuilder& b, const PrintRequest& r) {
  const float W = b.pages().front().width_mm, H = b.pages().front().height_mm;
  pdf_draw_text(b, 0, 0, r.title ? *r.title : std::string(), 6, H - 10, 14, true);
  // Five columns with four 6 mm gaps and two 6 mm margins use up the 36 mm; on A4 a cell is 34.8
  // mm wide.
  const float cw = (W - 36) / 5;
  const float ch = (H - 60) / 6;
  std::uint32_t page = 0;
  std::size_t j = 0;
  for (const auto& path : r.photo_paths) {
    // Checked before placing, so exactly 30 photos leave no blank page behind; the 31st opens a
    // new one.
    if (j == 30) {
      pdf_add_page(b, W, H);
      page = last_page(b);
      j = 0;
    }
    const auto row = static_cast<float>(j / 5), col = static_cast<float>(j % 5);
    place(b, r, page, path, 6 + col * (cw + 6), (H - 24) - (row + 1) * ch - row * 6, cw, ch);
    ++j;
  }
}

std::string render_print_pdf(const PrintRequest& req, const std::string& dst) {
  const PaperSize p = paper_size(req.size);
  PdfBuilder b = pdf_begin(req.title ? *req.title : "GlimmerDeck", p.width_mm, p.height_mm);
  if (req.kind == "book") {
    layout_book(b, req, p);
  } else if (req.kind == "card") {
    layout_card(b, req);
  } else if (req.kind == "collage") {
    layout_collage(b, req, p);
  } else if (req.kind == "calendar") {
    layout_calendar(b, req, p);
  } else if (req.kind == "contact_sheet") {
    layout_contact_sheet(b, req);
  } else {
    layout_single(b, req, p);
  }
  // Reached only after all drawing has succeeded, so a photo that throws leaves dst as it was. The
  // builder is used up here.
  pdf_save(std::move(b), dst);
  return dst;
}

}  // namespace glimmerdeck::print
