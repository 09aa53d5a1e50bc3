#pragma once
// Strict reading of command arguments. Every failure throws ArgError whose
// text is the exact answer ("invalid args `{key}` for command `{cmd}`: {detail}").
// Features never parse argument JSON themselves: wrappers read through here
// (by way of their typed view, command_args.h), and record readers
// (PhotoFilter, ExportSpec, …) are written on RecordReader. Files a command
// writes or reads are declared (in the catalogue row, or by the record
// reader) and checked by the dispatcher's path gate, never by a wrapper.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_safety/input_file.h"

namespace glimmerdeck::commands {

class PathGate;

// A file a record's reader declared: one the command writes (the destination
// guard applies) or reads (the input opener applies, as "the {noun}").
struct DeclaredPath {
  enum class Role { Output, Input };
  Role role;
  std::string path;   // absolute and lexically normal
  std::string noun;   // Input: "photo" → "the photo"
  bool listed = false;  // one of a list of inputs: checked, then closed
};
using RecordPaths = std::vector<DeclaredPath>;

// An input the dispatcher opened and checked. `file` is empty when the file
// could not be opened at all (missing, no permission): the feature's own open
// then reports that in its words.
struct OpenedInput {
  std::string path;
  std::optional<file_safety::InputFile> file;
};

// A parameter failure; what() is the full answer text.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the fields of a record argument, given as an object or as a
// positional array of its fields in declaration order. Optional means absent
// or null; a repeated key is an error; unknown keys are ignored.
class RecordReader {
 public:
  // `fields` are the record's field names in declaration order. `paths`
  // collects the files the reader declares (input(), output(), …); a reader
  // of a record without such fields passes none.
  RecordReader(const nlohmann::json& value, std::vector<std::string_view> fields, RecordPaths* paths = nullptr);
  // Returns nullptr for an absent or null field.
  const nlohmann::json* field(std::string_view name) const;

