/*
 * Loads the ONNX Runtime library with dlopen and drives it through its C function table, so
 * nothing here links against it. A Runtime opens the library and fills an Api, or remembers why it
 * could not; build_session then makes options, the shared environment and a session, whose
 * constructor reads the model's input and output names and types. Session::run and run_positional
 * both end in run_named, which wraps the caller's buffers, runs the model and copies the outputs
 * out. Runtime statuses become AppError through Api::failed and Api::check. A Runtime must outlive
 * its sessions, because they call and release through its table.
 */
#include "ai/runtime/runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"

// The runtime's handles are opaque; these incomplete types give the function
// pointers below their proper shapes.
struct OrtEnv;
struct OrtStatus;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

namespace glimmerdeck::ai::runtime {

namespace fs = std::filesystem;

namespace {

// The table version we request. Every slot we call is in version 1; asking
// for 5 keeps the door open for the version-5 session config entry.
constexpr std::uint32_t kApiVersion = 5;
// The C API takes these as enum values; its header is not included here, so they are passed as
// plain ints.
constexpr int kLogWarning = 2;
constexpr int kOptAll = 99;
// Applies to one session: two models running at the same time each have their own two threads.
constexpr int kIntraOpThreads = 2;

extern "C" {
using GetApiFn = const void* (*)(std::uint32_t);
using GetVersionStringFn = const char* (*)();
// The member order is the library's binary interface: get_api has to stay first, or the wrong
// pointer would be called.
struct OrtApiBase {
  GetApiFn get_api;
  GetVersionStringFn get_version_string;
};
using GetApiBaseFn = const OrtApiBase* (*)();

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(int, const char*, OrtEnv**);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**);
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                                                OrtSession**);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                             const char* const*, std::size_t, OrtValue**);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);
using SetOptLevelFn = OrtStatus* (*)(OrtSessionOptions*, int);
using SetThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int);
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, std::size_t*);
using SessionGetTypeInfoFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**);
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                              std::size_t, int, OrtValue**);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void**);
using CastTypeInfoToTensorInfoFn = OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**);
using GetElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int, int, OrtMemoryInfo**);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void*);
using GetAllocatorFn = OrtStatus* (*)(OrtAllocator**);
using ReleaseFn = void (*)(void*);
}

// Reads the table as a plain array of pointers. Neither the index nor the type F can be checked,
// so both must agree with the library's layout; a mismatch calls a different function with the
// wrong arguments. On a 64-bit system, index 9 is the pointer at byte 72.
template <class F>
F slot(const void* table, std::size_t index) {
  const void* const* slots = static_cast<const void* const*>(table);
  return reinterpret_cast<F>(const_cast<void*>(slots[index]));
}

}  // namespace

// The needed part of the function table, copied out under local names. It holds no handles itself,
// so one Api serves a Runtime and its sessions alike.
struct Runtime::Api {
  GetErrorMessageFn get_error_message;
  CreateEnvFn create_env;
  CreateSessionFn create_session;
  CreateSessionFromArrayFn create_session_from_array;
  RunFn run;
  CreateSessionOptionsFn create_session_options;
  SetOptLevelFn set_opt_level;
  SetThreadsFn set_intra_op_threads;
  SessionGetCountFn input_count, output_count;
  SessionGetTypeInfoFn input_type_info, output_type_info;
  SessionGetNameFn input_name, output_name;
  CreateTensorWithDataFn create_tensor_with_data;
  GetTensorMutableDataFn tensor_data;
  CastTypeInfoToTensorInfoFn cast_to_tensor_info;
  GetElementTypeFn element_type;
  GetDimensionsCountFn dims_count;
  GetDimensionsFn dims;
  GetTensorTypeAndShapeFn value_type_and_shape;
  CreateCpuMemoryInfoFn create_cpu_memory_info;
  AllocatorFreeFn allocator_free;
  GetAllocatorFn default_allocator;
  // Release functions return no status, so one pointer type covers them and can also serve as the
  // deleter of the unique_ptr guards below.
  ReleaseFn release_env, release_status, release_memory_info, release_session, release_value, release_type_info,
      release_tensor_info, release_session_options;

