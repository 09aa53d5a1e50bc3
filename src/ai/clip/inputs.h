#pragma once
// What the CLIP encoders are fed, both by position: the image encoder a
// 224 × 224 letterboxed RGB image as planar floats, the text encoder 77
// token ids. The model registry checks downloads against these constants.
#include "ai/runtime/tensor_decl.h"

namespace glimmerdeck::ai {

inline constexpr runtime::TensorDecl kClipImageInput{"", runtime::ElementType::Float, {1, 3, 224, 224}};
inline constexpr runtime::TensorDecl kClipTextInput{"", runtime::ElementType::Int64, {1, 77}};

}  // namespace glimmerdeck::ai
