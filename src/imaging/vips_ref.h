#pragma once
// The image layer's own handle of a libvips image (one reference, released
// on destruction) and the library's pending error text. Included only by the
// image layer's decoder and encoder.
#include <string>
#include <utility>

#include <vips/vips.h>

#include "util/text.h"

namespace glimmerdeck::imaging {

class VipsRef {
 public:
  VipsRef() = default;
  explicit VipsRef(VipsImage* image) : p(image) {}
  VipsRef(VipsRef&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  VipsRef& operator=(VipsRef&& other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (p) g_object_unref(p);
  }
  VipsImage* get() const { return p; }

  // Filled by a libvips call through &ref.p.
  VipsImage* p = nullptr;
};

// libvips' error buffer on one line, cleared for the next call.
inline std::string take_vips_error() {
  std::string text = util::one_line(vips_error_buffer());
  vips_error_clear();
  return text;
}

}  // namespace glimmerdeck::imaging