  // The numbers are positions in the library's function table. Published positions stay the same
  // in later versions, which is why fixed numbers work. The table must not be null; Runtime's
  // constructor checks that before it gets here.
  explicit Api(const void* t)
      : get_error_message(slot<GetErrorMessageFn>(t, 2)),
        create_env(slot<CreateEnvFn>(t, 3)),
        create_session(slot<CreateSessionFn>(t, 7)),
        create_session_from_array(slot<CreateSessionFromArrayFn>(t, 8)),
        run(slot<RunFn>(t, 9)),
        create_session_options(slot<CreateSessionOptionsFn>(t, 10)),
        set_opt_level(slot<SetOptLevelFn>(t, 23)),
        set_intra_op_threads(slot<SetThreadsFn>(t, 24)),
        input_count(slot<SessionGetCountFn>(t, 30)),
        output_count(slot<SessionGetCountFn>(t, 31)),
        input_type_info(slot<SessionGetTypeInfoFn>(t, 33)),
        output_type_info(slot<SessionGetTypeInfoFn>(t, 34)),
        input_name(slot<SessionGetNameFn>(t, 36)),
        output_name(slot<SessionGetNameFn>(t, 37)),
        create_tensor_with_data(slot<CreateTensorWithDataFn>(t, 49)),
        tensor_data(slot<GetTensorMutableDataFn>(t, 51)),
        cast_to_tensor_info(slot<CastTypeInfoToTensorInfoFn>(t, 55)),
        element_type(slot<GetElementTypeFn>(t, 60)),
        dims_count(slot<GetDimensionsCountFn>(t, 61)),
        dims(slot<GetDimensionsFn>(t, 62)),
        value_type_and_shape(slot<GetTensorTypeAndShapeFn>(t, 65)),
        create_cpu_memory_info(slot<CreateCpuMemoryInfoFn>(t, 69)),
        allocator_free(slot<AllocatorFreeFn>(t, 76)),
        default_allocator(slot<GetAllocatorFn>(t, 78)),
        release_env(slot<ReleaseFn>(t, 92)),
        release_status(slot<ReleaseFn>(t, 93)),
        release_memory_info(slot<ReleaseFn>(t, 94)),
        release_session(slot<ReleaseFn>(t, 95)),
        release_value(slot<ReleaseFn>(t, 96)),
        release_type_info(slot<ReleaseFn>(t, 98)),
        release_tensor_info(slot<ReleaseFn>(t, 99)),
        release_session_options(slot<ReleaseFn>(t, 100)) {}

  // Takes ownership of a status: empty text for success, else its message.
  // The status is released in every case.
  bool failed(OrtStatus* st, std::string& text) const {
    // A null status is the runtime's sign of success. `text` is then left as it was, so callers
    // read it only after a true result.
    if (!st) return false;
    const char* msg = get_error_message(st);
    // The message belongs to the status, so it has to be copied before the release on the next
    // line.
    text = msg ? msg : "unknown runtime error";
    release_status(st);
    return true;
  }
  // Throws AppError::other with the status's message (released first).
  void check(OrtStatus* st) const {
    std::string text;
    if (failed(st, text)) throw AppError::other(std::move(text));
  }
  // Asks for the rank first so that the shape has room for the dimensions. A scalar has rank 0 and
  // keeps an empty shape; a dynamic dimension stays in it as -1.
  TensorInfo read_info(const OrtTensorTypeAndShapeInfo* info) const {
    TensorInfo out;
    int type = 0;
    check(element_type(info, &type));
    out.type = static_cast<ElementType>(type);
    std::size_t rank = 0;
    check(dims_count(info, &rank));
    out.shape.assign(rank, 0);
    // The element count is computed by us: the runtime's own count refuses
    // the -1 of a dynamic dimension.
    if (rank > 0) check(dims(info, out.shape.data(), rank));
    return out;
  }
};

