#pragma once
// Fresh zero-filled buffers for whole images and per-pixel planes.
//
// Zeroing a new buffer of tens of megabytes first touches every page of it,
// one page fault at a time on the zeroing thread: for 12 megapixels of RGBA
// that costs about ten times the zeroing itself, on one core, before any
// parallel pass begins. A large buffer has its pages put in place by the
// kernel in one call first, then is zeroed as before.
#include <cstddef>
#include <vector>

namespace glimmerdeck::imaging {

// Asks the kernel to back [p, p + bytes) with writable pages now. Contents
// are unchanged; small ranges and kernels without the request are left be.
void prefault_for_writing(void* p, std::size_t bytes);

// `n` value-initialised (zero) elements.
template <class T>
std::vector<T> zeroed_buffer(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  prefault_for_writing(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace glimmerdeck::imaging
