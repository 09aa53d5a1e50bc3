#pragma once
// Helpers shared by the editor's stages: float→byte stores and the parallel
// per-pixel pass (each pixel depends only on itself and read-only values, so
// the split over the pool cannot change the result).
#include <cstdint>
#include <span>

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

// fn(pixel pointer) for every RGBA pixel of rows [y0, y1).
template <class Fn>
void for_each_pixel_in_rows(imaging::Image& img, std::uint32_t y0, std::uint32_t y1, Fn&& fn) {
  const std::uint32_t w = img.width;
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) fn(row + static_cast<std::size_t>(x) * 4);
  }
}

// Rows per band of a fused pass: a band of a 12-megapixel image stays in the
// core's cache while every pass of the run works on it.
inline constexpr std::uint32_t kBandRows = 8;

// Runs `passes` in order over bands of rows spread over the pool: each band
// goes through every pass before the next band is touched by that thread.
// Since each pass changes a pixel from that pixel alone, the result is the
// one of running the passes one after the other over the whole image.
template <class Pass>
void run_row_passes(imaging::Image& img, std::span<const Pass> passes) {
  if (passes.empty() || img.height == 0) return;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, img.height, kBandRows),
                      [&](const tbb::blocked_range<std::uint32_t>& r) {
                        for (const Pass& pass : passes) pass(img, r.begin(), r.end());
                      });
  });
}

}  // namespace glimmerdeck::editor