// ---- element types and outputs

std::size_t element_size(ElementType type) {
  // Zero marks a type whose values cannot be copied as plain bytes here, such as strings, or a
  // number the enum does not list. run_named refuses such tensors on both sides.
  switch (type) {
    case ElementType::Float: case ElementType::Int32: case ElementType::UInt32: return 4;
    case ElementType::UInt8: case ElementType::Int8: case ElementType::Bool: return 1;
    case ElementType::UInt16: case ElementType::Int16: case ElementType::Float16: return 2;
    case ElementType::Int64: case ElementType::UInt64: case ElementType::Double: return 8;
    default: return 0;
  }
}

namespace {

const char* type_name(ElementType t) {
  switch (t) {
    case ElementType::Float: return "float";
    case ElementType::Int64: return "int64";
    case ElementType::Int32: return "int32";
    case ElementType::UInt8: return "uint8";
    case ElementType::Bool: return "bool";
    default: return "another type";
  }
}

// Returns a view into the tensor's own bytes, not a copy, so it must not outlive the OutputTensor.
// The length comes from the byte count: 24 bytes seen as float are 6 elements. `wanted` serves
// only the error text.
template <class T>
std::span<const T> typed(const OutputTensor& t, std::initializer_list<ElementType> ok, const char* wanted) {
  for (ElementType e : ok)
    if (t.type == e) return {reinterpret_cast<const T*>(t.data.data()), t.data.size() / sizeof(T)};
  throw AppError::other(fmt::format("output is {}, not {}", type_name(t.type), wanted));
}

// An empty shape is a scalar and counts 1. A zero or negative dimension makes the whole count 0:
// {1, 3, 4} gives 12, {-1, 3} gives 0.
std::size_t count_of(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d > 0 ? static_cast<std::size_t>(d) : 0;
  return n;
}

}  // namespace

std::size_t OutputTensor::element_count() const { return count_of(shape); }
std::span<const float> OutputTensor::floats() const { return typed<float>(*this, {ElementType::Float}, "float"); }
std::span<const std::int64_t> OutputTensor::int64s() const {
  return typed<std::int64_t>(*this, {ElementType::Int64}, "int64");
}
std::span<const std::int32_t> OutputTensor::int32s() const {
  return typed<std::int32_t>(*this, {ElementType::Int32}, "int32");
}
// Bool tensors are accepted as well because the runtime stores a bool in one byte.
std::span<const std::uint8_t> OutputTensor::bytes_u8() const {
  return typed<std::uint8_t>(*this, {ElementType::UInt8, ElementType::Bool}, "uint8 or bool");
}

// ---- runtime

Runtime::Runtime(const fs::path& library) {
  // RTLD_NOW resolves the symbols here, so an unusable library fails at this point and not in the
  // middle of a later call. RTLD_LOCAL keeps its symbols from satisfying lookups by other
  // libraries.
  lib_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    const char* e = ::dlerror();
    // Failure is recorded, not thrown: the object exists with a null api_, available() answers
    // false, and build_session reports this text.
    load_error_ = fmt::format("cannot load {}: {}", library.string(), e ? e : "unknown error");
    return;
  }
  // The one symbol looked up by name; the other functions are reached through the table. A library
  // too old for the requested version returns a null table, which ends in the same message as a
  // missing symbol.
  auto base_fn = reinterpret_cast<GetApiBaseFn>(::dlsym(lib_, "OrtGetApiBase"));
  const OrtApiBase* base = base_fn ? base_fn() : nullptr;
  const void* table = base && base->get_api ? base->get_api(kApiVersion) : nullptr;
  if (!table) {
    load_error_ = fmt::format("{} does not offer API version {}", library.string(), kApiVersion);
    return;
  }
  api_ = new Api(table);
}

