// The render pipeline on small synthetic images: identity, the worked
// examples, properties that must hold whatever the arithmetic, the blur-based
// stages on flat images, and hostile values (run under UBSan).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "editor/edit_params.h"
#include "editor/stages.h"
#include "imaging/blur.h"

namespace glimmerdeck::editor {
namespace {

// Builds a w by h RGBA image with every pixel set to the same colour. The size product starts from
// size_t, so it is not computed in 32 bits, where a large w * h would wrap.
Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = 4;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// Fills every byte from a seeded mt19937, whose sequence the C++ standard fixes, so a failing case
// can be repeated exactly. With 4 channels the alpha bytes are random too, so comparing whole
// pixel vectors also catches a stage that disturbs alpha.
Image noise(std::uint32_t w, std::uint32_t h, std::uint8_t channels, unsigned seed) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.resize(static_cast<std::size_t>(w) * h * channels);
  std::mt19937 rng(seed);
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(rng() & 255);
  return img;
}

// Reads one pixel with a fixed stride of 4 bytes, so img must have four channels. Coordinates are
// not checked; callers keep them inside the image.
Rgba at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Goes through the JSON parser instead of filling an EditParams by hand, so each test built on it
// covers the parser's handling of the keys as well as the stages.
Image render(const Image& img, std::string_view json) { return apply_edit_params(img, parse_edit_params(json)); }

TEST(Pipeline, NeutralRecordsGiveBackEveryByte) {
  const Image src = noise(257, 131, 4, 1);
  for (std::string_view text : {"{}", "[]"}) {
    const Image out = render(src, text);
    EXPECT_EQ(out.width, 257u);
    EXPECT_EQ(out.height, 131u);
    EXPECT_EQ(out.pixels, src.pixels) << text;
  }
  // RGB comes back as opaque RGBA with the same colours.
  const Image rgb = noise(13, 7, 3, 2);
  const Image out = render(rgb, "{}");
  // Fatal, because the loop below indexes with a stride of 4 and would read past the end of a
  // three-channel result.
  ASSERT_EQ(out.channels, 4);
  for (std::size_t i = 0; i < 13u * 7u; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.pixels[i * 4 + c], rgb.pixels[i * 3 + c]);
    EXPECT_EQ(out.pixels[i * 4 + 3], 255);
  }
}