  std::int64_t i64(std::string_view name) const;
  std::int32_t i32(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  double f64(std::string_view name) const;
  float f32(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::string str(std::string_view name) const;

  std::optional<std::int64_t> opt_i64(std::string_view name) const;
  std::optional<std::int32_t> opt_i32(std::string_view name) const;
  std::optional<std::uint32_t> opt_u32(std::string_view name) const;
  std::optional<std::uint64_t> opt_u64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  std::optional<float> opt_f32(std::string_view name) const;
  std::optional<bool> opt_bool(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  std::optional<std::vector<std::int64_t>> opt_i64_list(std::string_view name) const;
  std::optional<std::vector<std::string>> opt_str_list(std::string_view name) const;
  // Path fields, read as Args::path reads path arguments (the AppError
  // Invalid text names the field).
  std::string path(std::string_view name) const;
  std::optional<std::string> opt_path(std::string_view name) const;

  // Files the record names, read as path() and declared to the dispatcher's
  // path gate: an output is checked by the destination guard, an input is
  // opened and checked as "the {noun}". Need a `paths` collector.
  std::string output(std::string_view name) const;
  std::string input(std::string_view name, std::string_view noun) const;
  std::optional<std::string> opt_input(std::string_view name, std::string_view noun) const;
  // A required list of inputs: each text made absolute and normal as
  // util::normal_path does (its refusal does not name the field).
  std::vector<std::string> input_list(std::string_view name, std::string_view noun) const;

 private:
  void declare(DeclaredPath::Role role, const std::string& path, std::string_view noun, bool listed) const;

  RecordPaths* paths_ = nullptr;
  std::vector<std::string_view> fields_;
  std::vector<const nlohmann::json*> values_;  // aligned with fields_
};

// Thrown by RecordReader and the scalar readers; the Args wrapper turns it
// into an ArgError naming the key and the command.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "a string", "an integer", "a map", … for detail texts.
const char* json_kind_text(const nlohmann::json& v);

// Scalar readers usable on any JSON value (throw ValueError with a detail).
std::int64_t read_i64(const nlohmann::json& v);
std::int32_t read_i32(const nlohmann::json& v);
std::uint32_t read_u32(const nlohmann::json& v);
std::uint64_t read_u64(const nlohmann::json& v);
double read_f64(const nlohmann::json& v);
bool read_bool(const nlohmann::json& v);
std::string read_str(const nlohmann::json& v);
std::vector<std::int64_t> read_i64_list(const nlohmann::json& v);
std::vector<std::string> read_str_list(const nlohmann::json& v);

// For records that are either an object or an array of exactly `count`
// elements (RecordReader alone accepts shorter arrays): throws ValueError for
// another shape or length, naming the record.
void check_record_shape(const nlohmann::json& v, std::string_view record, std::size_t count);

// The arguments of one call.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& payload);
  // `duplicate_keys`: pointers of repeated keys inside the payload (see
  // payload.h); a typed read of a key with a repetition at or under it fails
  // with "duplicate field". The vector must outlive the Args.
  Args(std::string_view command, const nlohmann::json& payload, const std::vector<std::string>* duplicate_keys);
  std::string_view command() const { return command_; }

  // Required: absent → ArgError "... missing required key {key}"; null is
  // present and fails with the reader's type detail ("invalid type: null, …").
  std::int64_t i64(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  double f64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::string str(std::string_view key) const;
  std::vector<std::int64_t> i64_list(std::string_view key) const;
  std::vector<std::string> str_list(std::string_view key) const;

  // Optional: absent or null → nullopt.
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::optional<std::int32_t> opt_i32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<double> opt_f64(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<std::vector<std::int64_t>> opt_i64_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_str_list(std::string_view key) const;

  // Path arguments. Every argument naming a file or folder is read here, never
  // with str(): the string goes through util::normal_path, so the feature gets
  // it absolute (against the current directory) and lexically normal, with
  // symlinks kept as written. A NUL byte throws AppError Invalid
  // ("Invalid input: `{key}` of command `{cmd}`: path contains a NUL
  // character") before anything is touched. Empty text stays empty (a folder
  // that does not exist). Missing/null and wrong types fail as str() does.
  std::string path(std::string_view key) const;
  std::optional<std::string> opt_path(std::string_view key) const;
  // A root that later paths are matched under (library root, volume root,
  // mount root): as path(), and empty text is AppError Invalid too, since an
  // empty root would contain every file.
  std::string root_path(std::string_view key) const;
  // The same for an optional root: absent or null → nullopt.
  std::optional<std::string> opt_root_path(std::string_view key) const;

  // Path arguments the dispatcher's gate checked before the handler read
  // them (an `out`, an `in.NOUN` or an `in.NOUN[]` of the row). Throw
  // std::logic_error when called outside the dispatcher or before the gate
  // applied (a wrapper that reads its output before its record).
  const std::string& output(std::string_view key) const;
  const OpenedInput& input(std::string_view key) const;
  std::vector<std::string> input_list(std::string_view key) const;
  // Set by the dispatcher for the length of one call.
  void set_gate(PathGate* gate) { gate_ = gate; }

  // Records: `read` builds the record from a RecordReader-capable value.
  template <class F>
  auto record(std::string_view key, F&& read) const -> decltype(read(std::declval<const nlohmann::json&>())) {
    return required(key, read);
  }
  // A record that names files: `read(value, paths)` declares them, and the
  // dispatcher's gate checks them (with the row's own path arguments) as soon
  // as the record is read, before the handler goes on.
  template <class F>
    requires std::is_invocable_v<F&, const nlohmann::json&, RecordPaths&>
  auto record(std::string_view key, F&& read) const {
    RecordPaths paths;
    auto with_paths = [&](const nlohmann::json& v) { return read(v, paths); };
    auto value = required(key, with_paths);
    gate_record(std::move(paths));
    return value;
  }
  template <class F>
  auto opt_record(std::string_view key, F&& read) const
      -> std::optional<decltype(read(std::declval<const nlohmann::json&>()))> {
    return optional(key, read);
  }
  // The raw value (nullptr when absent or null), for pass-through arguments.
  const nlohmann::json* find(std::string_view key) const;
  // The raw value, null included; nullptr only when the key is absent.
  const nlohmann::json* present(std::string_view key) const;
  // Throws the invalid-args error when the payload repeated a key at or
  // under `key` (the key itself, or a field of a record argument).
  void check_unique(std::string_view key) const;

  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, std::string_view detail) const;

 private:
  // find() after check_unique(): what every typed reader uses.
  const nlohmann::json* get(std::string_view key) const;
  // Hands a record's declared files to the gate, which then applies.
  void gate_record(RecordPaths paths) const;
  PathGate& gate() const;

  // The two shapes every accessor takes: `read` converts the value and throws
  // ValueError, which becomes the invalid-args answer for `key`.
  template <class F>
  auto required(std::string_view key, F& read) const -> decltype(read(std::declval<const nlohmann::json&>())) {
    // Only an absent key is missing: null reaches the reader, which names its type.
    check_unique(key);
    const nlohmann::json* v = present(key);
    if (!v) missing(key);
    try {
      return read(*v);
    } catch (const ValueError& e) {
      invalid(key, e.what());
    }
  }
  template <class F>
  auto optional(std::string_view key, F& read) const
      -> std::optional<decltype(read(std::declval<const nlohmann::json&>()))> {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    try {
      return read(*v);
    } catch (const ValueError& e) {
      invalid(key, e.what());
    }
  }

  std::string command_;
  const nlohmann::json& payload_;
  const std::vector<std::string>* duplicate_keys_ = nullptr;
  PathGate* gate_ = nullptr;
};

}  // namespace glimmerdeck::commands
