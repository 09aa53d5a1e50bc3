#include "imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/error.h"

namespace glimmerdeck::imaging {

namespace {

constexpr double kRadius = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  if (x <= -kRadius || x >= kRadius) return 0.0;
  return sinc(x) * sinc(x / kRadius);
}

// For every output coordinate: the first source index and its normalised
// weights (indices beyond the edge are clamped when the table is built).
struct Contributions {
  std::vector<std::uint32_t> first;   // per output
  std::vector<std::uint32_t> count;   // per output
  std::vector<std::uint32_t> index;   // flattened source indices
  std::vector<float> weight;          // flattened weights
  std::vector<std::size_t> offset;    // start in index/weight per output
};

Contributions build(std::uint32_t in_size, std::uint32_t out_size) {
  Contributions c;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kRadius * filter_scale;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.offset.resize(out_size);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support)) - 1;
    c.offset[o] = c.index.size();
    double sum = 0.0;
    std::size_t start = c.weight.size();
    for (std::int64_t j = lo; j <= hi; ++j) {
      double w = lanczos3((j - centre) / filter_scale);
      if (w == 0.0) continue;
      auto clamped = static_cast<std::uint32_t>(std::clamp<std::int64_t>(j, 0, in_size - 1));
      // Neighbouring taps clamped onto the same edge pixel are merged.
      if (c.index.size() > c.offset[o] && c.index.back() == clamped) {
        c.weight.back() += static_cast<float>(w);
      } else {
        c.index.push_back(clamped);
        c.weight.push_back(static_cast<float>(w));
      }
      sum += w;
    }
    if (c.index.size() == c.offset[o]) {  // cannot happen for in_size >= 1, kept for safety
      c.index.push_back(static_cast<std::uint32_t>(std::clamp<double>(std::round(centre), 0, in_size - 1)));
      c.weight.push_back(1.0f);
      sum = 1.0;
    }
    for (std::size_t k = start; k < c.weight.size(); ++k) c.weight[k] = static_cast<float>(c.weight[k] / sum);
    c.first[o] = c.index[c.offset[o]];
    c.count[o] = static_cast<std::uint32_t>(c.index.size() - c.offset[o]);
  }
  return c;
}

inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;  // also catches NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

Size fit_longest_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (width == 0 || height == 0) return {};
  const float s = static_cast<float>(longest) / static_cast<float>(std::max(width, height));
  auto side = [&](std::uint32_t v) {
    float scaled = std::round(static_cast<float>(v) * s);  // std::round: half away from zero
    if (!(scaled >= 1.0f)) return std::uint32_t{1};
    if (scaled >= 4294967295.0f) return std::uint32_t{4294967295u};
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

Image to_rgb(Image img) {
  if (img.channels != 4) return img;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::uint8_t* p = img.pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
  img.pixels.resize(n * 3);
  img.channels = 3;
  return img;
}

Image resize_lanczos3(const Image& src, std::uint32_t new_width, std::uint32_t new_height) {
  if (src.width == 0 || src.height == 0 || new_width == 0 || new_height == 0)
    throw AppError::image("cannot resize an empty image");
  const std::uint32_t ch = src.channels;
  const Contributions cx = build(src.width, new_width);
  const Contributions cy = build(src.height, new_height);

  // The horizontal pass keeps only the source rows the current output row
  // reads, in a ring indexed by source row: a whole-image float buffer would
  // be four times the decoded image (about 30 MB for a half-scale 12 MP
  // photo, per worker). Output rows read non-decreasing source windows, so
  // each source row is filtered once; a slot holding another row is filled again.
  std::uint32_t span = 1;
  for (std::uint32_t o = 0; o < new_height; ++o) {
    const auto first = cy.index.begin() + static_cast<std::ptrdiff_t>(cy.offset[o]);
    const auto last = first + cy.count[o];
    span = std::max(span, *std::max_element(first, last) - *std::min_element(first, last) + 1);
  }
  const std::size_t tmp_stride = static_cast<std::size_t>(new_width) * ch;
  std::vector<float> ring(static_cast<std::size_t>(span) * tmp_stride);
  std::vector<std::int64_t> held(span, -1);  // the source row in each slot
  auto filtered_row = [&](std::uint32_t y) -> const float* {
    const std::size_t slot = y % span;
    float* out = ring.data() + slot * tmp_stride;
    if (held[slot] == y) return out;
    held[slot] = y;
    const std::uint8_t* in = src.row(y);
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const std::size_t off = cx.offset[x];
      const std::uint32_t n = cx.count[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < n; ++k) {
        const float w = cx.weight[off + k];
        const std::uint8_t* px = in + static_cast<std::size_t>(cx.index[off + k]) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) acc[c] += w * px[c];
      }
      for (std::uint32_t c = 0; c < ch; ++c) out[x * ch + c] = acc[c];
    }
    return out;
  };

  Image dst;
  dst.width = new_width;
  dst.height = new_height;
  dst.channels = static_cast<std::uint8_t>(ch);
  dst.pixels.resize(static_cast<std::size_t>(new_width) * new_height * ch);
  std::vector<float> acc(tmp_stride);
  std::vector<const float*> rows;
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const std::size_t off = cy.offset[y];
    // Fill the window first: rows of one window never share a slot.
    rows.clear();
    for (std::uint32_t k = 0; k < cy.count[y]; ++k) rows.push_back(filtered_row(cy.index[off + k]));
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < cy.count[y]; ++k) {
      const float w = cy.weight[off + k];
      const float* in = rows[k];
      for (std::size_t i = 0; i < tmp_stride; ++i) acc[i] += w * in[i];
    }
    std::uint8_t* out = dst.row(y);
    for (std::size_t i = 0; i < tmp_stride; ++i) out[i] = to_byte(acc[i]);
  }
  return dst;
}

}  // namespace glimmerdeck::imaging
