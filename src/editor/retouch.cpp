// Local stages: masked adjustments, red-eye and heal spots. Integer
// geometry is 64-bit (squares 128-bit) and every loop is limited to the
// image, so huge coordinates and radii finish quickly and never overflow.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "editor/pixel_pass.h"
#include "editor/stages.h"
#include "imaging/buffer.h"
#include "util/numeric.h"

namespace glimmerdeck::editor {

namespace {

using Wide = __int128;

// Each weight is the pixel's projection onto the line from the first point to the second: t is 0
// at the first, 1 at the second, and negative behind the start, which clamps to 0. Dividing by the
// feather sets where full strength begins: with 0.5, t = 0.25 gives 0.5 and everything from t =
// 0.5 on gives 1.
std::vector<float> linear_weights(const LinearParams& p, std::uint32_t w, std::uint32_t h) {
  std::vector<float> out = imaging::zeroed_buffer<float>(static_cast<std::size_t>(w) * h);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float p1x = p.x1 * fw, p1y = p.y1 * fh;
  const float dx = p.x2 * fw - p1x, dy = p.y2 * fh - p1y;
  const float len2 = dx * dx + dy * dy;
  // Written as a negation so that a NaN length returns here too, like two coinciding points. The
  // all-zero weights make masks_rows skip every pixel.
  if (!(len2 > 0.0f) || w == 0 || h == 0) return out;
  // The floor keeps t / f defined for a feather of 0, which becomes a nearly hard edge; fmax also
  // replaces a NaN feather with the floor.
  const float f = std::fmax(std::clamp(p.feather, 0.0f, 1.0f), 0.001f);
  for_each_row(h, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float t = ((static_cast<float>(x) - p1x) * dx + (static_cast<float>(y) - p1y) * dy) / len2;
      out[static_cast<std::size_t>(y) * w + x] = std::clamp(t / f, 0.0f, 1.0f);
    }
  });
  return out;
}

// Distance is measured in units of the two radii, so d is 1 on the ellipse's edge whatever its
// shape. The weight climbs inward from that edge: with feather 0.5, d = 0.75 gives 0.5 and d of
// 0.5 or less gives 1. Inverting swaps inside and outside after the falloff.
std::vector<float> radial_weights(const RadialParams& p, std::uint32_t w, std::uint32_t h) {
  std::vector<float> out = imaging::zeroed_buffer<float>(static_cast<std::size_t>(w) * h);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float mx = p.cx * fw, my = p.cy * fh;
  // A radius of at least one pixel keeps the divisions below defined when the mask has no width or
  // height.
  const float rx = std::fmax(p.rx * fw, 1.0f), ry = std::fmax(p.ry * fh, 1.0f);
  const float f = std::fmax(std::clamp(p.feather, 0.0f, 1.0f), 0.01f);
  for_each_row(h, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float ax = (static_cast<float>(x) - mx) / rx, ay = (static_cast<float>(y) - my) / ry;
      const float d = std::sqrt(ax * ax + ay * ay);
      const float v = std::clamp((1.0f - d) / f, 0.0f, 1.0f);
      out[static_cast<std::size_t>(y) * w + x] = p.invert ? 1.0f - v : v;
    }
  });
  return out;
}

