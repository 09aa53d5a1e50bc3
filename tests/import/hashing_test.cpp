// Content and perceptual hashes: the reference values, the bit layout, and
// which files get no perceptual hash.
#include <gtest/gtest.h>

#include "core/error.h"
#include "import/hashing.h"
#include "metadata/exif_fixture.h"
#include "support/temp_home.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace testfx;

class Hashing : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

TEST_F(Hashing, ContentHashStreamsAndMatchesReference) {
  write_bytes(dir.path() / "empty", {});
  EXPECT_EQ(sha256_file(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_bytes(dir.path() / "abc", {'a', 'b', 'c'});
  EXPECT_EQ(sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than the read buffer, so several reads are chained.
  Bytes big(1'000'000, 'a');
  write_bytes(dir.path() / "big", big);
  EXPECT_EQ(sha256_file(dir.path() / "big"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  try {
    sha256_file(dir.path() / "missing");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
  }
  EXPECT_THROW(sha256_file(dir.path()), AppError);  // a directory cannot be read as a file
}

TEST_F(Hashing, UniformAndIncreasingImages) {
  save_image(make_image(64, 48, 128), dir.path() / "grey.png");
  EXPECT_EQ(perceptual_hash(dir.path() / "grey.png"), std::string(43, 'A') + "=");
  // Grey strictly increasing from left to right in every row.
  imaging::init_vips();
  auto ramp = (vips::VImage::xyz(170, 40).extract_band(0) + 10).cast(VIPS_FORMAT_UCHAR);
  save_image(ramp, dir.path() / "ramp.png");
  EXPECT_EQ(perceptual_hash(dir.path() / "ramp.png"), std::string(42, '/') + "8=");
  // The mirror image gives all zero bits.
  save_image(ramp.flip(VIPS_DIRECTION_HORIZONTAL), dir.path() / "down.png");
  EXPECT_EQ(perceptual_hash(dir.path() / "down.png"), std::string(43, 'A') + "=");
}

TEST_F(Hashing, BitOrderIsRowMajorMostSignificantFirst) {
  imaging::Image small{17, 16, 3, std::vector<std::uint8_t>(17 * 16 * 3, 50)};
  // Row 0: only column 0 < column 1; row 15: only column 8 < column 9.
  for (int c = 0; c < 3; ++c) small.row(0)[1 * 3 + c] = 60;
  for (int x = 9; x < 17; ++x)
    for (int c = 0; c < 3; ++c) small.row(15)[x * 3 + c] = 60;
  const auto bits = dhash_bits(small);
  EXPECT_EQ(bits[0], 0x80);
  EXPECT_EQ(bits[1], 0x00);
  EXPECT_EQ(bits[30], 0x00);
  EXPECT_EQ(bits[31], 0x80);
}

// Grey comes from the derived luminance row (0.2126478, 0.7151791, 0.0721730):
// blue 187 is grey 13 there, 14 with the four-place weights.
TEST_F(Hashing, GreyLevelsUseTheDerivedLuminanceRow) {
  imaging::Image small{17, 16, 3, std::vector<std::uint8_t>(17 * 16 * 3, 14)};
  small.row(0)[2] = 187;
  small.row(0)[0] = small.row(0)[1] = 0;
  EXPECT_EQ(dhash_bits(small)[0], 0x80);  // 13 < 14
  // A grey pixel keeps its level, so neighbouring levels never read as equal.
  for (int v = 0; v < 255; ++v) {
    imaging::Image grey{17, 16, 3, std::vector<std::uint8_t>(17 * 16 * 3, 0)};
    for (int c = 0; c < 3; ++c) {
      grey.row(0)[c] = static_cast<std::uint8_t>(v);
      grey.row(0)[3 + c] = static_cast<std::uint8_t>(v + 1);
    }
    EXPECT_EQ(dhash_bits(grey)[0] & 0x80, 0x80) << v;
  }
}

TEST_F(Hashing, WhoGetsNoPerceptualHash) {
  save_image(make_image(2, 40), dir.path() / "narrow.png");
  EXPECT_EQ(perceptual_hash(dir.path() / "narrow.png").size(), 44u);  // stretched to 17 columns
  fs::copy_file(dir.path() / "narrow.png", dir.path() / "png.jpg");
  write_bytes(dir.path() / "x.heic", Bytes(100, 1));
  write_bytes(dir.path() / "x.mp4", Bytes(100, 1));
  Bytes jpeg = read_bytes((save_image(make_image(300, 200), dir.path() / "ok.jpg"), dir.path() / "ok.jpg"));
  jpeg.resize(jpeg.size() / 3);
  write_bytes(dir.path() / "cut.jpg", jpeg);
  for (const char* name : {"png.jpg", "x.heic", "x.mp4", "cut.jpg", "missing.png"}) {
    try {
      perceptual_hash(dir.path() / name);
      ADD_FAILURE() << name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Image) << name;
    }
  }
  EXPECT_EQ(sha256_file(dir.path() / "x.heic").size(), 64u);
}

// The size and hash of a lossless fixture, against values fixed here: its
// pixels are the same wherever the test runs, so the hash is too. The
// pattern gives rows of mixed bits, which a wrong bit order, row order or
// grey level would change.
TEST_F(Hashing, SizeComesWithTheHash) {
  const std::string want = "rZaYhayUyYymjFyEt8xW7Kquqmq6TJpNUizKZcJj0nM=";
  imaging::init_vips();
  const auto x = vips::VImage::xyz(123, 45).extract_band(0), y = vips::VImage::xyz(123, 45).extract_band(1);
  const auto grey = ((x * x + y * y * 3) % 251).cast(VIPS_FORMAT_UCHAR);
  save_image(vips::VImage::bandjoin(std::vector<vips::VImage>{grey, (grey * 7 % 256).cast(VIPS_FORMAT_UCHAR), grey})
                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
             dir.path() / "s.png");
  const auto h = perceptual_hash_with_size(dir.path() / "s.png");
  EXPECT_EQ(h.width, 123u);
  EXPECT_EQ(h.height, 45u);
  EXPECT_EQ(h.phash, want);
  const Bytes bytes = read_bytes(dir.path() / "s.png");
  const auto from_memory = perceptual_hash_with_size(dir.path() / "s.png", bytes);
  EXPECT_EQ(from_memory.phash, want);
  EXPECT_EQ(from_memory.width, 123u);
  EXPECT_EQ(from_memory.height, 45u);
  // A JPEG's size comes from its header.
  save_image(make_image(123, 45), dir.path() / "s.jpg");
  const auto j = perceptual_hash_with_size(dir.path() / "s.jpg");
  EXPECT_EQ(j.width, 123u);
  EXPECT_EQ(j.height, 45u);
  EXPECT_EQ(j.phash.size(), 44u);
}

}  // namespace
}  // namespace glimmerdeck::import
