#pragma once
// What the image tools' catalogue models are fed: the background remover a
// 320 × 320 RGB copy by position, the eraser a 512 × 512 RGB copy under
// "image" and its 0/1 mask under "mask", all planar floats. The model
// registry checks downloads against these constants.
#include "ai/runtime/tensor_decl.h"

namespace glimmerdeck::ai {

inline constexpr runtime::TensorDecl kSegmenterInput{"", runtime::ElementType::Float, {1, 3, 320, 320}};
inline constexpr runtime::TensorDecl kEraserImageInput{"image", runtime::ElementType::Float, {1, 3, 512, 512}};
inline constexpr runtime::TensorDecl kEraserMaskInput{"mask", runtime::ElementType::Float, {1, 1, 512, 512}};

}  // namespace glimmerdeck::ai