Runtime::~Runtime() {
  // Sessions hold the environment; the process runtime is never destroyed,
  // and test runtimes only die after their sessions.
  if (api_ && env_) api_->release_env(env_);
  // Deleted after the environment, whose release function is reached through this table.
  delete api_;
  // The library stays mapped: the runtime's own threads may still be ending.
}

// A non-empty environment variable wins, then the folder of the running program: /opt/app/bin/tool
// gives /opt/app/bin/libonnxruntime.so.1. Only when the program's own path cannot be read is the
// bare name returned, which dlopen looks for in the system's library paths.
fs::path Runtime::default_library_path() {
  if (const char* env = std::getenv("GLIMMERDECK_ONNXRUNTIME"); env && *env) return fs::path(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("libonnxruntime.so.1");
  return exe.parent_path() / "libonnxruntime.so.1";
}

// The path is worked out on the first call only. A later change of the environment variable has no
// effect, and a failed load stays failed until the process ends.
Runtime& Runtime::process() {
  static Runtime* rt = new Runtime(default_library_path());
  return *rt;
}

// Goes one step beyond checking the table by creating an options object and releasing it again. No
// environment is created and the error text is dropped.
bool Runtime::available() {
  if (!api_) return false;
  OrtSessionOptions* opts = nullptr;
  std::string text;
  if (api_->failed(api_->create_session_options(&opts), text)) return false;
  api_->release_session_options(opts);
  return true;
}

// Here the runtime opens the file itself. The lambda uses api_ without a check because
// build_session calls it only after ruling out null.
std::unique_ptr<Session> Runtime::load_session(const fs::path& model) {
  return build_session(model.string(), [&](void* env, void* opts, void** session) {
    return api_->create_session(static_cast<OrtEnv*>(env), model.c_str(), static_cast<OrtSessionOptions*>(opts),
                                reinterpret_cast<OrtSession**>(session));
  });
}

// `shown` only names the model in error texts; the runtime receives the bytes and no path.
// SessionCache frees its buffer soon after this returns, so the session must not depend on `bytes`
// later.
std::unique_ptr<Session> Runtime::load_session_from_memory(std::string_view bytes, const std::string& shown) {
  return build_session(shown, [&](void* env, void* opts, void** session) {
    return api_->create_session_from_array(static_cast<OrtEnv*>(env), bytes.data(), bytes.size(),
                                           static_cast<OrtSessionOptions*>(opts),
                                           reinterpret_cast<OrtSession**>(session));
  });
}

// Common path of both loaders; `create` is the one step that differs and returns the runtime's
// status as a void pointer. The prefix of the error text tells which stage failed: "session
// builder", "opt level", "threads" or "load model".
std::unique_ptr<Session> Runtime::build_session(const std::string& shown,
                                               const std::function<void*(void*, void*, void**)>& create) {
  if (!api_) throw AppError::other(fmt::format("session builder: {}", load_error_));
  const Api& a = *api_;
  std::string text;
  OrtSessionOptions* opts = nullptr;
  if (a.failed(a.create_session_options(&opts), text)) throw AppError::other(fmt::format("session builder: {}", text));
  // Options are needed only until the session has been created. The guard releases them on return
  // and on the throws that follow.
  std::unique_ptr<OrtSessionOptions, ReleaseFn> opts_guard(opts, a.release_session_options);
  if (a.failed(a.set_opt_level(opts, kOptAll), text)) throw AppError::other(fmt::format("opt level: {}", text));
  if (a.failed(a.set_intra_op_threads(opts, kIntraOpThreads), text))
    throw AppError::other(fmt::format("threads: {}", text));

  OrtSession* session = nullptr;
  {
    // Sessions of this Runtime share one environment, created by the first load that gets this
    // far. The lock covers only that creation, not the slow model load below. If creation fails,
    // env_ stays null and the next load tries again; once set it is not replaced, so it can be
    // read after the lock is dropped.
    std::lock_guard lock(env_mutex_);
    if (!env_) {
      OrtEnv* env = nullptr;
      if (a.failed(a.create_env(kLogWarning, "glimmerdeck", &env), text))
        throw AppError::other(fmt::format("load model {}: {}", shown, text));
      env_ = env;
    }
  }
  if (a.failed(static_cast<OrtStatus*>(create(env_, opts, reinterpret_cast<void**>(&session))), text))
    throw AppError::other(fmt::format("load model {}: {}", shown, text));
  try {
    // The Session constructor takes over the raw session, even when it throws, so there is nothing
    // to release in the handler below. The handler only puts the model's name in front of the
    // message.
    return std::unique_ptr<Session>(new Session(*this, session));
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("load model {}: {}", shown, e.text()));
  }
}

