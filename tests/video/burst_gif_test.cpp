// Burst GIFs read back with giflib's decoder.
#include "video/burst_gif.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "core/error.h"
#include "imaging/encode.h"
#include "support/temp_home.h"

namespace glimmerdeck::video {
namespace {

namespace fs = std::filesystem;

// The first channel climbs in steps of 256 / colours and starts again after that many pixels: with
// 50 the step is 5, so it runs 0, 5, … 245. The second channel mirrors it, while the third wraps
// on its own period of 256 pixels, so 50 gives far more than 50 distinct colours in a large image.
// colours must not be 0, as it divides.
fs::path write_png(const fs::path& p, std::uint32_t w, std::uint32_t h, int colours) {
  imaging::Image img{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    const auto c = static_cast<std::uint8_t>((i % static_cast<std::size_t>(colours)) * (256 / colours));
    img.pixels[i * 3] = c;
    img.pixels[i * 3 + 1] = static_cast<std::uint8_t>(255 - c);
    img.pixels[i * 3 + 2] = static_cast<std::uint8_t>(i * 31);
  }
  imaging::write_image_file(p, img);
  return p;
}

struct GifInfo {
  int width = 0, height = 0, frames = 0;
  bool loops = false;
  std::vector<int> delays, disposals;
  std::vector<std::pair<int, int>> sizes;
  bool local_maps = true;
};

// Problems are recorded with EXPECT, not ASSERT, because ASSERT needs a function that returns
// void. If the file can't be opened, the caller gets a default GifInfo with 0 frames, so later
// checks must not index its vectors without an ASSERT on the count.
GifInfo read_gif(const fs::path& p) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(p.c_str(), &err);
  EXPECT_NE(g, nullptr);
  GifInfo info;
  if (!g) return info;
  EXPECT_EQ(DGifSlurp(g), GIF_OK);
  info.width = g->SWidth;
  info.height = g->SHeight;
  info.frames = g->ImageCount;
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& s = g->SavedImages[i];
    info.sizes.emplace_back(s.ImageDesc.Width, s.ImageDesc.Height);
    EXPECT_EQ(s.ImageDesc.Left, 0);
    EXPECT_EQ(s.ImageDesc.Top, 0);
    // local_maps starts out true and one frame without its own colour table clears it for good.
    if (!s.ImageDesc.ColorMap) info.local_maps = false;
    GraphicsControlBlock gcb;
    // A frame without a graphics control block adds no entry, so comparing the whole delays vector
    // also proves that each frame has one.
    if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK) {
      info.delays.push_back(gcb.DelayTime);
      info.disposals.push_back(gcb.DisposalMode);
    }
    // The loop stops one block early because the loop count sits in the block after the
    // NETSCAPE2.0 header, and e + 1 is read.
    for (int e = 0; e + 1 < s.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = s.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::string(reinterpret_cast<char*>(b.Bytes), 11) == "NETSCAPE2.0") {
        const ExtensionBlock& sub = s.ExtensionBlocks[e + 1];
        // Three bytes are expected: the sub-block id 1, then the repeat count as a little-endian
        // 16-bit number. A count of 0 means repeat forever.
        info.loops = sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
      }
    }
  }
  DGifCloseFile(g, &err);
  return info;
}

TEST(BurstGif, FramesDelaysLoopAndScreen) {
  testkit::TempDir dir;
  const auto a = write_png(dir.path() / "a.png", 300, 200, 50);
  const auto b = write_png(dir.path() / "b.png", 40, 80, 1000);  // more colours than a table holds
  const fs::path out = dir.path() / "out.gif";
  // The limit applies to the longer side of the first frame: 720 / 300 = 2.4, and 200 × 2.4 = 480.
  burst_to_gif({a.string(), b.string()}, out.string(), 8, 720);
  const GifInfo g = read_gif(out);
  EXPECT_EQ(g.width, 720);
  EXPECT_EQ(g.height, 480);  // the first frame, enlarged
  ASSERT_EQ(g.frames, 2);
  // The portrait frame is letterboxed into the landscape canvas, not cut to it.
  EXPECT_EQ(g.sizes[1], std::make_pair(720, 480));
  EXPECT_EQ(g.delays, (std::vector<int>{12, 12}));
  EXPECT_EQ(g.disposals, (std::vector<int>{DISPOSE_BACKGROUND, DISPOSE_BACKGROUND}));
  EXPECT_TRUE(g.local_maps);
  EXPECT_TRUE(g.loops);

  burst_to_gif({a.string()}, out.string(), 1, 0);  // one frame still loops; maxDim 0 gives 1 × 1
  const GifInfo one = read_gif(out);
  EXPECT_EQ(one.frames, 1);
  EXPECT_TRUE(one.loops);
  EXPECT_EQ(one.sizes[0], std::make_pair(1, 1));
  EXPECT_EQ(one.delays, std::vector<int>{100});

  // Delays are 100 / fps with the fraction dropped: 8 fps is 12.5 and gives 12, 60 fps is 1.67 and
  // gives 1, and anything above 100 fps gives 0.
  const std::pair<std::uint32_t, int> delays[] = {{1, 100}, {8, 12}, {12, 8}, {24, 4}, {30, 3}, {60, 1}, {101, 0}};
  for (const auto& [fps, cs] : delays) EXPECT_EQ(gif_delay_centiseconds(fps), cs) << fps;
}

