// Decoding by extension into 8-bit RGB/RGBA, reduced-scale JPEG decoding,
// the streaming decode, and the failures that must be Image errors.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/jpeg_rows.h"
#include "metadata/exif_fixture.h"
#include "support/temp_home.h"

namespace glimmerdeck::imaging {
namespace {

namespace fs = std::filesystem;
using namespace testfx;

class Decode : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path save(const std::string& name, const vips::VImage& img) {
    auto p = dir.path() / name;
    save_image(img, p);
    return p;
  }
};

TEST_F(Decode, EveryStillFormatByItsExtension) {
  const auto img = make_image(33, 17);
  for (const char* name : {"a.png", "a.jpg", "a.JPEG", "a.gif", "a.tif", "a.webp", "a.bmp"}) {
    const auto p = save(name, img);
    const Image out = decode_file(p);
    EXPECT_EQ(out.width, 33u) << name;
    EXPECT_EQ(out.height, 17u) << name;
    EXPECT_EQ(out.channels, 3) << name;
    EXPECT_EQ(out.pixels.size(), 33u * 17u * 3u) << name;
    const auto h = read_image_header(p);
    EXPECT_EQ(h.width, 33u);
  }
  // Lossless formats keep the exact samples.
  const Image png = decode_file(dir.path() / "a.png");
  const auto mem = img.cast(VIPS_FORMAT_UCHAR);
  size_t len = 0;
  void* raw = mem.write_to_memory(&len);
  EXPECT_EQ(len, png.pixels.size());
  if (len == png.pixels.size()) {
    EXPECT_EQ(0, std::memcmp(raw, png.pixels.data(), len));
  }
  g_free(raw);
}

TEST_F(Decode, LayoutsBecomeEightBitRgb) {
  auto grey = (make_image(8, 4).extract_band(0)).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  Image g = decode_file(save("g.png", grey));
  ASSERT_EQ(g.channels, 3);
  EXPECT_EQ(g.pixels[0], g.pixels[1]);
  EXPECT_EQ(g.pixels[1], g.pixels[2]);
  auto rgba = make_image(8, 4).bandjoin_const({128});
  EXPECT_EQ(decode_file(save("a.png", rgba)).channels, 4);
  DecodeOptions no_alpha;
  no_alpha.keep_alpha = false;
  EXPECT_EQ(decode_file(dir.path() / "a.png", no_alpha).channels, 3);
  auto deep = (make_image(8, 4).cast(VIPS_FORMAT_USHORT) * 257)
                  .cast(VIPS_FORMAT_USHORT)
                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  Image d = decode_file(save("d.png", deep));
  ASSERT_EQ(d.channels, 3);
  Image plain = decode_file(save("p.png", make_image(8, 4)));
  EXPECT_EQ(d.pixels, plain.pixels);  // 16-bit samples reduce to the same 8-bit values
}

TEST_F(Decode, FailuresAreImageErrors) {
  const auto png = save("real.png", make_image(8, 8));
  fs::copy_file(png, dir.path() / "png-named.jpg");
  write_bytes(dir.path() / "empty.png", {});
  auto jpeg = read_bytes(save("full.jpg", make_image(64, 64)));
  jpeg.resize(jpeg.size() / 2);
  write_bytes(dir.path() / "truncated.jpg", jpeg);
  write_bytes(dir.path() / "x.cr2", Bytes(100, 7));
  write_bytes(dir.path() / "noext", read_bytes(png));
  fs::copy_file(png, dir.path() / "png-named.bmp");
  for (const char* name : {"png-named.jpg", "empty.png", "truncated.jpg", "x.cr2", "noext", "missing.png",
                           "png-named.bmp"}) {
    try {
      decode_file(dir.path() / name);
      ADD_FAILURE() << name << " decoded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Image) << name;
    }
  }
}

// A PNG whose header promises more pixels than the decode limit allows.
TEST_F(Decode, PixelMemoryLimitIsCheckedBeforeDecoding) {
  auto crc = [](const Bytes& b) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto byte : b) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr{'I', 'H', 'D', 'R'};
  be32(ihdr, 20000);
  be32(ihdr, 20000);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  be32(png, 13);
  png.insert(png.end(), ihdr.begin(), ihdr.end());
  be32(png, crc(ihdr));
  // Real pixel data follows (a zlib stream holding the first row's filter
  // byte), so that only the limit, not a malformed file, can stop the decode.
  Bytes idat{'I', 'D', 'A', 'T', 0x78, 0x01, 0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x01};
  be32(png, static_cast<std::uint32_t>(idat.size() - 4));
  png.insert(png.end(), idat.begin(), idat.end());
  be32(png, crc(idat));
  Bytes iend{'I', 'E', 'N', 'D'};
  be32(png, 0);
  png.insert(png.end(), iend.begin(), iend.end());
  be32(png, crc(iend));
  write_bytes(dir.path() / "huge.png", png);
  try {
    decode_file(dir.path() / "huge.png");
    FAIL();
  } catch (const AppError& e) {
    // The file has no pixel data, so any decode would fail as well: only the
    // limit's own answer proves it was checked first.
    EXPECT_EQ(e.kind(), AppError::Kind::Image);
    EXPECT_EQ(e.text(), "Image size exceeds limit: decoding needs more than 512 MiB");
  }
}