// ---- sessions

Session::Session(Runtime& rt, void* session) : rt_(&rt), session_(session) {
  const Runtime::Api& a = *rt.api_;
  auto* s = static_cast<OrtSession*>(session);
  // On a failure below the destructor does not run: release here.
  try {
    // The default allocator belongs to the runtime and is not released here.
    OrtAllocator* alloc = nullptr;
    a.check(a.default_allocator(&alloc));
    // Inputs and outputs are read by functions of the same three types, so one lambda handles
    // either side.
    auto read_side = [&](SessionGetCountFn count_fn, SessionGetNameFn name_fn, SessionGetTypeInfoFn info_fn,
                         std::vector<std::string>& names, std::vector<TensorInfo>& infos) {
      std::size_t n = 0;
      a.check(count_fn(s, &n));
      for (std::size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        a.check(name_fn(s, i, alloc, &name));
        names.emplace_back(name);
        // The runtime allocated the name with `alloc`, so it goes back to the same allocator once
        // the string above holds a copy.
        a.check(a.allocator_free(alloc, name));
        OrtTypeInfo* ti = nullptr;
        a.check(info_fn(s, i, &ti));
        // `tinfo` points into `ti`, so the guard must keep `ti` alive until read_info has
        // finished.
        std::unique_ptr<OrtTypeInfo, ReleaseFn> ti_guard(ti, a.release_type_info);
        const OrtTensorTypeAndShapeInfo* tinfo = nullptr;
        // A non-tensor value (sequence, map) has no tensor view: listed as undefined.
        std::string ignored;
        // For a non-tensor the runtime may report success and still leave the pointer null, so
        // both results are tested. The empty entry keeps the infos in step with the names.
        if (a.failed(a.cast_to_tensor_info(ti, &tinfo), ignored) || !tinfo)
          infos.push_back({});
        else
          infos.push_back(a.read_info(tinfo));  // borrowed view: never released
      }
    };
    read_side(a.input_count, a.input_name, a.input_type_info, input_names_, input_infos_);
    read_side(a.output_count, a.output_name, a.output_type_info, output_names_, output_infos_);
  } catch (...) {
    a.release_session(s);
    throw;
  }
}

Session::~Session() { rt_->api_->release_session(session_); }

// Inputs may come in any order, as they are matched by name. Only pointers to the names are
// collected, and they stay valid because `inputs` outlives the call. Names are not checked here;
// an unknown one comes back as the runtime's error.
std::vector<OutputTensor> Session::run(const std::vector<std::pair<std::string, InputTensor>>& inputs) {
  std::vector<const char*> names;
  std::vector<InputTensor> values;
  for (const auto& [name, t] : inputs) {
    names.push_back(name.c_str());
    values.push_back(t);
  }
  return run_named(names, values);
}

std::vector<OutputTensor> Session::run_positional(const std::vector<InputTensor>& inputs) {
  // Inputs are paired with names by index, so a differing count is refused before the runtime is
  // called.
  if (inputs.size() != input_names_.size())
    throw AppError::other(fmt::format("model takes {} inputs, {} given", input_names_.size(), inputs.size()));
  std::vector<const char*> names;
  for (const auto& n : input_names_) names.push_back(n.c_str());
  return run_named(names, inputs);
}