TEST(Pipeline, WorkedExamples) {
  // One worked pixel: a flat image of colour in is rendered with params and its centre must equal
  // want; what labels the failure message.
  struct Case {
    const char* what;
    Rgba in;
    std::string_view params;
    Rgba want;
  };
  // The red-eye pair shows both sides of the test: in (200, 60, 60) the red drops to 60, the level
  // of green and blue, while (200, 100, 50) is left alone. The grey pair shows that a colour
  // without hue answers to the first band, 100 × 1.5 = 150, and not to the sixth.
  const Case cases[] = {
      {"red hue +1", {255, 0, 0, 255}, R"({"hsl":{"hue":[1,0,0,0,0,0,0,0]}})", {255, 95, 0, 255}},
      {"contrast -1", {10, 200, 90, 255}, R"({"contrast":-1})", {128, 128, 128, 255}},
      {"red-eye", {200, 60, 60, 255}, R"({"red_eye":[[2,2,3]]})", {60, 60, 60, 255}},
      {"not red enough", {200, 100, 50, 255}, R"({"red_eye":[[2,2,3]]})", {200, 100, 50, 255}},
      {"grey lightened by the red band", {100, 100, 100, 255}, R"({"hsl":{"luminance":[0.5,0,0,0,0,0,0,0]}})",
       {150, 150, 150, 255}},
      {"grey untouched by the blue band", {100, 100, 100, 255}, R"({"hsl":{"luminance":[0,0,0,0,0,0.5,0,0]}})",
       {100, 100, 100, 255}},
      {"capitalised look is unknown", {10, 200, 90, 255}, R"({"filter":"Sepia"})", {10, 200, 90, 255}},
      {"dehaze on saturated red", {255, 0, 0, 255}, R"({"dehaze":1})", {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    // A 5 by 5 image puts its centre at (2, 2), the centre of the red-eye discs in the table.
    // Reading there also keeps clear of the borders.
    const Image out = render(flat(5, 5, c.in.r, c.in.g, c.in.b, c.in.a), c.params);
    EXPECT_EQ(at(out, 2, 2), c.want) << c.what;
  }
}

TEST(Pipeline, CropRotationAndFlipsPlacePixels) {
  Image src = noise(1000, 800, 4, 3);
  // The crop origin lies beyond the right edge and is pulled back to the last column, 999. Only
  // 1000 - 999 = 1 column remains, so the requested width of 100 becomes 1 while the height stays
  // 100.
  Image out = render(src, R"({"crop":{"x":5000,"y":0,"w":100,"h":100}})");
  ASSERT_EQ(out.width, 1u);
  ASSERT_EQ(out.height, 100u);
  for (std::uint32_t y = 0; y < 100; ++y) EXPECT_EQ(at(out, 0, y), at(src, 999, y));

  src = noise(300, 200, 4, 4);
  out = render(src, R"({"rotate":90})");
  ASSERT_EQ(out.width, 200u);
  ASSERT_EQ(out.height, 300u);
  // A quarter turn sends (x, y) to (height - 1 - y, x), so the top left pixel of the 200-row
  // source lands at (199, 0), the top right corner.
  EXPECT_EQ(at(out, 199, 0), at(src, 0, 0));
  for (std::string_view no_turn : {R"({"rotate":-90})", R"({"rotate":45})", R"({"rotate":360})"})
    EXPECT_EQ(render(src, no_turn).pixels, src.pixels) << no_turn;
  out = render(src, R"({"flip_h":true,"flip_v":true})");
  // Both flips together equal a half turn, so the first pixel comes from the last one, (299, 199).
  EXPECT_EQ(at(out, 0, 0), at(src, 299, 199));

  // Red-eye and heal-spot positions are pixels of the turned image.
  Image dot = flat(40, 20, 50, 50, 50);
  dot.pixels[(0 * 40 + 30) * 4] = 200;  // red spot at (30, 0) becomes (19, 30) after a quarter turn
  // Radius 0 still treats the centre pixel itself. The order of stages matters here: before the
  // turn the image is only 20 rows high, so a spot at row 30 would miss it and the red would stay
  // at 200.
  out = render(dot, R"({"rotate":90,"red_eye":[[19,30,0]]})");
  EXPECT_EQ(at(out, 19, 30).r, 50);
}

TEST(Pipeline, GeometryEdges) {
  const Image src = noise(64, 48, 4, 5);
  // The identity quadrilateral reproduces the image.
  EXPECT_EQ(render(src, R"({"perspective":{"tl":[0,0],"tr":[1,0],"br":[1,1],"bl":[0,1]}})").pixels, src.pixels);
  // A tilt of 0.001 is still treated as none and skips resampling, which would otherwise alter the
  // bytes. The next check, at 0.0011, is just past that limit and must change the image.
  EXPECT_EQ(render(src, R"({"straighten":0.001})").pixels, src.pixels);
  const Image turned = render(src, R"({"straighten":0.0011})");
  EXPECT_NE(turned.pixels, src.pixels);
  // Lens distortion and chromatic aberration keep the centre pixel; the
  // latter never touches green or alpha.
  for (std::string_view p : {R"({"lens_distortion":0.4})", R"({"chromatic_aberration":1})"})
    EXPECT_EQ(at(render(src, p), 32, 24), at(src, 32, 24)) << p;
  const Image ca = render(src, R"({"chromatic_aberration":-1})");
  for (std::size_t i = 0; i < ca.pixels.size(); i += 4) {
    EXPECT_EQ(ca.pixels[i + 1], src.pixels[i + 1]);
    // The source alpha is random noise, so resampling it along with red or blue would show up
    // here.
    EXPECT_EQ(ca.pixels[i + 3], src.pixels[i + 3]);
  }
  // Positive k samples farther out: the corners fall outside and turn transparent black.
  EXPECT_EQ(at(render(src, R"({"lens_distortion":0.9})"), 0, 0), Rgba{});
  // A position half a pixel left of the image yields transparent black; the edge pixel is not
  // repeated as it is in the blur.
  EXPECT_EQ(sample_bilinear(src, -0.5f, 3.0f), Rgba{});
}

TEST(Pipeline, VignetteEdges) {
  const Image grey = flat(100, 60, 100, 100, 100);
  // Feather 0 gives the vignette a hard edge: (60, 35) is off centre yet keeps its full value,
  // while the corner takes the whole amount, 100 × (1 - 1) = 0.
  const Image dark = render(grey, R"({"vignette":-1,"vignette_feather":0})");
  EXPECT_EQ(at(dark, 50, 30), (Rgba{100, 100, 100, 255}));
  EXPECT_EQ(at(dark, 60, 35), (Rgba{100, 100, 100, 255}));
  EXPECT_EQ(at(dark, 0, 0), (Rgba{0, 0, 0, 255}));
  const Image light = render(grey, R"({"vignette":1})");
  // The positive direction brightens the corner by the same rule, 100 × (1 + 1) = 200, which stays
  // below the clipping point.
  EXPECT_EQ(at(light, 0, 0), (Rgba{200, 200, 200, 255}));
}

TEST(Pipeline, MonotonicAndSaturatingSliders) {
  // Pixel v of this one-row ramp is the grey v, so the output byte at v * 4 is the tone response
  // to input v and one render samples the whole curve.
  Image ramp;
  ramp.width = 256;
  ramp.height = 1;
  ramp.channels = 4;
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < 4; ++c) ramp.pixels.push_back(static_cast<std::uint8_t>(c == 3 ? 255 : v));
  for (std::string_view p : {R"({"exposure":0.7})", R"({"exposure":-1.3})", R"({"levels_in_black":64})",
                             R"({"levels_in_black":200,"levels_in_white":100,"levels_in_gamma":2.2})",
                             R"({"levels_out_black":30,"levels_out_white":220,"levels_in_gamma":0.4})"}) {
    const Image out = render(ramp, p);
    // Equal neighbours are allowed, since clipping and rounding produce plateaus; only a step
    // downwards fails. The list above includes a black point of 200 over a white point of 100,
    // which must not turn the ramp around.
    for (int v = 1; v < 256; ++v) EXPECT_LE(out.pixels[(v - 1) * 4], out.pixels[v * 4]) << p << " at " << v;
  }
  const Image levels = render(ramp, R"({"levels_in_black":64})");
  EXPECT_EQ(levels.pixels[64 * 4], 0);
  EXPECT_EQ(levels.pixels[255 * 4], 255);
  // levels_in_white 0 with black 0 acts as a white point of 1.
  const Image one = render(ramp, R"({"levels_in_white":0})");
  EXPECT_EQ(one.pixels[0], 0);
  // Index 4 is the red byte of pixel 1, so input 1 already reaches full white: (1 - 0) / 1 = 1.
  EXPECT_EQ(one.pixels[4], 255);

  const Image src = noise(40, 30, 4, 6);
  // Out-of-range sliders must render the same bytes as their limits: exposure stops at 2 and -2,
  // sharpen at 2, and the sharpen radius is at least 0.5.
  EXPECT_EQ(render(src, R"({"exposure":3})").pixels, render(src, R"({"exposure":2})").pixels);
  EXPECT_EQ(render(src, R"({"exposure":-5})").pixels, render(src, R"({"exposure":-2})").pixels);
  EXPECT_EQ(render(src, R"({"sharpen":5})").pixels, render(src, R"({"sharpen":2})").pixels);
  EXPECT_EQ(render(src, R"({"sharpen":1,"sharpen_radius":0})").pixels,
            render(src, R"({"sharpen":1,"sharpen_radius":0.5})").pixels);
  // Negative texture hands a clamped amount of 0 to the unsharp mask.
  EXPECT_EQ(render(src, R"({"texture":-1})").pixels, src.pixels);
  const auto grain = R"({"grain_amount":1,"grain_size":0.5})";
  // Grain has to be repeatable, so that rendering the same record twice gives the same image. The
  // check after it makes sure the grain did something, as a stage that does nothing would also
  // pass this one.
  EXPECT_EQ(render(src, grain).pixels, render(src, grain).pixels);
  EXPECT_NE(render(src, grain).pixels, src.pixels);
}

TEST(Pipeline, CurvesFromTheExamples) {
  // Both points sit at 0.5 and the curve holds its end values outside them, so all 256 entries are
  // equal. 0.5 × 255 = 127.5 is truncated, giving 127 and not 128.
  EXPECT_EQ(build_curve_lut({{0.25f, 0.5f}, {0.75f, 0.5f}}), Lut{[] {
              Lut l;
              l.fill(127);
              return l;
            }()});
  // Out of order points are sorted; equal x keep their order.
  std::vector<CurvePoint> pts{{0.5f, 1.0f}, {0.5f, 0.0f}, {0.0f, 0.0f}};
  // The two points at x = 0.5 form a jump from 1 down to 0. Comparing y as well, or using an
  // unstable sort, could swap them and reverse the jump.
  sort_curve_points(pts);
  EXPECT_EQ(pts, (std::vector<CurvePoint>{{0.0f, 0.0f}, {0.5f, 1.0f}, {0.5f, 0.0f}}));
  // A single point or an empty list is ignored.
  const Image src = noise(16, 16, 4, 7);
  EXPECT_EQ(render(src, R"({"tone_curve":[[0.5,1]]})").pixels, src.pixels);
  EXPECT_EQ(render(src, R"({"tone_curve":[]})").pixels, src.pixels);
}

TEST(Pipeline, BlurStagesOnFlatImages) {
  // Dehaze does move a flat grey, from 128 to 134, so it is checked by value and kept out of the
  // no-change loop below.
  EXPECT_EQ(at(render(flat(30, 20, 128, 128, 128), R"({"dehaze":1})"), 7, 5), (Rgba{134, 134, 134, 255}));
  for (Rgba c : {Rgba{128, 128, 128, 255}, Rgba{10, 200, 90, 255}, Rgba{255, 255, 255, 255}, Rgba{3, 0, 250, 255}}) {
    const Image img = flat(24, 18, c.r, c.g, c.b);
    // These stages work from the difference between an image and its blur. On a flat image the
    // blur equals the image, so even full strength has nothing to add or remove.
    for (std::string_view p : {R"({"clarity":1})", R"({"clarity":-0.7})", R"({"sharpen":2,"sharpen_radius":3})",
                               R"({"texture":1})"})
      EXPECT_EQ(render(img, p).pixels, img.pixels) << p;
    const Image nr = render(img, R"({"noise_luminance":1,"noise_color":1})");
    // Noise reduction may be off by one level on coloured input, while the grey below must come
    // back exactly. The bytes are promoted to int before subtracting, so a negative difference
    // does not wrap.
    for (std::size_t i = 0; i < nr.pixels.size(); ++i) EXPECT_LE(std::abs(nr.pixels[i] - img.pixels[i]), 1);
  }
  const Image grey = flat(24, 18, 128, 128, 128);
  EXPECT_EQ(render(grey, R"({"noise_luminance":0.8,"noise_color":0.3})").pixels, grey.pixels);
}

TEST(Pipeline, BlurKernel) {
  // The kernel is one-sided: k[0] is the centre tap and k[i] serves both neighbours at distance i.
  // Sigma 2 gives radius 6 and so 7 entries, and the sum below counts every tap but the first
  // twice.
  const auto k = imaging::gaussian_kernel(2.0f, 1000);
  ASSERT_EQ(k.size(), 7u);  // radius ceil(3σ)
  float sum = k[0];
  for (std::size_t i = 1; i < k.size(); ++i) sum += 2 * k[i];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // An edge step blurs symmetrically and flat regions stay flat.
  Image step = flat(40, 3, 0, 0, 0);
  // Only red is stepped, from 0 to 200 between columns 19 and 20. Columns 0 and 39 lie farther
  // from the step than the radius of 6 and must keep their values, while the two pixels at the
  // step mirror each other and add up to 200.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 20; x < 40; ++x) step.row(y)[x * 4] = 200;
  const Image b = imaging::gaussian_blur(step, 2.0f);
  EXPECT_EQ(b.row(1)[0], 0);
  EXPECT_EQ(b.row(1)[39 * 4], 200);
  EXPECT_EQ(b.row(1)[19 * 4] + b.row(1)[20 * 4], 200);
}

// The blur as its contract states it, one value at a time: each output sums
// its taps in index order with edge pixels repeated, horizontal then
// vertical. The image layer's blur must give these exact bytes.
Image blur_by_definition(const Image& src, float sigma) {
  // Starting from a copy supplies the size and, for RGBA, the alpha bytes, since the loops below
  // write only the first three channels.
  Image out = src;
  // Signed 64-bit values let x - i and y - i go below zero, where the clamp to 0 catches them;
  // unsigned arithmetic would wrap to a huge index.
  const std::int64_t w = src.width, h = src.height, ch = src.channels;
  const auto k = imaging::gaussian_kernel(sigma, static_cast<std::uint32_t>(2 * std::max(w, h) + 1));
  // The radius is read from the kernel's length instead of being worked out from sigma, so the
  // loops fit whatever gaussian_kernel returns.
  const std::int64_t r = static_cast<std::int64_t>(k.size()) - 1;
  std::vector<float> tmp(static_cast<std::size_t>(w * h * 3));
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = k[0] * static_cast<float>(src.pixels[(y * w + x) * ch + c]);
        // The two mirrored taps are added before the multiplication. Float addition is not
        // associative, so another grouping or order could change the last bit and, after rounding,
        // the byte.
        for (std::int64_t i = 1; i <= r; ++i)
          acc += k[i] * (static_cast<float>(src.pixels[(y * w + std::max<std::int64_t>(x - i, 0)) * ch + c]) +
                         static_cast<float>(src.pixels[(y * w + std::min(x + i, w - 1)) * ch + c]));
        // The horizontal result stays in float; rounding it here would add a second rounding and
        // change the final bytes.
        tmp[(y * w + x) * 3 + c] = acc;
      }
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = k[0] * tmp[(y * w + x) * 3 + c];
        for (std::int64_t i = 1; i <= r; ++i)
          acc += k[i] * (tmp[(std::max<std::int64_t>(y - i, 0) * w + x) * 3 + c] +
                         tmp[(std::min(y + i, h - 1) * w + x) * 3 + c]);
        // Written as !(acc > 0) so that NaN also becomes 0 and never reaches lround. Halves round
        // away from zero.
        out.pixels[(y * w + x) * ch + c] =
            !(acc > 0.0f) ? 0 : acc >= 255.0f ? 255 : static_cast<std::uint8_t>(std::lround(acc));
      }
  return out;
}

