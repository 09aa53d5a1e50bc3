// The PDF page builder and the print layouts, checked with poppler's tools as
// independent readers of the written files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "core/error.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "print/layouts.h"
#include "print/pdf.h"
#include "support/temp_home.h"

namespace glimmerdeck::print {
namespace {

namespace fs = std::filesystem;

// A non-zero exit is recorded as a test failure, but the captured text is still returned and the
// caller goes on with whatever was printed.
std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  auto r = platform::run_process(argv, o);
  EXPECT_EQ(r.exit_code, 0) << argv[0];
  return r.stdout_text;
}

// Writes a w × h RGB JPEG. The byte pattern i * 7 wraps at 256, so the picture has varied content
// rather than one flat colour. The cast to size_t comes before the multiplication, which keeps the
// buffer size out of 32-bit arithmetic.
fs::path write_photo(const fs::path& dir, const std::string& name, std::uint32_t w, std::uint32_t h) {
  imaging::Image img{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  const fs::path p = dir / name;
  imaging::write_jpeg_file(p, img, 90);
  return p;
}

struct Word {
  std::string text;
  double x_min, y_min, x_max, y_max;
};

// Words of one page as pdftotext -bbox gives them (points, origin top-left).
std::vector<Word> words(const fs::path& pdf, int page) {
  const std::string html = run({"pdftotext", "-bbox", "-f", std::to_string(page), "-l", std::to_string(page),
                                pdf.string(), "-"});
  std::vector<Word> out;
  const std::regex re(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
    // The text is the fifth group of the pattern but the first field of Word, hence the changed
    // order.
    out.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return out;
}

// The first word `text` starts at x mm with its baseline at y mm on a page H mm high.
void expect_word_at(const std::vector<Word>& ws, const std::string& text, double x_mm, double y_mm, double page_h_mm) {
  // Only the first word with this text is checked; later repeats on the page are ignored, and no
  // match at all is a failure.
  for (const auto& w : ws) {
    if (w.text != text) continue;
    EXPECT_NEAR(w.x_min, x_mm * kPointsPerMm, 0.6) << text;
    // Layout heights count up from the bottom edge while the boxes count down from the top, so y
    // is flipped: on a 297 mm page, y = 111.65 lies 185.35 mm, or about 525.4 points, below the
    // top. The baseline must then fall inside the word's box.
    const double baseline = (page_h_mm - y_mm) * kPointsPerMm;
    EXPECT_GT(baseline, w.y_min) << text;
    EXPECT_LT(baseline, w.y_max + 0.5) << text;
    return;
  }
  ADD_FAILURE() << "no word " << text;
}

std::string info(const fs::path& pdf) { return run({"pdfinfo", pdf.string()}); }

int pages_of(const fs::path& pdf) {
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that outlives them.
  const std::string i = info(pdf);
  // -1 means that no page count was found, which no real document can equal.
  return std::regex_search(i, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : -1;
}

// pdfimages -list rows: page and pixel size of every image.
std::vector<std::array<int, 3>> images_of(const fs::path& pdf) {
  std::istringstream in(run({"pdfimages", "-list", pdf.string()}));
  std::vector<std::array<int, 3>> out;
  std::string line;
  // The first two lines are the column titles and a dashed rule, not images.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int page = 0, num = 0, w = 0, h = 0;
    std::string type;
    // The image number and type are read only to reach the width and height behind them.
    l >> page >> num >> type >> w >> h;
    out.push_back({page, w, h});
  }
  return out;
}

TEST(PdfPlacement, FitsAndCentresAt150Dpi) {
  const Placement p = place_in_box(4000, 3000, 10, 20, 100, 50);
  // 100 mm at 150 dpi is 590.55 pixels and 50 mm is 295.28; the target keeps 590 × 295. Height
  // limits a 4:3 photo, so its raster is 295 high and 295 * 4 / 3 = 393 wide.
  EXPECT_EQ(p.target_w, 590u);
  EXPECT_EQ(p.target_h, 295u);
  EXPECT_EQ(p.raster_w, 393u);
  EXPECT_EQ(p.raster_h, 295u);
  // The placed width follows the rounded raster, 50 * 393 / 295 = 66.61 mm, and not the exact 4:3
  // value of 66.67. Half of the remaining 33.39 mm goes to the left, which gives the offset of
  // 16.69.
  EXPECT_NEAR(p.w, 66.61, 0.01);
  EXPECT_FLOAT_EQ(p.h, 50);
  EXPECT_NEAR(p.x - 10, 16.69, 0.01);
  EXPECT_FLOAT_EQ(p.y, 20);
  // Same proportion fills the box; wider leaves bands above and below.
  const Placement same = place_in_box(200, 100, 0, 0, 100, 50);
  EXPECT_FLOAT_EQ(same.w, 100);
  EXPECT_FLOAT_EQ(same.h, 50);
  const Placement wide = place_in_box(400, 100, 0, 0, 100, 50);
  EXPECT_NEAR(wide.h, 25.08, 0.01);  // the 590 × 148 raster's proportion
  // The box starts at y = 0, so equal bands mean that twice the offset plus the height gives back
  // the box height.
  EXPECT_NEAR(wide.y * 2 + wide.h, 50, 1e-4);
  // A box of zero width still targets one pixel.
  EXPECT_EQ(place_in_box(100, 100, 0, 0, 0, 50).target_w, 1u);
  // A negative width is held at one pixel as well; converting it straight to an unsigned size
  // would be invalid.
  EXPECT_EQ(place_in_box(100, 100, 0, 0, -4, 50).target_w, 1u);
}

TEST(PdfText, Utf8BecomesWindows1252) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello"},       {"caf\u00e9", "caf\xe9"}, {"\u20ac5", "\x80" "5"},
      {"\u65e5\u672c", "??"},   {"a\xffz", "a?z"},          {std::string("x\0y", 3), "x?y"},
      {"\u201cq\u201d", "\x93q\x94"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_win_ansi(in), want) << in;
}

TEST(PdfBuilder, PagesFontsAndVersion) {
  testkit::TempDir dir;
  // Beginning a document already creates its first page, so the two added below make three.
  PdfBuilder b = pdf_begin("Title", 210, 297);
  pdf_add_page(b, 210, 297);
  pdf_add_page(b, 100, 50);
  ASSERT_EQ(b.pages().size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.pages()[i].page_index, i);
    EXPECT_EQ(b.pages()[i].layer_index, 0u);
  }
  // Page and layer arguments count from zero. One regular and one bold text are drawn so that both
  // fonts are in use when pdffonts lists them.
  pdf_draw_text(b, 0, 0, "Regular", 10, 10, 12, false);
  pdf_draw_text(b, 1, 0, "Bold", 10, 10, 12, true);
  const fs::path out = dir.path() / "b.pdf";
  pdf_save(std::move(b), out);
  const std::string i = info(out);
  EXPECT_TRUE(std::regex_search(i, std::regex(R"(PDF version:\s+1\.3\n)"))) << i;
  EXPECT_NE(i.find("595.276 x 841.89 pts"), std::string::npos) << i;
  EXPECT_TRUE(std::regex_search(i, std::regex(R"(Title:\s+Title\n)"))) << i;
  const std::string fonts = run({"pdffonts", out.string()});
  // The trailing spaces matter: without them this search would also be satisfied by the
  // "Helvetica-Bold" row.
  EXPECT_NE(fonts.find("Helvetica      "), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("Helvetica-Bold"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find(" yes "), std::string::npos) << "fonts must not be embedded:\n" << fonts;
  EXPECT_NE(fonts.find("Type 1"), std::string::npos);
  EXPECT_NE(fonts.find("WinAnsi"), std::string::npos);
}

// Gives each test its own directory with 31 small 4:3 photos. That number is enough to push the
// contact sheet onto a second page, and the file count at the end of the last test depends on it.
class Layouts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 31; ++i) photos_.push_back(write_photo(dir_.path(), "p" + std::to_string(i) + ".jpg", 40, 30).string());
  }
  // Every call writes to the same out.pdf, so a returned path shows the latest rendering only.
  // Read what is needed from one layout before rendering the next.
  fs::path render(PrintRequest r) {
    const fs::path out = dir_.path() / "out.pdf";
    EXPECT_EQ(render_print_pdf(r, out.string()), out.string());
    return out;
  }
  // n must not exceed the 31 photos, as the range is not checked.
  std::vector<std::string> first(std::size_t n) const { return {photos_.begin(), photos_.begin() + static_cast<long>(n)}; }
  testkit::TempDir dir_;
  std::vector<std::string> photos_;
};