// `names` and `inputs` must have the same length, since a single count is passed to the runtime
// for both. The result holds one tensor per model output, in the order of output_names_, and owns
// its data.
std::vector<OutputTensor> Session::run_named(const std::vector<const char*>& names,
                                             const std::vector<InputTensor>& inputs) {
  const Runtime::Api& a = *rt_->api_;
  OrtMemoryInfo* mem = nullptr;
  a.check(a.create_cpu_memory_info(1, 0, &mem));
  // Describes the CPU memory the input buffers are in; it is needed for as long as input tensors
  // are being created.
  std::unique_ptr<OrtMemoryInfo, ReleaseFn> mem_guard(mem, a.release_memory_info);

  auto release_all = [&](std::vector<OrtValue*>& vs) {
    for (OrtValue* v : vs) a.release_value(v);
    // Clearing the list keeps the handler at the end from releasing the same values a second time.
    vs.clear();
  };
  std::vector<OrtValue*> in_values;
  // Null entries ask the runtime to allocate the outputs itself, as their sizes may be known only
  // after the run.
  std::vector<OrtValue*> out_values(output_names_.size(), nullptr);
  try {
    for (const InputTensor& t : inputs) {
      // The runtime reads the caller's memory by shape, so shape and byte count have to agree
      // first. Float {1, 3, 640, 640} is 1,228,800 elements of 4 bytes, 4,915,200 in total.
      std::size_t need = count_of(t.shape) * element_size(t.type);
      if (element_size(t.type) == 0 || need != t.bytes)
        throw AppError::other(fmt::format("input of {} bytes does not match its shape ({} bytes)", t.bytes, need));
      OrtValue* v = nullptr;
      // The runtime only reads input buffers; its signature is not const.
      a.check(a.create_tensor_with_data(mem, const_cast<void*>(t.data), t.bytes, t.shape.data(), t.shape.size(),
                                        static_cast<int>(t.type), &v));
      // The value wraps the caller's buffer without copying it, so the buffer must stay alive and
      // unchanged until the run is over.
      in_values.push_back(v);
    }
    std::vector<const char*> out_names;
    for (const auto& n : output_names_) out_names.push_back(n.c_str());
    a.check(a.run(static_cast<OrtSession*>(session_), nullptr, names.data(), in_values.data(), in_values.size(),
                  out_names.data(), out_names.size(), out_values.data()));
    // Releases the wrappers only; the buffers remain the caller's.
    release_all(in_values);

    std::vector<OutputTensor> outs;
    for (OrtValue* v : out_values) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      a.check(a.value_type_and_shape(v, &info));
      // Unlike the view in the Session constructor, this info is a separate object that must be
      // released.
      std::unique_ptr<OrtTensorTypeAndShapeInfo, ReleaseFn> info_guard(info, a.release_tensor_info);
      OutputTensor o;
      TensorInfo ti = a.read_info(info);
      o.type = ti.type;
      o.shape = std::move(ti.shape);
      // After a run the dimensions are concrete: Int64 with shape {1, 5} takes 5 × 8 = 40 bytes.
      std::size_t bytes = count_of(o.shape) * element_size(o.type);
      if (element_size(o.type) == 0) throw AppError::other("output of an unsupported element type");
      o.data.resize(bytes);
      // An output with a zero dimension, such as {0, 4}, keeps its shape and has no data, so there
      // is nothing to fetch.
      if (bytes > 0) {
        void* p = nullptr;
        a.check(a.tensor_data(v, &p));
        // The copy is needed because the runtime's memory goes away with the value, which is
        // released after the loop.
        std::memcpy(o.data.data(), p, bytes);
      }
      outs.push_back(std::move(o));
    }
    release_all(out_values);
    return outs;
  } catch (...) {
    // Does nothing if the inputs were already released after the run. Outputs are released whether
    // the failure came before, during or after the copying.
    release_all(in_values);
    for (OrtValue* v : out_values) a.release_value(v);
    throw;
  }
}

}  // namespace glimmerdeck::ai::runtime