TEST(Pipeline, BlurGivesTheBytesOfItsDefinition) {
  for (std::uint8_t channels : {std::uint8_t{3}, std::uint8_t{4}}) {
    // Both channel counts are tried because the pixel stride differs. The comparison below uses
    // EXPECT_TRUE on ==, which keeps a failure from printing the pixel vectors.
    const Image src = noise(37, 23, channels, 9);
    for (float sigma : {0.5f, 1.7f, 8.0f, 30.0f})  // 30: a kernel wider than the image
      EXPECT_TRUE(imaging::gaussian_blur(src, sigma).pixels == blur_by_definition(src, sigma).pixels)
          << int(channels) << " channels, sigma " << sigma;
  }
}

TEST(Pipeline, MasksAndSpots) {
  // Grey 100 leaves room for one stop of exposure: doubling gives 200 without clipping, so a
  // weight that is too large would be visible.
  const Image grey = flat(100, 50, 100, 100, 100);
  // Coinciding linear points and unreadable params change nothing.
  for (std::string_view p :
       {R"({"masks":[{"kind":"linear","params":[0.5,0.5,0.5,0.5,0.2],"adjustments":{"exposure":1}}]})",
        R"({"masks":[{"kind":"radial","params":"centre","adjustments":{"exposure":1}}]})",
        R"({"masks":[{"kind":"linear","params":{"x1":0},"adjustments":{"exposure":1}}]})",
        R"({"masks":[{"kind":"radial","params":[0.5,0.5,0.2,0.2,0,false],"adjustments":{"clarity":1}}]})"})
    EXPECT_EQ(render(grey, p).pixels, grey.pixels) << p;
  // A hard radial mask doubles its inside; inverted it doubles the outside.
  const Image in = render(grey, R"({"masks":[{"kind":"radial","params":[0.5,0.5,0.2,0.4,0,false],"adjustments":{"exposure":1}}]})");
  // The centre 0.5, 0.5 of a 100 by 50 image is (50, 25). Softness 0 makes the edge hard, so a
  // pixel gets either the full stop or none.
  EXPECT_EQ(at(in, 50, 25).r, 200);
  EXPECT_EQ(at(in, 2, 2).r, 100);
  const Image out = render(grey, R"({"masks":[{"kind":"radial","params":[0.5,0.5,0.2,0.4,0,true],"adjustments":{"exposure":1}}]})");
  EXPECT_EQ(at(out, 50, 25).r, 100);
  EXPECT_EQ(at(out, 2, 2).r, 200);
  // Brush: a disc of radius 0.1 × 100 around (50, 25); overlaps take the larger weight.
  const Image brush = render(grey, R"({"masks":[{"kind":"brush","params":{"strokes":[[0.5,0.5,0.1],[0.5,0.5,0.1]],"softness":1},"adjustments":{"exposure":1}}]})");
  EXPECT_EQ(at(brush, 50, 25).r, 200);
  // Column 59 is 9 pixels from the centre and inside the radius of 10; column 61 is 11 away and
  // outside. The stroke is listed twice, and adding the weights instead of taking the larger would
  // push the value past 200.
  EXPECT_EQ(at(brush, 59, 25).r, 200);
  EXPECT_EQ(at(brush, 61, 25).r, 100);

  // A heal spot moves its disc's content two pixels left, read from a snapshot.
  Image src = noise(30, 20, 4, 8);
  const Image healed = render(src, R"({"heal_spots":[[10,10,5,12,10]]})");
  EXPECT_EQ(at(healed, 10, 10), at(src, 12, 10));
  // The source (8, 10) lies inside the disc being healed, so without the snapshot the result could
  // depend on the order in which pixels are written. Column 4, checked next, is 6 pixels from the
  // centre and beyond the radius of 5.
  EXPECT_EQ(at(healed, 6, 10), at(src, 8, 10));
  EXPECT_EQ(at(healed, 4, 10), at(src, 4, 10));
  // A source disc half outside copies only its inside half.
  const Image half = render(src, R"({"heal_spots":[[10,10,3,29,10]]})");
  // The source centre is on the last column, 29. Destination 10 reads column 29, but 11 would need
  // column 30, so it keeps its own pixel.
  EXPECT_EQ(at(half, 10, 10), at(src, 29, 10));
  EXPECT_EQ(at(half, 11, 10), at(src, 11, 10));
}

