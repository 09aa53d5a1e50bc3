#pragma once
// Our own binding of the ONNX Runtime C library, loaded at run time with
// dlopen. Only the entry points we use are declared (runtime.cpp); no
// third-party header is involved, so this header stays light.
//
// The library is `libonnxruntime.so.1` beside the executable, or the file
// named by GLIMMERDECK_ONNXRUNTIME. When it is missing or unusable the rest
// of the program works: `available()` is false and every session load fails
// with "session builder: {}".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/runtime/element_type.h"

namespace glimmerdeck::ai::runtime {

// Bytes per element; 0 for types we never hand over (string, undefined).
std::size_t element_size(ElementType type);

// The declared type of a model input or output. A dynamic dimension reads -1.
struct TensorInfo {
  ElementType type = ElementType::Undefined;
  std::vector<std::int64_t> shape;
};

// An input tensor that borrows the caller's buffer for the length of a run.
struct InputTensor {
  ElementType type = ElementType::Undefined;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;

  static InputTensor of(std::span<const float> values, std::vector<std::int64_t> shape) {
    return {ElementType::Float, std::move(shape), values.data(), values.size_bytes()};
  }
  static InputTensor of(std::span<const std::int64_t> values, std::vector<std::int64_t> shape) {
    return {ElementType::Int64, std::move(shape), values.data(), values.size_bytes()};
  }
};

// An output tensor copied out of the runtime, with its concrete shape.
struct OutputTensor {
  ElementType type = ElementType::Undefined;
  std::vector<std::int64_t> shape;
  std::vector<std::byte> data;  // row-major, element_size(type) bytes per element

  std::size_t element_count() const;
  // Typed views; throw AppError::other "output is <type>, not <wanted>" on a type mismatch.
  std::span<const float> floats() const;
  std::span<const std::int64_t> int64s() const;
  std::span<const std::int32_t> int32s() const;
  std::span<const std::uint8_t> bytes_u8() const;  // uint8 or bool (one byte each)
};

class Runtime;

// One loaded model. Thread-compatible: callers serialise runs themselves
// (the session cache hands each session out behind a lock of its own).
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::vector<TensorInfo>& input_infos() const { return input_infos_; }
  const std::vector<TensorInfo>& output_infos() const { return output_infos_; }

  // Runs with inputs fed by name and returns every output in model order.
  // Throws AppError::other with the runtime's text; callers add their step name.
  std::vector<OutputTensor> run(const std::vector<std::pair<std::string, InputTensor>>& inputs);
  // Runs with inputs fed by position (input i of the model gets inputs[i]).
  std::vector<OutputTensor> run_positional(const std::vector<InputTensor>& inputs);

 private:
  friend class Runtime;
  Session(Runtime& rt, void* session);
  std::vector<OutputTensor> run_named(const std::vector<const char*>& names, const std::vector<InputTensor>& inputs);
  Runtime* rt_;
  void* session_;  // OrtSession*
  std::vector<std::string> input_names_, output_names_;
  std::vector<TensorInfo> input_infos_, output_infos_;
};

// The loaded library and its one process-wide environment.
class Runtime {
 public:
  // Loads the library at `library` (never throws; a failure is kept as text).
  explicit Runtime(const std::filesystem::path& library);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime: GLIMMERDECK_ONNXRUNTIME, else libonnxruntime.so.1
  // beside the executable. Created on first use and never destroyed.
  static Runtime& process();
  static std::filesystem::path default_library_path();

  // True when the library loaded and a set of session options can be created.
  bool available();
  // Why the library is unusable (empty when it loaded).
  const std::string& load_error() const { return load_error_; }

  // Builds a session: level 99, 2 intra-op threads, CPU only. Errors, as
  // AppError::other: "session builder: {}", "opt level: {}", "threads: {}",
  // "load model {path}: {}".
  std::unique_ptr<Session> load_session(const std::filesystem::path& model);
  // The same from the model's bytes in memory, borrowed for the call;
  // `shown` names the model in the errors.
  std::unique_ptr<Session> load_session_from_memory(std::string_view bytes, const std::string& shown);

  struct Api;  // the function table (runtime.cpp)

 private:
  friend class Session;
  // The common steps of both loads; `create` makes the session from an
  // environment and options (both opaque here) and answers a status.
  std::unique_ptr<Session> build_session(const std::string& shown,
                                         const std::function<void*(void*, void*, void**)>& create);
  void* lib_ = nullptr;
  const Api* api_ = nullptr;
  std::string load_error_;
  std::mutex env_mutex_;
  void* env_ = nullptr;  // OrtEnv*, created with the first session
};

}  // namespace glimmerdeck::ai::runtime
