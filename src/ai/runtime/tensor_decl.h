#pragma once
// What a feature feeds one model input: the input's name (empty when inputs
// are fed by position), its element type and the sizes fed. Each feature
// declares its inputs as constants in a small header of its own, builds its
// tensors from them, and the model registry checks a downloaded model
// against the same constants, so the two cannot drift apart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "ai/runtime/element_type.h"

namespace glimmerdeck::ai::runtime {

struct TensorDecl {
  static constexpr std::size_t kMaxRank = 4;

  std::string_view name;
  ElementType type = ElementType::Float;
  std::array<std::int64_t, kMaxRank> sizes{};
  std::size_t rank = 0;

  constexpr TensorDecl(std::string_view n, ElementType t, std::initializer_list<std::int64_t> shape)
      : name(n), type(t), rank(shape.size()) {
    if (shape.size() > kMaxRank) throw "rank above kMaxRank";  // fails the constant evaluation
    std::size_t i = 0;
    for (std::int64_t d : shape) sizes[i++] = d;
  }

  constexpr std::span<const std::int64_t> shape() const { return {sizes.data(), rank}; }
  // The shape as a tensor takes it.
  std::vector<std::int64_t> shape_vector() const { return {sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(rank)}; }
  // The size of dimension i as an unsigned pixel count.
  constexpr std::uint32_t side(std::size_t i) const { return static_cast<std::uint32_t>(sizes[i]); }
};

}  // namespace glimmerdeck::ai::runtime