TEST(Pipeline, HostileValuesFinish) {
  const Image src = noise(33, 21, 4, 9);
  // Ten thousand spots on one destination, with sources cycling through columns 0 to 29, check
  // that a long list is worked through.
  const std::string spots = [] {
    std::string s = R"({"heal_spots":[)";
    for (int i = 0; i < 10000; ++i) s += (i ? "," : "") + std::string("[5,5,3,") + std::to_string(i % 30) + ",7]";
    return s + "]}";
  }();
  // 1e30 still fits in a float, so it arrives as a finite number. Converting it to an integer
  // without clamping first would be undefined behaviour.
  const std::string all_stages =
      R"({"lens_distortion":1e30,"chromatic_aberration":-1e30,"straighten":1e30,"exposure":1e30,)"
      R"("contrast":-1e30,"highlights":1e30,"shadows":1e30,"temperature":1e30,"saturation":1e30,"vibrance":-1e30,)"
      R"("clarity":1e30,"texture":1e30,"dehaze":1e30,"sharpen":1e30,"sharpen_radius":1e30,"noise_luminance":1e30,)"
      R"("vignette":1e30,"vignette_feather":-1e30,"grain_amount":1e30,"grain_size":1e30,"filter":"drama",)"
      R"("filter_intensity":1e30,"levels_in_gamma":-1e30,"hsl":{"hue":[1e30,0,0,0,0,0,0,0]},)"
      R"("grade_shadows":{"hue":1e30,"saturation":1e30,"luminance":-1e30}})";
  // 4294967295 is the largest 32-bit unsigned value, so adding even 1 to it in that type wraps to
  // 0. The perspective corners all coincide, which leaves a quadrilateral with no area and no
  // usable mapping.
  const std::string huge =
      R"({"perspective":{"tl":[0.5,0.5],"tr":[0.5,0.5],"br":[0.5,0.5],"bl":[0.5,0.5]},)"
      R"("red_eye":[[4294967295,4294967295,4294967295],[3,3,4294967295]],)"
      R"("heal_spots":[[4294967295,0,4294967295,0,4294967295],[3,3,4294967295,5,5]],)"
      R"("crop":[4294967295,4294967295,4294967295,4294967295],)"
      R"("masks":[{"kind":"brush","params":[[[1e30,-1e30,1e30],[0.5,0.5,1e30]],0.5],"adjustments":[1e30,1e30,1e30,1e30]},)"
      R"({"kind":"radial","params":[1e30,0,0,0,0,false],"adjustments":[1]},)"
      R"({"kind":"linear","params":[0,0,1e30,1e30,0],"adjustments":[1]}]})";
  for (const std::string& p : {all_stages, huge, spots}) {
    const Image out = render(src, p);
    // There is no right picture for such input, so the test asks only that rendering ends with
    // some pixels left, even after a crop placed far outside.
    EXPECT_GT(out.pixels.size(), 0u);
  }
  // Non-finite values cannot be written as JSON; set them on the record.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (float v : values) {
    EditParams p;
    p.lens_distortion = p.chromatic_aberration = p.straighten = p.exposure = p.contrast = p.shadows = v;
    p.whites = p.blacks = p.temperature = p.tint = p.saturation = p.vibrance = p.levels_in_gamma = v;
    p.clarity = p.texture = p.dehaze = p.sharpen = p.sharpen_radius = p.noise_luminance = p.noise_color = v;
    p.vignette = p.vignette_feather = p.grain_amount = p.grain_size = p.filter_intensity = v;
    p.filter = "vivid";
    // The HSL record has to be given a value before its arrays can be filled through the arrow.
    p.hsl = HSLAdjust{};
    p.hsl->hue.fill(v);
    p.hsl->luminance.fill(v);
    p.grade_midtones = ColorGrade{v, v, v};
    p.perspective = PerspectivePoints{{v, v}, {1, 0}, {1, v}, {0, 1}};
    // NaN compares false with every number, so these points reach the curve sort with x values
    // that a plain less-than cannot order consistently.
    p.tone_curve = std::vector<CurvePoint>{{v, v}, {0.5f, v}, {v, 1}};
    Mask m;
    m.kind = MaskKind::Radial;
    // The mask geometry stays finite so that the mask covers part of the image and the non-finite
    // adjustments are really applied.
    m.params = nlohmann::json::array({0.5, 0.5, 0.3, 0.3, 0.1, false});
    m.adjustments = {v, v, v, v, v};
    p.masks.push_back(m);
    const Image out = apply_edit_params(src, p);
    EXPECT_EQ(out.width, 33u);
  }
  // Empty images pass through.
  Image empty;
  // The channel count is valid but there are no pixels, so a stage that reads an edge pixel or
  // computes width - 1 has nothing to stand on. The record with many stages switched on is reused
  // to reach them.
  empty.channels = 4;
  EXPECT_EQ(apply_edit_params(empty, parse_edit_params(all_stages)).pixels.size(), 0u);
}

}  // namespace
}  // namespace glimmerdeck::editor
