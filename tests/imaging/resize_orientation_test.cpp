// Exact-size Lanczos resampling, the turns behind EXIF orientation codes, and
// the JPEG/PNG encoders with their atomic file writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <glib.h>
#include <vips/vips.h>

#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"
#include "support/temp_home.h"
#include "file_safety/atomic_file.h"

using namespace glimmerdeck;
using namespace glimmerdeck::imaging;
namespace fs = std::filesystem;

namespace {

// A 3×2 grey image whose pixels are 1..6 row by row:  1 2 3 / 4 5 6.
Image numbered() {
  Image img;
  img.width = 3;
  img.height = 2;
  img.channels = 3;
  for (int v = 1; v <= 6; ++v)
    for (int c = 0; c < 3; ++c) img.pixels.push_back(static_cast<std::uint8_t>(v));
  return img;
}

std::vector<int> values(const Image& img) {
  std::vector<int> out;
  for (std::size_t i = 0; i < img.pixels.size(); i += img.channels) out.push_back(img.pixels[i]);
  return out;
}

}  // namespace

TEST(Orientation, ExifCodesAndUserRotation) {
  struct Case {
    int code;
    std::uint32_t w, h;
    std::vector<int> want;
  } cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}},
      {2, 3, 2, {3, 2, 1, 6, 5, 4}},     // mirror left-right
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},     // 180°
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},     // mirror top-bottom
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},     // transpose
      {6, 2, 3, {4, 1, 5, 2, 6, 3}},     // 90° clockwise
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},     // transverse
      {8, 2, 3, {3, 6, 2, 5, 1, 4}},     // 270° clockwise
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},     // unknown: untouched
  };
  for (const Case& c : cases) {
    Image out = apply_exif_orientation(numbered(), c.code);
    EXPECT_EQ(out.width, c.w) << c.code;
    EXPECT_EQ(out.height, c.h) << c.code;
    EXPECT_EQ(values(out), c.want) << c.code;
  }
  EXPECT_EQ(values(apply_user_rotation(numbered(), -90)), values(apply_exif_orientation(numbered(), 8)));
  EXPECT_EQ(values(apply_user_rotation(numbered(), 450)), values(apply_exif_orientation(numbered(), 6)));
  EXPECT_EQ(values(apply_user_rotation(numbered(), 45)), values(numbered()));
  EXPECT_EQ(normalize_degrees(-1), 359);
  EXPECT_EQ(normalize_degrees(INT32_MIN), 232);  // −2147483648 = −5965232·360 − 128
}

TEST(Resize, ExactSizeAndFaithfulValues) {
  // A flat image stays flat at any size, enlarging or reducing (weights sum to one).
  Image flat;
  flat.width = 37;
  flat.height = 23;
  flat.channels = 4;
  flat.pixels.assign(37 * 23 * 4, 200);
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {512, 318}, {5, 80}, {37, 23}}) {
    Image out = resize_lanczos3(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    ASSERT_EQ(out.channels, 4);
    for (auto v : out.pixels) ASSERT_EQ(v, 200) << w << "x" << h;
  }
  // A hard black/white edge: ringing is clamped, never wraps, and the result
  // is symmetric about the edge.
  Image edge;
  edge.width = 64;
  edge.height = 1;
  edge.channels = 3;
  for (int x = 0; x < 64; ++x)
    for (int c = 0; c < 3; ++c) edge.pixels.push_back(x < 32 ? 0 : 255);
  Image half = resize_lanczos3(edge, 16, 1);
  auto v = values(half);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 255);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i] + v[15 - i], 255) << i;
  EXPECT_THROW(resize_lanczos3(edge, 0, 1), AppError);
}

// The filter written out directly in double: for each output sample the
// normalised Lanczos-3 weights over the (edge-clamped) source window.
double lanczos_reference(const Image& src, std::uint32_t ow, std::uint32_t oh, std::uint32_t x, std::uint32_t y,
                         int c) {
  auto weights = [](std::uint32_t in, std::uint32_t out, std::uint32_t o) {
    const double scale = static_cast<double>(in) / out, fs = std::max(scale, 1.0), support = 3.0 * fs;
    const double centre = (o + 0.5) * scale - 0.5;
    std::vector<std::pair<std::uint32_t, double>> w;
    double sum = 0;
    for (auto j = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
         j <= static_cast<std::int64_t>(std::ceil(centre + support)) - 1; ++j) {
      const double t = (j - centre) / fs;
      auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
      const double k = std::abs(t) < 3 ? sinc(t) * sinc(t / 3) : 0.0;
      w.emplace_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(j, 0, in - 1)), k);
      sum += k;
    }
    for (auto& [i, k] : w) k /= sum;
    return w;
  };
  double v = 0;
  for (auto [j, wy] : weights(src.height, oh, y))
    for (auto [i, wx] : weights(src.width, ow, x)) v += wy * wx * src.row(j)[i * src.channels + c];
  return v;
}

