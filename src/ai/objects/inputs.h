#pragma once
// What the object detector is fed: a 640 × 640 letterboxed RGB image under
// "images", planar floats. The model registry checks downloads against it.
#include "ai/runtime/tensor_decl.h"

namespace glimmerdeck::ai {

inline constexpr runtime::TensorDecl kObjectDetectorInput{"images", runtime::ElementType::Float, {1, 3, 640, 640}};

}  // namespace glimmerdeck::ai
