#pragma once
// The exact separable triangle (linear) resize that fingerprints depend on
// bit for bit: vertical pass into 32-bit floats, then horizontal pass with
// clamping and rounding half away from zero. Its own kernel on purpose: a
// library resize would change the arithmetic and with it every stored hash.
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// Weights of one target sample along an axis: source indices [left, left + weights.size()).
struct TriangleTap {
  std::uint32_t left = 0;
  std::vector<float> weights;
};

// For an axis of source length n (> 0) resized to m (> 0) samples.
std::vector<TriangleTap> triangle_taps(std::uint32_t n, std::uint32_t m);

// Streaming form: feed the source rows in order, then finish. Holds only the
// float accumulators of the target rows, never the whole source.
class TriangleResizer {
 public:
  TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint8_t channels, std::uint32_t dst_width,
                  std::uint32_t dst_height);
  // Rows 0..src_height-1 in order; each row src_width × channels bytes.
  void push_row(const std::uint8_t* row);
  // Several consecutive rows at once, `stride` bytes apart.
  void push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride);
  std::uint32_t rows_pushed() const { return next_row_; }
  // The horizontal pass; call once every row is in.
  Image finish() const;
  // The same into `dst`: dst_height rows `stride` bytes apart, each of
  // dst_width × channels bytes (for instance a region of a larger image).
  void finish_into(std::uint8_t* dst, std::size_t stride) const;

 private:
  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  std::uint8_t channels_;
  std::vector<TriangleTap> vtaps_, htaps_;
  std::vector<float> acc_;  // dst_height rows of src_width × channels
  std::uint32_t next_row_ = 0;
  std::uint32_t first_open_ = 0;  // first target row whose window has not ended
};

// Resizes to exactly width × height (aspect ratio ignored), same channel count.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace glimmerdeck::imaging