TEST_F(Decode, ReducedScaleJpegKeepsTheMinimum) {
  const auto p = save("big.jpg", make_image(400, 300));
  EXPECT_EQ(jpeg_shrink_for(p, 100, 75), 4);
  EXPECT_EQ(jpeg_shrink_for(p, 101, 75), 2);
  EXPECT_EQ(jpeg_shrink_for(p, 50, 10), 8);
  EXPECT_EQ(jpeg_shrink_for(p, 400, 300), 1);
  const Image small = decode_file_at_least(p, 100, 75);
  EXPECT_EQ(small.width, 100u);
  EXPECT_EQ(small.height, 75u);
  EXPECT_EQ(jpeg_shrink_for(save("big.png", make_image(400, 300)), 10, 10), 1);
}

TEST_F(Decode, StreamedRowsEqualTheWholeDecode) {
  const auto p = save("s.jpg", make_image(150, 203));
  const Image whole = decode_file(p);
  Image streamed;
  decode_rows(
      p, {},
      [&](std::uint32_t w, std::uint32_t h, std::uint8_t c) {
        streamed.width = w;
        streamed.height = h;
        streamed.channels = c;
      },
      [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
        for (std::uint32_t i = 0; i < count; ++i) {
          streamed.pixels.insert(streamed.pixels.end(), rows + i * stride, rows + i * stride + 150 * 3);
        }
      });
  EXPECT_EQ(streamed.width, whole.width);
  EXPECT_EQ(streamed.pixels, whole.pixels);
}

// Collects streamed rows; a second `begin` (a decode starting over) clears them.
struct RowCollector {
  Image img;
  BeginSink begin() {
    return [this](std::uint32_t w, std::uint32_t h, std::uint8_t c) {
      img = Image{};
      img.width = w;
      img.height = h;
      img.channels = c;
    };
  }
  RowSink rows() {
    return [this](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
      const std::size_t row_bytes = std::size_t{img.width} * img.channels;
      for (std::uint32_t i = 0; i < count; ++i) img.pixels.insert(img.pixels.end(), rows + i * stride, rows + i * stride + row_bytes);
    };
  }
};

