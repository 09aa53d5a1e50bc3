#pragma once
// Tensor element types, with the runtime's numbering; small enough for the
// headers that only declare what a model is fed.
namespace glimmerdeck::ai::runtime {

enum class ElementType : int {
  Undefined = 0,
  Float = 1,
  UInt8 = 2,
  Int8 = 3,
  UInt16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  UInt32 = 12,
  UInt64 = 13,
};

}  // namespace glimmerdeck::ai::runtime