// Dabs hold a centre as fractions of width and height and a radius as a fraction of the longer
// side, so they stay round on any aspect ratio. Overlapping dabs keep the larger weight instead of
// adding up, so their order does not matter and repeated strokes do not build up.
std::vector<float> brush_weights(const BrushParams& p, std::uint32_t w, std::uint32_t h) {
  std::vector<float> out = imaging::zeroed_buffer<float>(static_cast<std::size_t>(w) * h);
  if (w == 0 || h == 0) return out;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float s = std::fmax(1.0f - std::clamp(p.softness, 0.0f, 1.0f), 0.01f);
  for (const auto& dab : p.strokes) {
    const float px = dab[0] * fw, py = dab[1] * fh, r = dab[2] * std::fmax(fw, fh);
    // Saturating casts keep float positions beyond the 64-bit range defined before the clip to the
    // image. A dab wholly left of or above the image still visits column or row 0, where the
    // distance test turns it away.
    const std::int64_t x0 = std::max<std::int64_t>(util::saturate_cast<std::int64_t>(px - r), 0);
    const std::int64_t x1 = std::min<std::int64_t>(w - 1, std::max<std::int64_t>(util::saturate_cast<std::int64_t>(px + r), 0));
    const std::int64_t y0 = std::max<std::int64_t>(util::saturate_cast<std::int64_t>(py - r), 0);
    const std::int64_t y1 = std::min<std::int64_t>(h - 1, std::max<std::int64_t>(util::saturate_cast<std::int64_t>(py + r), 0));
    for (std::int64_t y = y0; y <= y1; ++y)
      for (std::int64_t x = x0; x <= x1; ++x) {
        const float ddx = static_cast<float>(x) - px, ddy = static_cast<float>(y) - py;
        const float d2 = ddx * ddx + ddy * ddy;
        if (!(d2 <= r * r)) continue;
        const float wt = std::clamp((1.0f - std::sqrt(d2) / r) / s, 0.0f, 1.0f);
        float& cur = out[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        // A zero-radius dab exactly on a pixel divides 0 by 0 above; fmax ignores the NaN and
        // keeps the weight already there.
        cur = std::fmax(cur, wt);
      }
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> mask_weights(const Mask& mask, std::uint32_t width, std::uint32_t height) {
  MaskParams params;
  try {
    params = read_mask_params(mask);
  } catch (const std::exception&) {
    // A mask that cannot be read drops out alone; the other masks and the render go on.
    return std::nullopt;
  }
  if (auto* l = std::get_if<LinearParams>(&params)) return linear_weights(*l, width, height);
  if (auto* r = std::get_if<RadialParams>(&params)) return radial_weights(*r, width, height);
  // A further mask kind needs its own branch above: std::get throws for any other alternative, and
  // this line is outside the try.
  return brush_weights(std::get<BrushParams>(params), width, height);
}

// The weights sit behind a shared pointer because copying a std::function copies its captures, and
// these buffers hold a float per pixel per mask. They are laid out for this image's size, so the
// pass must run on an image of the same dimensions.
RowPass masks_rows(const Image& img, const std::vector<Mask>& masks) {
  // Weights of every readable mask, in order (none for one that does not read).
  auto weights = std::make_shared<std::vector<std::optional<std::vector<float>>>>();
  // Unreadable masks still get an entry, which keeps weights[m] lined up with masks[m].
  for (const auto& mask : masks) weights->push_back(mask_weights(mask, img.width, img.height));
  return [weights, &masks](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t m = 0; m < masks.size(); ++m) {
      const auto& wm = (*weights)[m];
      if (!wm) continue;
      const MaskAdjustments& a = masks[m].adjustments;
      for_each_pixel_in_rows(img, y0, y1, [&](std::uint8_t* p) {
        const float w = (*wm)[static_cast<std::size_t>(p - img.pixels.data()) / 4];
        // Pixels of negligible weight keep their exact bytes instead of going through float and
        // back.
        if (!(w > 0.001f)) return;
        float v[3] = {static_cast<float>(p[0]) / 255.0f, static_cast<float>(p[1]) / 255.0f,
                      static_cast<float>(p[2]) / 255.0f};
        if (std::fabs(a.exposure) > 0.001f) {
          // The weight scales the amount, not the finished colour: exposure 1 at weight 0.5
          // multiplies by 2^0.5, about 1.41.
          const float f = std::exp2(a.exposure * w);
          for (auto& x : v) x *= f;
        }
        if (std::fabs(a.contrast) > 0.001f)
          for (auto& x : v) x = (x - 0.5f) * (1.0f + a.contrast * w) + 0.5f;
        if (std::fabs(a.saturation) > 0.001f) {
          // Luminance is taken after exposure and contrast. Saturation -1 at full weight leaves
          // exactly this grey.
          const float l = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
          for (auto& x : v) x = (x - l) * (1.0f + a.saturation * w) + l;
        }
        if (std::fabs(a.temperature) > 0.001f) {
          const float t = 0.1f * a.temperature * w;
          v[0] += t;
          v[2] -= t;
        }
        // Clamping waits until here, so a value pushed past 1 by exposure can still be brought
        // back by contrast. The next mask then starts from these stored bytes; alpha is left
        // alone.
        for (int c = 0; c < 3; ++c) p[c] = trunc_level(std::clamp(v[c], 0.0f, 1.0f) * 255.0f);
      });
    }
  };
}

void apply_masks(Image& img, const std::vector<Mask>& masks) {
  const RowPass pass = masks_rows(img, masks);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

void apply_red_eye(Image& img, const RedEyeRegion& region) {
  if (img.width == 0 || img.height == 0) return;
  const std::int64_t cx = region.x, cy = region.y, r = region.r;
  const std::int64_t y0 = std::max<std::int64_t>(cy - r, 0), y1 = std::min<std::int64_t>(img.height - 1, cy + r);
  const std::int64_t x0 = std::max<std::int64_t>(cx - r, 0), x1 = std::min<std::int64_t>(img.width - 1, cx + r);
  const Wide r2 = static_cast<Wide>(r) * r;
  for (std::int64_t y = y0; y <= y1; ++y) {
    const Wide dy2 = static_cast<Wide>(y - cy) * (y - cy);
    for (std::int64_t x = x0; x <= x1; ++x) {
      if (static_cast<Wide>(x - cx) * (x - cx) + dy2 > r2) continue;
      std::uint8_t* p = img.row(static_cast<std::uint32_t>(y)) + static_cast<std::size_t>(x) * 4;
      const float red = p[0], gb = static_cast<float>(p[1]) + static_cast<float>(p[2]);
      // Only clearly red pixels change, and only in their red byte, which takes the mean of green
      // and blue. (200, 60, 50) has the ratio 200 / 111 = 1.8, so red becomes 55; a grey (100,
      // 100, 100) stays. The added 1 avoids dividing by zero on black.
      if (red / (gb + 1.0f) > 1.4f) p[0] = trunc_level(std::fmin(gb * 0.5f, 255.0f));
    }
  }
}

// Spots are applied in list order on the same image, so a later spot can copy pixels an earlier
// one has already replaced.
void apply_heal_spots(Image& img, const std::vector<HealSpot>& spots) {
  if (img.width == 0 || img.height == 0) return;
  const std::int64_t w = img.width, h = img.height;
  std::vector<std::uint8_t> snapshot;
  for (const auto& s : spots) {
    const std::int64_t r = s.r;
    // dy must keep both target and source rows inside, and lie in [-r, r].
    const std::int64_t dy0 = std::max({-r, -static_cast<std::int64_t>(s.y), -static_cast<std::int64_t>(s.source_y)});
    const std::int64_t dy1 = std::min({r, h - 1 - s.y, h - 1 - s.source_y});
    // Offsets are limited by both discs at once, so each target pixel has a source pixel. With
    // width 100, r 10, x 95 and source_x 50, dx runs from -10 to 4.
    const std::int64_t dx0 = std::max({-r, -static_cast<std::int64_t>(s.x), -static_cast<std::int64_t>(s.source_x)});
    const std::int64_t dx1 = std::min({r, w - 1 - s.x, w - 1 - s.source_x});
    if (dy0 > dy1 || dx0 > dx1) continue;
    // The source disc's bounding rows as they were before this spot.
    const std::size_t cols = static_cast<std::size_t>(dx1 - dx0 + 1);
    // The copy is needed because the two discs may overlap; reading straight from the image would
    // pick up pixels this spot has just written.
    snapshot.resize(static_cast<std::size_t>(dy1 - dy0 + 1) * cols * 4);
    for (std::int64_t dy = dy0; dy <= dy1; ++dy)
      std::memcpy(snapshot.data() + static_cast<std::size_t>(dy - dy0) * cols * 4,
                  img.row(static_cast<std::uint32_t>(s.source_y + dy)) + static_cast<std::size_t>(s.source_x + dx0) * 4,
                  cols * 4);
    const Wide r2 = static_cast<Wide>(r) * r;
    for (std::int64_t dy = dy0; dy <= dy1; ++dy) {
      const Wide dy2 = static_cast<Wide>(dy) * dy;
      for (std::int64_t dx = dx0; dx <= dx1; ++dx) {
        if (static_cast<Wide>(dx) * dx + dy2 > r2) continue;
        const std::size_t t = (static_cast<std::size_t>(s.y + dy) * w + static_cast<std::size_t>(s.x + dx)) * 4;
        const std::size_t f = (static_cast<std::size_t>(dy - dy0) * cols + static_cast<std::size_t>(dx - dx0)) * 4;
        std::memcpy(img.pixels.data() + t, snapshot.data() + f, 4);
      }
    }
  }
}

}  // namespace glimmerdeck::editor
