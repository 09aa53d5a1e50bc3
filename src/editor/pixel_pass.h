#pragma once
// Helpers shared by the editor's stages: float→byte stores and the parallel
// per-pixel pass (each pixel depends only on itself and read-only values, so
// the split over the pool cannot change the result).
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "imaging/image.h"

namespace glimmerdeck::editor {

// Clamps to [0, 255] and truncates; NaN stores 0.
inline std::uint8_t trunc_level(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// fn(y) for every row index in [0, height), rows spread over the pool. For
// passes whose every output row depends only on read-only inputs.
template <class Fn>
void for_each_row(std::uint32_t height, Fn&& fn) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, 4), [&](const tbb::blocked_range<std::uint32_t>& r) {
      for (std::uint32_t y = r.begin(); y != r.end(); ++y) fn(y);
    });
  });
}

// fn(pixel pointer) for every RGBA pixel, rows spread over the pool.
template <class Fn>
void for_each_pixel(imaging::Image& img, Fn&& fn) {
  const std::uint32_t w = img.width;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, img.height, 4),
                      [&](const tbb::blocked_range<std::uint32_t>& r) {
                        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                          std::uint8_t* row = img.row(y);
                          for (std::uint32_t x = 0; x < w; ++x) fn(row + static_cast<std::size_t>(x) * 4);
                        }
                      });
  });
}

}  // namespace glimmerdeck::editor
