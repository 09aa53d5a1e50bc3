#pragma once
// Leaving the program's window out of screenshots, recordings and screen
// sharing. Linux offers no per-window capture exclusion that a process can ask
// for, so turning the block on is reported as unsupported instead of being
// answered as if it had worked; turning it off is what the window already is.
namespace glimmerdeck::platform {

inline constexpr const char* kCaptureBlockUnsupported = "screen-capture block is not supported on this platform";

// block true: throws Other with kCaptureBlockUnsupported. block false: no-op.
void set_window_capture_block(bool block);

}  // namespace glimmerdeck::platform
