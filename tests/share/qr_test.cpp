// QR images: module arithmetic, stability, errors, and a real decoder reading
// the symbol back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "share/qr.h"
#include "support/temp_home.h"

namespace glimmerdeck::share {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool black(const imaging::Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 4;
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
}

// The module grid width of an image drawn at `scale`: the finder pattern's
// top row is 7 dark modules, so the first light pixel of row 0 is at 7 × scale.
std::uint32_t first_light_x(const imaging::Image& img) {
  std::uint32_t x = 0;
  while (x < img.width && black(img, x, 0)) ++x;
  return x;
}

// Decodes the symbol with zbarimg from a copy padded with a white border.
std::string zbar_decode(const imaging::Image& qr, std::uint32_t border, const std::filesystem::path& file) {
  imaging::Image padded;
  padded.width = qr.width + 2 * border;
  padded.height = qr.height + 2 * border;
  padded.channels = 4;
  padded.pixels.assign(static_cast<std::size_t>(padded.width) * padded.height * 4, 255);
  for (std::uint32_t y = 0; y < qr.height; ++y)
    std::copy(qr.row(y), qr.row(y) + qr.stride(), padded.row(y + border) + static_cast<std::size_t>(border) * 4);
  imaging::write_image_file(file, padded);
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::ChildOutput::Capture;
  opts.timeout = std::chrono::seconds(30);
  auto r = platform::run_process({"zbarimg", "--raw", "-q", "-Sbinary", file.string()}, opts);
  std::string out = r.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(QrImage, ModuleArithmeticAndCorner) {
  const std::string v5(70, 'a');  // 70 bytes need version 5 at level M: 37 modules
  struct Case {
    std::uint32_t size;
    std::uint32_t side;
  };
  for (Case c : {Case{512, 481}, Case{0, 37}, Case{36, 37}, Case{37, 37}, Case{74, 74}, Case{75, 74}}) {
    SCOPED_TRACE(c.size);
    auto img = render_qr_image(v5, c.size);
    EXPECT_EQ(img.width, c.side);
    EXPECT_EQ(img.height, c.side);
    EXPECT_EQ(img.channels, 4);
    EXPECT_TRUE(black(img, 0, 0));
    EXPECT_TRUE(black(img, img.width - 1, 0));  // top-right finder, no quiet zone
    EXPECT_EQ(first_light_x(img), 7 * (c.side / 37));
    // Every pixel is opaque black or opaque white.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      ASSERT_EQ(img.pixels[i + 3], 255);
      ASSERT_TRUE(img.pixels[i] == 0 || img.pixels[i] == 255);
    }
  }
  // The smallest version: a short text is version 1 (21 modules).
  EXPECT_EQ(render_qr_image("hi", 0).width, 21u);
  // Upper-case alphanumerics fit more per version than the same text in lower case.
  // (case-sensitive: lower case stays in byte mode).
  EXPECT_EQ(render_qr_image(std::string(80, 'A'), 0).width, 33u);
  EXPECT_EQ(render_qr_image(std::string(80, 'a'), 0).width, 37u);
}

TEST(QrImage, FilesAreStableAndDecodeBack) {
  testkit::TempDir dir;
  const std::string url = "http://192.168.1.20:40123/share/3f6c1d2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
  auto a = dir.path() / "a.png";
  auto b = dir.path() / "b.png";
  render_qr_png(url, a, 512);
  render_qr_png(url, b, 512);
  EXPECT_EQ(read_file(a), read_file(b));
  auto img = imaging::decode_file(a, {.keep_alpha = true});
  EXPECT_EQ(img.width, img.height);
  const std::uint8_t* p = img.row(0);
  EXPECT_EQ(p[0], 0);  // the file itself has no quiet zone
  auto qr = render_qr_image(url, 0);
  auto scaled = render_qr_image(url, 512);
  EXPECT_EQ(zbar_decode(scaled, 4 * (scaled.width / qr.width), dir.path() / "padded.png"), url);

  // Texts with digits, punctuation and UTF-8 round-trip through a decoder.
  for (std::string text : {std::string("0123456789012345"), std::string("Grüße · 写真"), std::string(300, 'Z')}) {
    auto small = render_qr_image(text, 0);
    auto big = render_qr_image(text, small.width * 4);
    EXPECT_EQ(zbar_decode(big, 16, dir.path() / "t.png"), text) << text;
  }
}

TEST(QrImage, Errors) {
  testkit::TempDir dir;
  struct Case {
    std::string text;
    std::filesystem::path dst;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::string(3000, 'x'), dir.path() / "long.png", "Other: qr: "},
      {"hi", dir.path() / "photo.jpg", "Image error: "},
      {"hi", dir.path() / "photo.xyz", "Image error: "},
      {"hi", dir.path() / "noext", "Image error: "},
      {"hi", dir.path() / "missing" / "q.png", "Image error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst.string());
    try {
      render_qr_png(c.text, c.dst, 64);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed().rfind(c.prefix, 0), 0u) << e.printed();
    }
    EXPECT_FALSE(std::filesystem::exists(c.dst));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no temporary left behind
  // Other formats that hold RGBA work.
  for (const char* name : {"q.webp", "q.tif", "q.gif"}) {
    render_qr_png("hi", dir.path() / name, 42);
    auto img = imaging::decode_file(dir.path() / name);
    EXPECT_EQ(img.width, 42u) << name;
  }
}

}  // namespace
}  // namespace glimmerdeck::share
