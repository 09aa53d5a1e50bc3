/*
 * Throws on enable and keeps no state, so calls may repeat.
 */
#include "platform/screen_capture.h"

#include "core/error.h"

namespace glimmerdeck::platform {

void set_window_capture_block(bool block) {
  if (block) throw AppError::other(kCaptureBlockUnsupported);
}

}  // namespace glimmerdeck::platform