TEST_F(Layouts, PaperSizesAndTheSingleLayout) {
  const std::tuple<const char*, double, double> sizes[] = {
      {"a4", 595.276, 841.89}, {"A4", 595.276, 841.89},          {"", 595.276, 841.89},
      {"a4_landscape", 841.89, 595.276}, {"4x6", 288, 432},     {"5x7", 360, 504},
      {"8x10", 576, 720},      {"letter", 612, 792},
  };
  for (const auto& [size, w, h] : sizes) {
    // Layout and paper names are matched without regard to case, and an empty paper name gives A4.
    const fs::path out = render({"Single", first(2), std::nullopt, size, std::nullopt, -5});
    std::smatch m;
    const std::string i = info(out);
    ASSERT_TRUE(std::regex_search(i, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) << i;
    EXPECT_NEAR(std::stod(m[1]), w, 0.01) << size;
    EXPECT_NEAR(std::stod(m[2]), h, 0.01) << size;
    EXPECT_EQ(images_of(out).size(), 1u) << size;  // only the first photo
  }
  // B = -5 is a box of the whole A4 page: 1240 × 1754 target, the photo fills its width.
  const auto imgs = images_of(render({"single", first(1), std::nullopt, "a4", std::nullopt, -5}));
  // 210 mm at 150 dpi is 1240 pixels, and 1240 * 30 / 40 = 930. The source is only 40 pixels wide,
  // so this also shows that small photos are enlarged to the target.
  EXPECT_EQ(imgs[0][1], 1240);
  EXPECT_EQ(imgs[0][2], 930);
}

TEST_F(Layouts, CalendarOf2025) {
  PrintRequest r{"calendar", first(5), std::nullopt, "a4", std::nullopt, 8};
  r.year = 2025;
  const fs::path out = render(r);
  EXPECT_EQ(pages_of(out), 12);
  // Five photos serve twelve months, so they are used again once the list runs out.
  EXPECT_EQ(images_of(out).size(), 12u);
  const auto jan = words(out, 1);
  expect_word_at(jan, "January", 10, 111.65, 297);
  expect_word_at(jan, "Mon", 12, 101.65, 297);
  // The seven columns share 210 - 2 * 10 = 190 mm, 27.14 each. Wednesday is two columns after
  // Monday: 12 + 2 * 27.14 = 66.29.
  expect_word_at(jan, "Wed", 66.29, 101.65, 297);
  expect_word_at(jan, "1", 65.79, 80.99, 297);  // a Wednesday
  // 31 January 2025 is a Friday in the fifth week: x = 11.5 + 4 * 27.14 = 120.07, and y is four
  // rows of 12.664 mm below the first, 80.99 - 50.66 = 30.33.
  expect_word_at(jan, "31", 120.07, 30.33, 297);
  const auto dec = words(out, 12);
  expect_word_at(dec, "December", 10, 111.65, 297);
  expect_word_at(dec, "31", 11.5 + 2 * 27.14, 133.65 - 40 - 5 * 12.664, 297);  // Wednesday of row 4
  // No photos: text pages only; a year the calendar cannot form: no month title.
  PrintRequest none{"calendar", {}, std::nullopt, "a4", std::nullopt, 0};
  none.year = 2147483647;
  const fs::path bare = render(none);
  EXPECT_EQ(pages_of(bare), 12);
  EXPECT_TRUE(images_of(bare).empty());
  EXPECT_EQ(month_title(2025, 1), "January 2025");
  EXPECT_EQ(month_title(2147483647, 1), "");
}

TEST_F(Layouts, ContactSheetBookCardAndCollage) {
  const fs::path sheet = render({"contact_sheet", first(31), std::nullopt, "a4", "Trip", 0});
  EXPECT_EQ(pages_of(sheet), 2);
  const auto imgs = images_of(sheet);
  ASSERT_EQ(imgs.size(), 31u);
  // Rows come in page order, so the last photo is the one that spilled onto page 2.
  EXPECT_EQ(imgs[30][0], 2);
  EXPECT_EQ(imgs[0][1], 205);  // a 34.8 × 39.5 cell at 150 dpi is 205 × 233; 40 × 30 fits as 205 × 154
  EXPECT_EQ(imgs[0][2], 154);
  expect_word_at(words(sheet, 1), "Trip", 6, 287, 297);

  PrintRequest book{"book", first(3), std::vector<std::string>{"", "Lake", ""}, "a4", std::nullopt, 5};
  const fs::path b = render(book);
  EXPECT_EQ(pages_of(b), 3);
  // No title was given, yet the first page still carries text beginning with "Photo". The empty
  // caption on page 3 must leave no words at all.
  expect_word_at(words(b, 1), "Photo", 10, 279, 297);
  expect_word_at(words(b, 2), "Lake", 8, 4, 297);  // margin max(5, 8)
  EXPECT_TRUE(words(b, 3).empty());

  PrintRequest card{"card", first(2), std::vector<std::string>{"Cheers"}, "a4", "Hello", 0};
  const fs::path c = render(card);
  EXPECT_EQ(pages_of(c), 1);
  // A card draws one photo even when the request holds more.
  EXPECT_EQ(images_of(c).size(), 1u);
  // The title sits at 30% of the page height, 0.3 * 297 = 89.1, and the message below it at 20%,
  // 59.4.
  expect_word_at(words(c, 1), "Hello", 97.5, 89.1, 297);
  expect_word_at(words(c, 1), "Cheers", 12, 59.4, 297);

  // Five photos: 3 × 2 cells of 59.33 × 136.5 mm (350 × 806 px targets).
  const auto collage = images_of(render({"collage", first(5), std::nullopt, "a4", std::nullopt, 8}));
  // Gaps surround the cells as well as separating them: (210 - 4 * 8) / 3 = 59.33 mm wide and (297
  // - 3 * 8) / 2 = 136.5 mm high. The sixth cell stays empty.
  ASSERT_EQ(collage.size(), 5u);
  EXPECT_EQ(collage[0][1], 350);
  // A gap so large that cells have no width draws nothing and fails nothing.
  EXPECT_TRUE(images_of(render({"collage", first(5), std::nullopt, "a4", std::nullopt, 500})).empty());
}

TEST_F(Layouts, AMissingPhotoFailsAndLeavesTheDestination) {
  const fs::path out = dir_.path() / "keep.pdf";
  std::ofstream(out) << "old";
  for (const char* kind : {"single", "book", "card", "collage", "calendar", "contact_sheet"}) {
    // A readable photo comes first, so layouts that use several photos fail on the second one
    // rather than at the start.
    PrintRequest r{kind, {photos_[0], (dir_.path() / "gone.jpg").string()}, std::nullopt, "a4", std::nullopt, 8};
    // These two layouts use just the first photo, so the missing one has to be in that place to be
    // noticed.
    if (std::string(kind) == "single" || std::string(kind) == "card") r.photo_paths = {(dir_.path() / "gone.jpg").string()};
    try {
      render_print_pdf(r, out.string());
      ADD_FAILURE() << kind;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Image) << kind;
    }
    // Even a box too small to draw opens its photo.
    r.border_mm = 500;
    if (std::string(kind) == "single" || std::string(kind) == "collage") {
      EXPECT_THROW(render_print_pdf(r, out.string()), AppError);
    }
  }
  std::ifstream in(out);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Twelve or fewer failed renderings later, the earlier file must still have its content: a
  // failure may not truncate or replace the destination.
  EXPECT_EQ(content, "old");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
  // 31 photos plus keep.pdf; the render helper is not used here, so there is no out.pdf to count.
  EXPECT_EQ(files, 32u);  // the photos and keep.pdf: no temporary left
}

}  // namespace
}  // namespace glimmerdeck::print
