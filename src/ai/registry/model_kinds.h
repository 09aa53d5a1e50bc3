#pragma once
// What each kind of catalogue model is fed and what is read back from it, as
// the features that run it do: a downloaded model replaces the installed one
// only when the feature can run it. The inputs are the features' own
// declarations (their inputs.h), never restated here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/runtime/runtime.h"
#include "ai/runtime/tensor_decl.h"

namespace glimmerdeck::ai {

struct ModelKind {
  std::string_view filename;  // the catalogue's file name
  std::string_view noun;      // "face detector", for messages
  // Every input the model has, all by name or all by position.
  std::vector<runtime::TensorDecl> inputs;
  // The face detector looks through all its outputs for float ones; the
  // other features read output 0 as floats.
  bool any_float_output = false;
};

// The kind of the catalogue file `filename`; null for files that are no model.
const ModelKind* model_kind(std::string_view filename);

// Why `session` cannot serve as `kind` (the first mismatch found: input count
// or names, element type, rank, a fixed size other than the one fed, no
// float output where one is read); empty when it can. A dimension the model
// leaves open accepts any size.
std::string kind_mismatch(const ModelKind& kind, const runtime::Session& session);

}  // namespace glimmerdeck::ai
