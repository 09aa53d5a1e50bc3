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
// float accumulators of the target rows whose source window is open (a few
// rows when reducing), never the whole source: a target row gets its
// horizontal pass as soon as its last source row is in.
class TriangleResizer {
 public:
  TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint8_t channels, std::uint32_t dst_width,
                  std::uint32_t dst_height);
  // Rows 0..src_height-1 in order; each row src_width × channels bytes.
  void push_row(const std::uint8_t* row);
  // Several consecutive rows at once, `stride` bytes apart.
  void push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride);
  std::uint32_t rows_pushed() const { return next_row_; }
  // The resized image; call once every row is in (rows never fed count as 0).
  Image finish();
  // Instead of finish(): the resized rows into `dst`, dst_height rows `stride`
  // bytes apart of dst_width × channels bytes each (for instance a region of
  // a larger image).
  void finish_into(std::uint8_t* dst, std::size_t stride);

 private:
  float* slot(std::uint32_t t) { return acc_.data() + static_cast<std::size_t>(t % ring_) * row_len_; }
  void close_row(std::uint32_t t);
  void close_open_rows();

  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  std::uint8_t channels_;
  std::size_t row_len_;  // src_width × channels
  std::vector<TriangleTap> vtaps_, htaps_;
  std::uint32_t ring_ = 1;  // accumulator rows: target row t lives in slot t % ring_
  std::vector<float> acc_;
  std::vector<float> samples_;  // the current source row as floats
  // The target rows the current source row reaches, their slots and weights.
  std::vector<std::uint32_t> open_t_;
  std::vector<float*> open_acc_;
  std::vector<float> open_w_;
  Image out_;
  std::uint32_t next_row_ = 0;
  std::uint32_t first_open_ = 0;  // first target row whose window has not ended
  std::uint32_t next_fresh_ = 0;  // first target row whose slot is not yet cleared
};

// Resizes to exactly width × height (aspect ratio ignored), same channel count.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace glimmerdeck::imaging
