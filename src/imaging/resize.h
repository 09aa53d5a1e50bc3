#pragma once
// Exact-size resampling with the Lanczos filter of radius 3 (separable, in
// float, pixel centres aligned, edges replicated). Enlarges as well as reduces.
#include <cstdint>
#include <memory>

#include "imaging/image.h"

namespace glimmerdeck::imaging {

// Returns an image of exactly new_width × new_height with the source's
// channel count. Throws AppError::image for a zero size or an empty source.
Image resize_lanczos3(const Image& src, std::uint32_t new_width, std::uint32_t new_height);

// The same resize fed one source row after another (from a streaming
// decoder), never holding the whole source: only the horizontally filtered
// rows the next output rows read, and the output. Same pixels as
// resize_lanczos3.
class Lanczos3Resizer {
 public:
  // Throws AppError::image for a zero size.
  Lanczos3Resizer(std::uint32_t src_width, std::uint32_t src_height, std::uint8_t channels, std::uint32_t dst_width,
                  std::uint32_t dst_height);
  ~Lanczos3Resizer();
  Lanczos3Resizer(Lanczos3Resizer&&) noexcept;
  Lanczos3Resizer& operator=(Lanczos3Resizer&&) noexcept;

  // `count` consecutive source rows, `stride` bytes apart, top to bottom.
  void push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride);
  // The output; throws AppError::image when rows are missing.
  Image finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The size whose longer side is `longest` and whose shorter side keeps the
// proportion: s = longest / max(w, h) in single precision, each side
// round(side · s) half away from zero, at least 1.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_longest_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

// Drops the alpha channel of an RGBA image (RGB is returned unchanged).
Image to_rgb(Image img);
// Any 8-bit layout (grey, grey + alpha, RGB) as RGBA: grey is repeated into
// the three colour channels, an alpha channel kept, opaque alpha added
// otherwise. RGBA is returned unchanged.
Image to_rgba(Image img);

}  // namespace glimmerdeck::imaging
