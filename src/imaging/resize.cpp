/*
 * Resamples images with a windowed-sinc filter, converts between channel layouts and fits sizes to
 * a longest side. Before any pixel arrives, the resizer builds one weight table per axis. Each
 * pushed source row is filtered horizontally into a ring of float rows, and an output row is
 * summed vertically from that ring as soon as the last source row it reads is in. Rows therefore
 * have to arrive top to bottom, and the result is taken once at the end. The whole-image resize
 * runs through the same path, which keeps its pixels equal to the streamed ones.
 */
#include "imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/error.h"
#include "imaging/buffer.h"

namespace glimmerdeck::imaging {

// For every output coordinate: the first source index and its normalised
// weights (indices beyond the edge are clamped when the table is built).
// Outside the unnamed namespace: Lanczos3Resizer::State holds two.
struct Contributions {
  std::vector<std::uint32_t> first;   // per output
  std::vector<std::uint32_t> count;   // per output
  // The taps of output o occupy [offset[o], offset[o] + count[o]) here and in weight; their number
  // varies because edge taps are merged.
  std::vector<std::uint32_t> index;   // flattened source indices
  std::vector<float> weight;          // flattened weights
  std::vector<std::size_t> offset;    // start in index/weight per output
};

namespace {

constexpr double kRadius = 3.0;

double sinc(double x) {
  // The quotient below would be 0 / 0 here, so its limit is returned instead.
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  if (x <= -kRadius || x >= kRadius) return 0.0;
  return sinc(x) * sinc(x / kRadius);
}


Contributions build(std::uint32_t in_size, std::uint32_t out_size) {
  Contributions c;
  const double scale = static_cast<double>(in_size) / out_size;
  // Reducing widens the kernel in step with the scale so that no source pixel is skipped;
  // enlarging keeps the radius at 3 source pixels.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kRadius * filter_scale;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.offset.resize(out_size);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    // The two halves align pixel centres. For in_size 4 and out_size 2, scale is 2, support is 6
    // and output 0 has its centre at 0.5, so lo = -5 and hi = 6.
    const double centre = (o + 0.5) * scale - 0.5;
    // The kernel is 0 at exactly ±support, so both ends of the window are left out.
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
        // In the 4 to 2 example j = -5..0 all add to index 0 and j = 3..6 to index 3, leaving four
        // taps. Clamping keeps the order of j, so comparing with the last tap is enough.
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
    // Dividing by the sum makes the weights total 1 up to rounding, so an evenly coloured area
    // keeps its value.
    for (std::size_t k = start; k < c.weight.size(); ++k) c.weight[k] = static_cast<float>(c.weight[k] / sum);
    c.first[o] = c.index[c.offset[o]];
    c.count[o] = static_cast<std::uint32_t>(c.index.size() - c.offset[o]);
  }
  return c;
}

// The kernel has negative lobes, so sums near sharp edges can fall below 0 or pass 255; they are
// clamped, not wrapped.
inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;  // also catches NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

// A 4000 × 3000 picture with longest 512 has s = 0.128 and gives 512 × 384. A picture with a zero
// side gives 0 × 0.
Size fit_longest_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (width == 0 || height == 0) return {};
  const float s = static_cast<float>(longest) / static_cast<float>(std::max(width, height));
  auto side = [&](std::uint32_t v) {
    float scaled = std::round(static_cast<float>(v) * s);  // std::round: half away from zero
    // For 10000 × 3 and longest 100 the short side scales to 0.03 and rounds to 0, which is raised
    // to 1 here.
    if (!(scaled >= 1.0f)) return std::uint32_t{1};
    // Converting a float beyond the uint32_t range is undefined, so such values are capped before
    // the cast.
    if (scaled >= 4294967295.0f) return std::uint32_t{4294967295u};
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

Image to_rgba(Image img) {
  if (img.channels == 4) return img;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = 4;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  out.pixels = zeroed_buffer<std::uint8_t>(n * 4);
  const int ch = img.channels;
  // Each pixel from its own source pixel alone: spans of pixels in parallel.
  tbb::this_task_arena::isolate([&] {
    // Up to 65536 pixels stay in one task, as splitting so little work would not pay.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::uint8_t* s = img.pixels.data() + i * ch;
        std::uint8_t* d = out.pixels.data() + i * 4;
        if (ch >= 3) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        } else {
          d[0] = d[1] = d[2] = s[0];
        }
        d[3] = ch == 2 ? s[1] : 255;
      }
    });
  });
  return out;
}

