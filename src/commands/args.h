#pragma once
// Strict reading of command arguments. Every failure throws ArgError whose
// text is the exact answer ("invalid args `{key}` for command `{cmd}`: {detail}").
// Features never parse argument JSON themselves: wrappers read through here,
// and record readers (PhotoFilter, ExportSpec, …) are written on RecordReader.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerdeck::commands {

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
  // `fields` are the record's field names in declaration order.
  RecordReader(const nlohmann::json& value, std::vector<std::string_view> fields);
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

 private:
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

  // Required: missing or null → ArgError "... missing required key {key}".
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

  // Records: `read` builds the record from a RecordReader-capable value.
  template <class F>
  auto record(std::string_view key, F&& read) const -> decltype(read(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* v = get(key);
    if (!v) missing(key);
    try {
      return read(*v);
    } catch (const ValueError& e) {
      invalid(key, e.what());
    }
  }
  template <class F>
  auto opt_record(std::string_view key, F&& read) const
      -> std::optional<decltype(read(std::declval<const nlohmann::json&>()))> {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    try {
      return read(*v);
    } catch (const ValueError& e) {
      invalid(key, e.what());
    }
  }
  // The raw value (nullptr when absent or null), for pass-through arguments.
  const nlohmann::json* find(std::string_view key) const;
  // Throws the invalid-args error when the payload repeated a key at or
  // under `key` (the key itself, or a field of a record argument).
  void check_unique(std::string_view key) const;

  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, std::string_view detail) const;

 private:
  // find() after check_unique(): what every typed reader uses.
  const nlohmann::json* get(std::string_view key) const;

  std::string command_;
  const nlohmann::json& payload_;
  const std::vector<std::string>* duplicate_keys_ = nullptr;
};

}  // namespace glimmerdeck::commands