// Decoding bytes in memory gives the pixels of the file decode exactly, both
// where libjpeg-turbo is used directly and where the general path takes over.
TEST_F(Decode, BytesInMemoryDecodeToTheFilePixels) {
  struct Case {
    const char* name;
    vips::VImage img;
    const char* options;  // jpegsave options, or "" for the extension's saver
    bool direct;          // decoded by libjpeg-turbo without the general path
  };
  // Noise gives the entropy decoder and the upsampling real work.
  const auto colour = (make_image(150, 203) + vips::VImage::gaussnoise(150, 203, vips::VImage::option()->set("sigma", 25.0)))
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::vector<Case> cases = {
      {"420.jpg", colour, "[Q=90]", true},
      {"444.jpg", colour, "[Q=95,subsample_mode=off]", true},
      {"progressive.jpg", colour, "[interlace=true]", true},
      {"odd.jpeg", make_image(33, 17), "[Q=75]", true},
      {"grey.jpg", make_image(40, 30, 128).extract_band(0), "[Q=90]", true},
      {"grey noise.jpg", colour.extract_band(1).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
       "[Q=85]", true},
      {"a.png", colour, "", false},
      {"a.webp", colour, "", false},
      {"a.tif", colour, "", false},
  };
  for (const auto& c : cases) {
    const auto p = dir.path() / c.name;
    if (*c.options) {
      c.img.write_to_file((p.string() + c.options).c_str());
    } else {
      save_image(c.img, p);
    }
    std::ifstream in(p, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RowCollector from_file, from_bytes, direct;
    DecodeOptions no_alpha;
    no_alpha.keep_alpha = false;
    decode_rows(p, no_alpha, from_file.begin(), from_file.rows());
    decode_rows_from_bytes(p, bytes, from_bytes.begin(), from_bytes.rows());
    EXPECT_EQ(from_bytes.img.width, from_file.img.width) << c.name;
    EXPECT_EQ(from_bytes.img.channels, from_file.img.channels) << c.name;
    EXPECT_TRUE(from_bytes.img.pixels == from_file.img.pixels) << c.name;
    EXPECT_EQ(decode_jpeg_rows_direct(bytes.data(), bytes.size(), kDecodeMemoryLimit, direct.begin(), direct.rows()),
              c.direct)
        << c.name;
  }

  // A truncated JPEG makes the codec warn: the direct decode gives up and the
  // general path decides, as it does for the file.
  const auto whole = dir.path() / "whole.jpg";
  colour.write_to_file((whole.string() + "[Q=90]").c_str());
  std::ifstream in(whole, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() / 2);
  const auto cut = dir.path() / "cut.jpg";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  RowCollector direct;
  EXPECT_FALSE(decode_jpeg_rows_direct(bytes.data(), bytes.size(), kDecodeMemoryLimit, direct.begin(), direct.rows()));
  auto outcome = [](auto&& decode) -> std::optional<std::vector<std::uint8_t>> {
    RowCollector c;
    try {
      decode(c);
    } catch (const AppError&) {
      return std::nullopt;
    }
    return c.img.pixels;
  };
  DecodeOptions no_alpha;
  no_alpha.keep_alpha = false;
  EXPECT_EQ(outcome([&](RowCollector& c) { decode_rows_from_bytes(cut, bytes, c.begin(), c.rows()); }),
            outcome([&](RowCollector& c) { decode_rows(cut, no_alpha, c.begin(), c.rows()); }));
}

// Reduced on load to the smallest size still covering the minimum: a YCbCr or
// grey JPEG in eighths through the codec, other formats whole.
TEST_F(Decode, RowsAtLeastTheMinimum) {
  struct Case {
    const char* name;
    vips::VImage img;
    std::uint32_t min_w, min_h;
    std::uint32_t want_w, want_h;
  };
  const std::vector<Case> cases = {
      {"a.jpg", make_image(400, 300), 140, 105, 150, 113},  // 3/8, sizes rounded up
      {"b.jpg", make_image(400, 300), 50, 30, 50, 38},      // 1/8
      {"c.jpg", make_image(400, 300), 351, 10, 400, 300},   // 8/8
      {"d.jpg", make_image(300, 400), 100, 100, 113, 150},  // portrait
      {"grey.jpg", make_image(400, 300, 128).extract_band(0), 140, 105, 150, 113},
      {"e.png", make_image(400, 300), 50, 30, 400, 300},
  };
  for (const auto& c : cases) {
    const auto p = save(c.name, c.img);
    RowCollector got;
    decode_rows_at_least(p, c.min_w, c.min_h, false, got.begin(), got.rows());
    EXPECT_EQ(got.img.width, c.want_w) << c.name;
    EXPECT_EQ(got.img.height, c.want_h) << c.name;
    EXPECT_EQ(got.img.channels, 3) << c.name;
    EXPECT_EQ(got.img.pixels.size(), std::size_t{c.want_w} * c.want_h * 3) << c.name;
  }
  // What the direct decode refuses goes to the general path, whose failure is
  // the one reported.
  write_bytes(dir.path() / "broken.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  RowCollector none;
  EXPECT_THROW(decode_rows_at_least(dir.path() / "broken.jpg", 100, 75, false, none.begin(), none.rows()), AppError);
  EXPECT_THROW(decode_rows_at_least(dir.path() / "missing.jpg", 100, 75, false, none.begin(), none.rows()), AppError);
}

TEST_F(Decode, ExtensionRules) {
  EXPECT_EQ(lower_extension("a/IMG_1.HEIC"), "heic");
  EXPECT_EQ(lower_extension("a.heic.jpg"), "jpg");
  EXPECT_EQ(lower_extension("noext"), "");
  EXPECT_EQ(lower_extension("x.\xc3\xa9"), "");
  EXPECT_TRUE(decodable_extension("avif"));
  EXPECT_FALSE(decodable_extension("heics"));
}

}  // namespace
}  // namespace glimmerdeck::imaging

namespace glimmerdeck::imaging {
namespace {

// Each reader given a path opens it once and reads only that descriptor: a
// name swapped for another image right after the open changes nothing, and
// the library database is never opened.
TEST_F(Decode, ReadersGivenAPathReadTheFileTheyOpened) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(const fs::path&)> width;
  };
  const std::vector<Case> cases = {
      {"decode_file", [](const fs::path& p) { return decode_file(p).width; }},
      {"decode_file_at_least", [](const fs::path& p) { return decode_file_at_least(p, 40, 16).width; }},
      {"read_image_header", [](const fs::path& p) { return read_image_header(p).width; }},
      {"decode_rows",
       [](const fs::path& p) {
         RowCollector c;
         decode_rows(p, {}, c.begin(), c.rows());
         return c.img.width;
       }},
      {"decode_rows_at_least",
       [](const fs::path& p) {
         RowCollector c;
         decode_rows_at_least(p, 40, 16, false, c.begin(), c.rows());
         return c.img.width;
       }},
  };
  const fs::path decoy = save("decoy.jpg", make_image(12, 30));
  for (const char* ext : {"jpg", "png", "bmp"}) {
    for (const Case& c : cases) {
      const fs::path p = save(std::string("photo.") + ext, make_image(40, 16));
      const fs::path other = dir.path() / (std::string("other.") + ext);
      fs::copy_file(decoy, other, fs::copy_options::overwrite_existing);
      int opens = 0;
      file_safety::set_input_opened_hook([&](const fs::path& opened) {
        if (opened != p) return;
        ++opens;
        fs::rename(other, p);
      });
      std::uint32_t width = 0;
      try {
        width = c.width(p);
      } catch (const AppError& e) {
        ADD_FAILURE() << c.name << " " << ext << ": " << e.printed();
      }
      file_safety::set_input_opened_hook({});
      EXPECT_EQ(opens, 1) << c.name << " " << ext;
      EXPECT_EQ(width, 40u) << c.name << " " << ext;
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::imaging