// The streaming resizer holds only the rows its next outputs read: whatever
// strips the decoder hands it, the result is the filter's, and every row
// must have arrived before the image is finished.
TEST(Resize, StreamedRowsGiveTheFilterWhateverTheStrips) {
  Image src;
  src.width = 61;
  src.height = 47;
  src.channels = 3;
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < 61u * 47u * 3u; ++i) {
    seed = seed * 1103515245u + 12345u;
    src.pixels.push_back(static_cast<std::uint8_t>(seed >> 24));
  }
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 9}, {61, 16}, {13, 47}, {90, 70}}) {
    const Image whole = resize_lanczos3(src, w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const double want = std::clamp(lanczos_reference(src, w, h, x, y, c), 0.0, 255.0);
          ASSERT_NEAR(whole.row(y)[x * 3 + c], want, 1.0) << w << "x" << h << " at " << x << "," << y;
        }
    for (std::uint32_t strip : {1u, 5u, 46u}) {
      Lanczos3Resizer r(src.width, src.height, 3, w, h);
      for (std::uint32_t top = 0; top < src.height; top += strip)
        r.push_rows(src.row(top), std::min(strip, src.height - top), src.stride());
      EXPECT_EQ(r.finish().pixels, whole.pixels) << w << "x" << h << " in strips of " << strip;
    }
  }
  Lanczos3Resizer early(src.width, src.height, 3, 20, 9);
  early.push_rows(src.row(0), 30, src.stride());
  EXPECT_THROW(early.finish(), AppError);
}

TEST(Encode, JpegAndPngRoundTripThroughAtomicWrites) {
  testkit::TempDir dir;
  Image img;
  img.width = 20;
  img.height = 10;
  img.channels = 4;
  img.pixels.assign(20 * 10 * 4, 0);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = 250;
    img.pixels[i + 3] = 128;
  }
  write_jpeg_file(dir.path() / "a.jpg", img, 88);
  Image jpeg = decode_file(dir.path() / "a.jpg");
  EXPECT_EQ(jpeg.channels, 3);  // alpha dropped
  EXPECT_EQ(jpeg.width, 20u);
  EXPECT_NEAR(jpeg.pixels[0], 250, 4);
  auto png = encode_png(img);
  file_safety::write_file_atomic(dir.path() / "a.png", png);
  Image back = decode_file(dir.path() / "a.png");
  EXPECT_EQ(back.pixels, img.pixels);
  // Only the two finished files: no temporary names left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // A folder that does not exist fails as an Io error and leaves nothing.
  try {
    file_safety::write_file_atomic(dir.path() / "missing" / "x.jpg", png);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
  }
  Image empty;
  EXPECT_THROW(encode_jpeg(empty, 88), AppError);
}

// RGB is encoded on the calling thread; the bytes are the image layer's own
// (quality below and from 90, where the chroma subsampling changes; sizes
// that are not whole blocks; the lowest qualities, where tables are clamped).
TEST(Encode, RgbJpegHasTheImageLayersBytes) {
  init_vips();
  struct Case {
    std::uint32_t width, height;
    int quality;
  };
  for (const Case c : {Case{1, 1, 88}, Case{17, 9, 1}, Case{33, 16, 20}, Case{250, 187, 85}, Case{250, 187, 89},
                       Case{250, 187, 90}, Case{64, 48, 100}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " q" << c.quality);
    Image img;
    img.width = c.width;
    img.height = c.height;
    img.channels = 3;
    img.pixels.resize(img.stride() * img.height);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
      img.pixels[i] = static_cast<std::uint8_t>((i * 37 + (i / img.stride()) * 11 + (i * i) % 251) & 255);
    VipsImage* in = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                               static_cast<int>(img.height), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(in, nullptr);
    void* buf = nullptr;
    std::size_t len = 0;
    const int rc = vips_jpegsave_buffer(in, &buf, &len, "Q", c.quality, "strip", TRUE, nullptr);
    g_object_unref(in);
    ASSERT_EQ(rc, 0);
    const std::vector<std::uint8_t> expected(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    EXPECT_EQ(encode_jpeg(img, c.quality), expected);
  }
}
