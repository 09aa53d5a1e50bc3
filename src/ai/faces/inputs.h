#pragma once
// What the face models are fed: the detector a 320 × 240 RGB image under
// "input", the embedder a 112 × 112 crop under "data", both planar floats.
// The model registry checks downloads against these constants.
#include "ai/runtime/tensor_decl.h"

namespace glimmerdeck::ai {

inline constexpr runtime::TensorDecl kFaceDetectorInput{"input", runtime::ElementType::Float, {1, 3, 240, 320}};
inline constexpr runtime::TensorDecl kFaceEmbedderInput{"data", runtime::ElementType::Float, {1, 3, 112, 112}};

}  // namespace glimmerdeck::ai
