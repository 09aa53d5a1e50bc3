/*
 * Decides whether an opened model can stand in for a catalogue model. A static table ties each
 * file name to the input declarations its feature feeds; model_kind looks a row up, and
 * kind_mismatch compares that row with the names, types and shapes the session reports. The answer
 * is a sentence fragment for an error message, and an empty string means the model fits, so a new
 * failure path must return some text.
 */
#include "ai/registry/model_kinds.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/clip/inputs.h"
#include "ai/faces/inputs.h"
#include "ai/heal/inputs.h"
#include "ai/objects/inputs.h"

namespace glimmerdeck::ai {

namespace {

using runtime::ElementType;

// Each kind lists the inputs its feature declares and feeds.
const std::vector<ModelKind>& kinds() {
  // Built once and never changed, so the pointers model_kind hands out stay valid. The last field
  // of a row chooses how kind_mismatch judges the outputs.
  static const std::vector<ModelKind> all = {
      {"retinaface.onnx", "face detector", {kFaceDetectorInput}, true},
      {"arcface.onnx", "face embedder", {kFaceEmbedderInput}, false},
      {"yolov8n.onnx", "object detector", {kObjectDetectorInput}, false},
      {"clip_image.onnx", "CLIP image encoder", {kClipImageInput}, false},
      {"clip_text.onnx", "CLIP text encoder", {kClipTextInput}, false},
      {"u2net.onnx", "background remover", {kSegmenterInput}, false},
      {"lama.onnx", "eraser model", {kEraserImageInput, kEraserMaskInput}, false},
  };
  return all;
}

const char* type_name(ElementType t) {
  switch (t) {
    case ElementType::Float: return "float";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::UInt16: return "uint16";
    case ElementType::Int16: return "int16";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::String: return "string";
    case ElementType::Bool: return "bool";
    case ElementType::Float16: return "float16";
    case ElementType::Double: return "double";
    case ElementType::UInt32: return "uint32";
    case ElementType::UInt64: return "uint64";
    case ElementType::Undefined: break;
  }
  return "not a tensor";
}

// Open dimensions are negative and print as "?": {-1, 3, 224, 224} becomes "[?, 3, 224, 224]".
std::string shape_text(std::span<const std::int64_t> shape) {
  std::vector<std::string> dims;
  for (std::int64_t d : shape) dims.push_back(d < 0 ? "?" : std::to_string(d));
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back("\"" + n + "\"");
  return fmt::format("{}", fmt::join(q, ", "));
}

// Empty when the declared input takes what is fed.
std::string input_mismatch(const std::string& shown, const runtime::TensorInfo& declared,
                           const runtime::TensorDecl& fed) {
  if (declared.type != fed.type)
    return fmt::format("input {} holds {}, not {}", shown, type_name(declared.type), type_name(fed.type));
  const auto shape = fed.shape();
  // Rank is compared first, and the loop runs only while `fits` holds, so neither shape is read
  // past its end. A declared [-1, 3] takes a fed [1, 3], but a declared [2, 3] does not.
  bool fits = declared.shape.size() == shape.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = declared.shape[i] < 0 || declared.shape[i] == shape[i];
  if (!fits) return fmt::format("input {} is {}, not {}", shown, shape_text(declared.shape), shape_text(shape));
  return {};
}

}  // namespace

// The match is exact, case included. Null tells check_model_file that loading the model is test
// enough.
const ModelKind* model_kind(std::string_view filename) {
  for (const ModelKind& k : kinds()) {
    if (k.filename == filename) return &k;
  }
  return nullptr;
}

std::string kind_mismatch(const ModelKind& kind, const runtime::Session& session) {
  const auto& names = session.input_names();
  const auto& infos = session.input_infos();
  // An exact count rules out a model with an extra input that the feature would leave unfed. It
  // also keeps the positional index below in range.
  if (names.size() != kind.inputs.size())
    return fmt::format("it takes {} input(s) ({}), a {} takes {}", names.size(), quoted_names(names), kind.noun,
                       kind.inputs.size());
  for (std::size_t i = 0; i < kind.inputs.size(); ++i) {
    const runtime::TensorDecl& fed = kind.inputs[i];
    // An unnamed declaration is matched by its position; a named one is searched for, so the model
    // may list its inputs in another order.
    std::size_t at = i;
    if (!fed.name.empty()) {
      at = static_cast<std::size_t>(std::find(names.begin(), names.end(), fed.name) - names.begin());
      if (at == names.size())
        return fmt::format("it has no input \"{}\" (its inputs: {}), as a {} needs", fed.name, quoted_names(names),
                           kind.noun);
    }
    const std::string why = input_mismatch("\"" + names[at] + "\"", infos[at], fed);
    if (!why.empty()) return fmt::format("{}, as a {} needs", why, kind.noun);
  }
  const auto& outputs = session.output_infos();
  // Only 32-bit float counts as readable; a float16 output is refused. The emptiness test must
  // come before front().
  const bool readable =
      kind.any_float_output
          ? std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.type == ElementType::Float; })
          : !outputs.empty() && outputs.front().type == ElementType::Float;
  if (!readable)
    return fmt::format("{}, a {} gives float values", outputs.empty() ? "it has no output" : "its output is not float",
                       kind.noun);
  return {};
}

}  // namespace glimmerdeck::ai
