#include "ai/registry/model_kinds.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace glimmerdeck::ai {

namespace {

using runtime::ElementType;

// The sizes below are those the features feed today: the face detector a
// 320 × 240 image under "input", the face embedder a 112 × 112 crop under
// "data", the object detector 640 × 640 under "images", the CLIP encoders a
// 224 × 224 image and 77 token ids, the background remover 320 × 320, the
// eraser a 512 × 512 image and its mask.
const std::vector<ModelKind>& kinds() {
  static const std::vector<ModelKind> all = {
      {"retinaface.onnx", "face detector", {{"input", ElementType::Float, {1, 3, 240, 320}}}, true},
      {"arcface.onnx", "face embedder", {{"data", ElementType::Float, {1, 3, 112, 112}}}, false},
      {"yolov8n.onnx", "object detector", {{"images", ElementType::Float, {1, 3, 640, 640}}}, false},
      {"clip_image.onnx", "CLIP image encoder", {{"", ElementType::Float, {1, 3, 224, 224}}}, false},
      {"clip_text.onnx", "CLIP text encoder", {{"", ElementType::Int64, {1, 77}}}, false},
      {"u2net.onnx", "background remover", {{"", ElementType::Float, {1, 3, 320, 320}}}, false},
      {"lama.onnx",
       "eraser model",
       {{"image", ElementType::Float, {1, 3, 512, 512}}, {"mask", ElementType::Float, {1, 1, 512, 512}}},
       false},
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

std::string shape_text(const std::vector<std::int64_t>& shape) {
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
std::string input_mismatch(const std::string& shown, const runtime::TensorInfo& declared, const FedTensor& fed) {
  if (declared.type != fed.type)
    return fmt::format("input {} holds {}, not {}", shown, type_name(declared.type), type_name(fed.type));
  bool fits = declared.shape.size() == fed.shape.size();
  for (std::size_t i = 0; fits && i < fed.shape.size(); ++i) fits = declared.shape[i] < 0 || declared.shape[i] == fed.shape[i];
  if (!fits) return fmt::format("input {} is {}, not {}", shown, shape_text(declared.shape), shape_text(fed.shape));
  return {};
}

}  // namespace

const ModelKind* model_kind(std::string_view filename) {
  for (const ModelKind& k : kinds()) {
    if (k.filename == filename) return &k;
  }
  return nullptr;
}

std::string kind_mismatch(const ModelKind& kind, const runtime::Session& session) {
  const auto& names = session.input_names();
  const auto& infos = session.input_infos();
  if (names.size() != kind.inputs.size())
    return fmt::format("it takes {} input(s) ({}), a {} takes {}", names.size(), quoted_names(names), kind.noun,
                       kind.inputs.size());
  for (std::size_t i = 0; i < kind.inputs.size(); ++i) {
    const FedTensor& fed = kind.inputs[i];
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