// A portrait frame after a landscape one keeps all of itself: white from top
// to bottom in the middle, black bars at the sides.
TEST(BurstGif, AFrameOfAnotherShapeIsLetterboxed) {
  testkit::TempDir dir;
  const auto wide = write_png(dir.path() / "wide.png", 300, 200, 50);
  const fs::path tall = dir.path() / "tall.png";
  imaging::write_image_file(tall, imaging::Image{40, 80, 3, std::vector<std::uint8_t>(40 * 80 * 3, 255)});
  const fs::path out = dir.path() / "out.gif";
  // The 40 × 80 photo grows by 200 / 80 = 2.5 to 100 × 200 and is centred, so it covers columns
  // 100 to 199 of the 300. The points checked below lie well away from its edges, where resizing
  // could blend white with black.
  burst_to_gif({wide.string(), tall.string()}, out.string(), 8, 300);
  int err = 0;
  GifFileType* g = DGifOpenFileName(out.c_str(), &err);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(DGifSlurp(g), GIF_OK);
  ASSERT_EQ(g->ImageCount, 2);
  const SavedImage& f = g->SavedImages[1];
  ASSERT_EQ(f.ImageDesc.Width, 300);
  ASSERT_EQ(f.ImageDesc.Height, 200);
  ASSERT_NE(f.ImageDesc.ColorMap, nullptr);
  auto at = [&](int x, int y) {
    // A raster byte is an index into this frame's own colour table. The row stride of 300 holds
    // only because the width was asserted above.
    const GifColorType c = f.ImageDesc.ColorMap->Colors[f.RasterBits[y * 300 + x]];
    return std::array<int, 3>{c.Red, c.Green, c.Blue};
  };
  const std::array<int, 3> white{255, 255, 255}, black{0, 0, 0};
  EXPECT_EQ(at(150, 0), white);
  EXPECT_EQ(at(150, 199), white);
  EXPECT_EQ(at(0, 100), black);
  EXPECT_EQ(at(299, 100), black);
  DGifCloseFile(g, &err);
}

TEST(BurstGif, QuantiserIsExactUpTo256Colours) {
  imaging::Image img{16, 16, 4, std::vector<std::uint8_t>(16 * 16 * 4)};
  // The red value alone makes all 256 pixels distinct, so they fill the largest possible table
  // exactly and none may be merged.
  for (int i = 0; i < 256; ++i) {
    img.pixels[i * 4] = static_cast<std::uint8_t>(i);
    img.pixels[i * 4 + 1] = static_cast<std::uint8_t>(i * 3);
    img.pixels[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
    img.pixels[i * 4 + 3] = 255;
  }
  const IndexedFrame q = quantize_rgba(img);
  EXPECT_EQ(q.transparent, -1);
  ASSERT_EQ(q.palette.size(), 256u * 3);
  for (int i = 0; i < 256; ++i) {
    // Colours are compared through the index, so the palette may be in any order.
    const int k = q.indices[static_cast<std::size_t>(i)];
    EXPECT_EQ(q.palette[k * 3], img.pixels[i * 4]);
    EXPECT_EQ(q.palette[k * 3 + 1], img.pixels[i * 4 + 1]);
    EXPECT_EQ(q.palette[k * 3 + 2], img.pixels[i * 4 + 2]);
  }
  img.pixels[3] = 0;  // one transparent pixel: 255 colours plus the transparent entry
  const IndexedFrame t = quantize_rgba(img);
  EXPECT_EQ(t.indices[0], t.transparent);
  EXPECT_LE(t.palette.size(), 256u * 3);
}

TEST(BurstGif, RefusalsComeBeforeAnyWork) {
  testkit::TempDir dir;
  const auto a = write_png(dir.path() / "a.png", 30, 20, 4);
  const fs::path out = dir.path() / "out.gif";
  std::ofstream(out) << "old";
  // Turns the outcome into text, so a call that throws nothing shows up as a mismatch with "no
  // failure". Exceptions other than AppError escape and fail the test.
  auto printed = [&](const std::vector<std::string>& paths, const fs::path& dst, std::uint32_t fps, std::uint32_t dim) {
    try {
      burst_to_gif(paths, dst.string(), fps, dim);
    } catch (const AppError& e) {
      return e.printed();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(printed({}, out, 0, 10), "Invalid input: No frames provided");
  // Both the path and the fps are wrong here, and the fps has to be the one reported, which pins
  // the order of the checks.
  EXPECT_EQ(printed({(dir.path() / "missing.png").string()}, out, 0, 10).rfind("Invalid input: fps", 0), 0u);
  EXPECT_EQ(printed({a.string()}, a, 8, 10).rfind("Invalid input: ", 0), 0u);
  EXPECT_EQ(printed({a.string(), a.string(), (dir.path() / "x.txt").string(), a.string()}, out, 8, 10).rfind("Image error: ", 0),
            0u);
  // GIF stores its sizes in 16 bits, so 70000 is beyond the largest side of 65535.
  EXPECT_EQ(printed({a.string()}, out, 8, 70000).rfind("Other: ", 0), 0u);
  // Read once at the end, this covers every refusal above that had out as its destination.
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

}  // namespace
}  // namespace glimmerdeck::video