Image to_rgb(Image img) {
  // Every other channel count passes through, grey included.
  if (img.channels != 4) return img;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::uint8_t* p = img.pixels.data();
  // Packs in place. The write position 3 · i never overtakes the read position 4 · i, so going
  // upwards no unread byte is overwritten.
  for (std::size_t i = 0; i < n; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
  img.pixels.resize(n * 3);
  img.channels = 3;
  return img;
}

struct Lanczos3Resizer::State {
  std::uint32_t src_w = 0, src_h = 0, dst_w = 0, dst_h = 0, ch = 0;
  Contributions cx, cy;
  std::uint32_t span = 1;           // the most source rows one output row reads
  std::size_t tmp_stride = 0;       // floats per filtered row
  std::vector<float> ring;          // filtered rows, slot = source row % span
  std::vector<std::uint32_t> last;  // per output row: the last source row it reads
  std::vector<float> acc;
  Image dst;
  // The source row expected next and the output row to write next; both only grow.
  std::uint32_t next_in = 0, next_out = 0;

  void filter_row(std::uint32_t y, const std::uint8_t* in) {
    // This overwrites the row filtered span rows earlier, which no pending output row still reads.
    float* out = ring.data() + static_cast<std::size_t>(y % span) * tmp_stride;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const std::size_t off = cx.offset[x];
      const std::uint32_t n = cx.count[x];
      // Four sums are enough because the constructor rejects more than four channels.
      float a[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < n; ++k) {
        const float w = cx.weight[off + k];
        const std::uint8_t* px = in + static_cast<std::size_t>(cx.index[off + k]) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) a[c] += w * px[c];
      }
      for (std::uint32_t c = 0; c < ch; ++c) out[x * ch + c] = a[c];
    }
  }

  // Needs the whole window of row y in the ring, so it has to run before later source rows reuse
  // those slots.
  void emit_row(std::uint32_t y) {
    const std::size_t off = cy.offset[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < cy.count[y]; ++k) {
      const float w = cy.weight[off + k];
      const float* in = ring.data() + static_cast<std::size_t>(cy.index[off + k] % span) * tmp_stride;
      for (std::size_t i = 0; i < tmp_stride; ++i) acc[i] += w * in[i];
    }
    std::uint8_t* out = dst.row(y);
    for (std::size_t i = 0; i < tmp_stride; ++i) out[i] = to_byte(acc[i]);
  }
};

Lanczos3Resizer::Lanczos3Resizer(std::uint32_t src_width, std::uint32_t src_height, std::uint8_t channels,
                                 std::uint32_t dst_width, std::uint32_t dst_height) {
  // Checked before the tables are built, since build divides by out_size and clamps to in_size -
  // 1.
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0 || channels == 0 || channels > 4)
    throw AppError::image("cannot resize an empty image");
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.src_w = src_width;
  s.src_h = src_height;
  s.dst_w = dst_width;
  s.dst_h = dst_height;
  s.ch = channels;
  s.cx = build(src_width, dst_width);
  s.cy = build(src_height, dst_height);
  // Output rows read non-decreasing source windows, so a ring as deep as the
  // widest window holds every row a pending output row still reads.
  s.last.resize(dst_height);
  for (std::uint32_t o = 0; o < dst_height; ++o) {
    const auto first = s.cy.index.begin() + static_cast<std::ptrdiff_t>(s.cy.offset[o]);
    const auto end = first + s.cy.count[o];
    const auto [lo, hi] = std::minmax_element(first, end);
    // Halving a 100-row source gives inner windows of 12 rows, for instance 15..26 for output row
    // 10, so span becomes 12.
    s.span = std::max(s.span, *hi - *lo + 1);
    s.last[o] = *hi;
  }
  s.tmp_stride = static_cast<std::size_t>(dst_width) * channels;
  s.ring.resize(static_cast<std::size_t>(s.span) * s.tmp_stride);
  s.acc.resize(s.tmp_stride);
  s.dst.width = dst_width;
  s.dst.height = dst_height;
  s.dst.channels = channels;
  s.dst.pixels = zeroed_buffer<std::uint8_t>(static_cast<std::size_t>(dst_width) * dst_height * channels);
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Lanczos3Resizer::~Lanczos3Resizer() = default;
Lanczos3Resizer::Lanczos3Resizer(Lanczos3Resizer&&) noexcept = default;
Lanczos3Resizer& Lanczos3Resizer::operator=(Lanczos3Resizer&&) noexcept = default;

void Lanczos3Resizer::push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
  State& s = *state_;
  // Rows beyond the source height are ignored.
  for (std::uint32_t r = 0; r < count && s.next_in < s.src_h; ++r, ++s.next_in) {
    // When enlarging, one source row can complete several output rows; when reducing, often none.
    s.filter_row(s.next_in, rows + r * stride);
    while (s.next_out < s.dst_h && s.last[s.next_out] <= s.next_in) s.emit_row(s.next_out++);
  }
}

Image Lanczos3Resizer::finish() {
  State& s = *state_;
  if (s.next_out != s.dst_h) throw AppError::image("cannot resize: the image ended early");
  // Moves the pixels out, so the result can be taken once.
  return std::move(s.dst);
}

Image resize_lanczos3(const Image& src, std::uint32_t new_width, std::uint32_t new_height) {
  Lanczos3Resizer resizer(src.width, src.height, src.channels, new_width, new_height);
  resizer.push_rows(src.pixels.data(), src.height, src.stride());
  return resizer.finish();
}

}  // namespace glimmerdeck::imaging
