/*
 * Turns the JSON payload of a command into typed C++ values, with error texts that name the wrong
 * type, value or field. The free read functions convert one value and throw ValueError;
 * RecordReader applies them to the fields of a record, and Args to the top-level keys of a
 * command, whose own errors are ArgErrors naming key and command. Both treat JSON null as absent.
 * Paths are normalised on reading, and those a record declares as files are collected in a
 * RecordPaths list, the form in which gate_record passes them to the PathGate.
 */
#include "commands/args.h"

#include "commands/dispatcher.h"
#include "core/error.h"
#include "util/path_arg.h"
#include "util/tracked_json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace glimmerdeck::commands {

namespace {
// The library keeps signed and unsigned integers as separate kinds, but both read as "an integer"
// in messages. The default covers its remaining kinds, such as binary.
const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

}  // namespace

const char* json_kind_text(const nlohmann::json& v) { return type_name(v); }

namespace {
// Never returns, which lets read_integer end with this call instead of a return value.
[[noreturn]] void wrong_type(const nlohmann::json& v, const char* expected) {
  throw ValueError(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

// Converts without wrapping: a value outside the range of T throws. The unsigned test has to come
// first because is_number_integer() is also true for unsigned values. The parser stores
// non-negative literals as unsigned, but a value built in code can be signed and positive, so the
// second branch checks the upper bound as well.
template <class T>
T read_integer(const nlohmann::json& v, const char* expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned 64-bit, where the maximum of any integer type used here fits. For i32,
    // 2147483647 passes and 2147483648 throws.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      throw ValueError(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The unsigned types need their own comparison: the maximum of uint64_t cast to int64_t would
    // become -1 and every non-negative value would be refused. Ruling out negatives first makes
    // the cast of i to unsigned exact.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) throw ValueError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw ValueError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw ValueError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    }
    return static_cast<T>(i);
  }
  // A floating point number is refused even when it is whole, so 3.0 does not read as 3.
  if (v.is_number_float())
    throw ValueError(fmt::format("invalid type: floating point `{}`, expected {}", v.get<double>(), expected));
  wrong_type(v, expected);
}
}  // namespace

std::int64_t read_i64(const nlohmann::json& v) { return read_integer<std::int64_t>(v, "i64"); }
std::int32_t read_i32(const nlohmann::json& v) { return read_integer<std::int32_t>(v, "i32"); }
std::uint32_t read_u32(const nlohmann::json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::uint64_t read_u64(const nlohmann::json& v) { return read_integer<std::uint64_t>(v, "u64"); }

// Integers are accepted too. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
double read_f64(const nlohmann::json& v) {
  if (!v.is_number()) wrong_type(v, "f64");
  return v.get<double>();
}

bool read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) wrong_type(v, "a boolean");
  return v.get<bool>();
}

std::string read_str(const nlohmann::json& v) {
  if (!v.is_string()) wrong_type(v, "a string");
  return v.get<std::string>();
}

// The first element that cannot be read ends the whole list, and its error does not give the
// position: [1, "x"] read as i64 reports "invalid type: a string, expected i64".
template <class T>
std::vector<T> read_list(const nlohmann::json& v, T (*read)(const nlohmann::json&)) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

std::vector<std::int64_t> read_i64_list(const nlohmann::json& v) { return read_list(v, read_i64); }
std::vector<std::string> read_str_list(const nlohmann::json& v) { return read_list(v, read_str); }

// ---- RecordReader ----

RecordReader::RecordReader(const nlohmann::json& value, std::vector<std::string_view> fields, RecordPaths* paths)
    : paths_(paths), fields_(std::move(fields)), values_(fields_.size(), nullptr) {
  // values_ runs parallel to fields_: slot i points to the value of field i, or is null when that
  // value is absent or JSON null. The pointers lead into `value`, which must outlive the reader.
  // values_ takes its size from the member fields_, so fields_ must be declared before it in the
  // class.
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // The look-up goes from the known fields to the object, so keys the record does not list are
      // ignored.
      auto it = value.find(std::string(fields_[i]));
      if (it != value.end() && !it->is_null()) values_[i] = &*it;
    }
  } else if (value.is_array()) {
    // In array form the position decides the field, so the order of `fields` is part of the
    // format. With fields a, b and c, [1, null] sets a and leaves b and c absent; four elements
    // throw.
    if (value.size() > fields_.size())
      throw ValueError(fmt::format("invalid length {}, expected at most {} elements", value.size(), fields_.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!value[i].is_null()) values_[i] = &value[i];
  } else {
    wrong_type(value, "a map");
  }
}

// A null result means a known field without a value. An unlisted name throws, which points to a
// mismatch between the calling code and its field list and not to bad input.
const nlohmann::json* RecordReader::field(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == name) return values_[i];
  throw ValueError(fmt::format("unknown field `{}`", name));
}

namespace {
// Adds the field name to a read error, giving for example "invalid type: a string, expected i32
// (field `width`)". Exceptions other than ValueError pass through unchanged.
template <class T, class F>
T required(const RecordReader& r, std::string_view name, F read) {
  const nlohmann::json* v = r.field(name);
  if (!v) throw ValueError(fmt::format("missing field `{}`", name));
  try {
    return read(*v);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} (field `{}`)", e.what(), name));
  }
}
// Only absence or null gives an empty result; a value of the wrong type still throws.
template <class T, class F>
std::optional<T> optional(const RecordReader& r, std::string_view name, F read) {
  const nlohmann::json* v = r.field(name);
  if (!v) return std::nullopt;
  try {
    return read(*v);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} (field `{}`)", e.what(), name));
  }
}
// Goes through read_f64, so integers are accepted and a type error on such a field says "expected
// f64".
float to_f32(const nlohmann::json& v) { return static_cast<float>(read_f64(v)); }
}  // namespace

std::int64_t RecordReader::i64(std::string_view n) const { return required<std::int64_t>(*this, n, read_i64); }
std::int32_t RecordReader::i32(std::string_view n) const { return required<std::int32_t>(*this, n, read_i32); }
std::uint32_t RecordReader::u32(std::string_view n) const { return required<std::uint32_t>(*this, n, read_u32); }
std::uint64_t RecordReader::u64(std::string_view n) const { return required<std::uint64_t>(*this, n, read_u64); }
double RecordReader::f64(std::string_view n) const { return required<double>(*this, n, read_f64); }
float RecordReader::f32(std::string_view n) const { return required<float>(*this, n, to_f32); }
bool RecordReader::boolean(std::string_view n) const { return required<bool>(*this, n, read_bool); }
std::string RecordReader::str(std::string_view n) const { return required<std::string>(*this, n, read_str); }
std::optional<std::int64_t> RecordReader::opt_i64(std::string_view n) const { return optional<std::int64_t>(*this, n, read_i64); }
std::optional<std::int32_t> RecordReader::opt_i32(std::string_view n) const { return optional<std::int32_t>(*this, n, read_i32); }
std::optional<std::uint32_t> RecordReader::opt_u32(std::string_view n) const { return optional<std::uint32_t>(*this, n, read_u32); }
std::optional<std::uint64_t> RecordReader::opt_u64(std::string_view n) const { return optional<std::uint64_t>(*this, n, read_u64); }
std::optional<double> RecordReader::opt_f64(std::string_view n) const { return optional<double>(*this, n, read_f64); }
std::optional<float> RecordReader::opt_f32(std::string_view n) const { return optional<float>(*this, n, to_f32); }
std::optional<bool> RecordReader::opt_bool(std::string_view n) const { return optional<bool>(*this, n, read_bool); }
std::optional<std::string> RecordReader::opt_str(std::string_view n) const { return optional<std::string>(*this, n, read_str); }
std::optional<std::vector<std::int64_t>> RecordReader::opt_i64_list(std::string_view n) const {
  return optional<std::vector<std::int64_t>>(*this, n, read_i64_list);
}
std::optional<std::vector<std::string>> RecordReader::opt_str_list(std::string_view n) const {
  return optional<std::vector<std::string>>(*this, n, read_str_list);
}

// A missing or non-string field throws ValueError from str(); text that normal_path refuses
// becomes an invalid AppError that names the field.
std::string RecordReader::path(std::string_view n) const {
  std::string text = str(n);
  try {
    return util::normal_path(text);
  } catch (const AppError& e) {
    throw AppError::invalid(fmt::format("field `{}`: {}", n, e.text()));
  }
}
std::optional<std::string> RecordReader::opt_path(std::string_view n) const {
  // Tested through field(), so absent and null both end here and path() cannot report the field as
  // missing.
  if (!field(n)) return std::nullopt;
  return path(n);
}

void RecordReader::declare(DeclaredPath::Role role, const std::string& path, std::string_view noun,
                           bool listed) const {
  // A logic_error, since the fault lies in code that built the reader without a collector and not
  // in the payload.
  if (!paths_) throw std::logic_error("a record reader declared a file without a path collector");
  paths_->push_back(DeclaredPath{role, path, std::string(noun), listed});
}

// Returns the normalised path and notes it as an output. The file itself is not touched here; that
// is left to whoever receives the collected list.
std::string RecordReader::output(std::string_view n) const {
  std::string p = path(n);
  declare(DeclaredPath::Role::Output, p, {}, false);
  return p;
}

std::string RecordReader::input(std::string_view n, std::string_view noun) const {
  std::string p = path(n);
  declare(DeclaredPath::Role::Input, p, noun, false);
  return p;
}

std::optional<std::string> RecordReader::opt_input(std::string_view n, std::string_view noun) const {
  if (!field(n)) return std::nullopt;
  return input(n, noun);
}

// Normalises and declares the elements one by one, so a refused path throws after the earlier ones
// are already in the collector.
std::vector<std::string> RecordReader::input_list(std::string_view n, std::string_view noun) const {
  const nlohmann::json* v = field(n);
  if (!v) throw ValueError(fmt::format("missing field `{}`", n));
  std::vector<std::string> out;
  for (const auto& p : read_str_list(*v)) {
    out.push_back(util::normal_path(p));
    // Declares the normalised text, the same string the caller gets back. The last argument marks
    // it as part of a list, where input() passes false.
    declare(DeclaredPath::Role::Input, out.back(), noun, true);
  }
  return out;
}

// ---- Args ----

Args::Args(std::string_view command, const nlohmann::json& payload) : command_(command), payload_(payload) {}
// `duplicate_keys` holds JSON pointers to repeated keys; a null or empty list turns check_unique
// off.
Args::Args(std::string_view command, const nlohmann::json& payload, const std::vector<std::string>* duplicate_keys)
    : command_(command), payload_(payload), duplicate_keys_(duplicate_keys) {}

// Throws when the key itself, or anything nested below it, was repeated. For the key "rule", the
// pointers "/rule" and "/rule/name" match, but "/ruleJson" does not, because the text after the
// prefix must be empty or begin with '/'.
void Args::check_unique(std::string_view key) const {
  if (!duplicate_keys_ || duplicate_keys_->empty()) return;
  std::string base = "/" + util::pointer_segment(key);
  for (const auto& p : *duplicate_keys_) {
    if (p.compare(0, base.size(), base) != 0) continue;
    if (p.size() != base.size() && p[base.size()] != '/') continue;
    // Name the repeated field by its own key (the pointer's last segment).
    std::string plain = util::pointer_last_key(p);
    // Throws, so the first match ends the loop. The error is filed under the top-level key even
    // when the repeat lies deeper: "/rule/name" is reported for `rule` as duplicate field `name`.
    invalid(key, fmt::format("duplicate field `{}`", plain));
  }
}

// The repeat check comes first, so a key given twice is refused even if the value that was kept is
// null.
const nlohmann::json* Args::get(std::string_view key) const {
  check_unique(key);
  return find(key);
}

// Unlike find(), returns a pointer for an explicit null, so a caller can tell it from a key that
// was not sent. Neither of the two checks for repeats.
const nlohmann::json* Args::present(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  return it == payload_.end() ? nullptr : &*it;
}

// Gives null alike for an absent key, a null value and a payload that is not an object.
const nlohmann::json* Args::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  if (it == payload_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Args::missing(std::string_view key) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                             command_, command_, key));
}

void Args::invalid(std::string_view key, std::string_view detail) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

std::int64_t Args::i64(std::string_view k) const { return required(k, read_i64); }
std::int32_t Args::i32(std::string_view k) const { return required(k, read_i32); }
std::uint32_t Args::u32(std::string_view k) const { return required(k, read_u32); }
std::uint64_t Args::u64(std::string_view k) const { return required(k, read_u64); }
double Args::f64(std::string_view k) const { return required(k, read_f64); }
bool Args::boolean(std::string_view k) const { return required(k, read_bool); }
std::string Args::str(std::string_view k) const { return required(k, read_str); }
std::vector<std::int64_t> Args::i64_list(std::string_view k) const { return required(k, read_i64_list); }
std::vector<std::string> Args::str_list(std::string_view k) const { return required(k, read_str_list); }

std::optional<std::int64_t> Args::opt_i64(std::string_view k) const { return optional(k, read_i64); }
std::optional<std::int32_t> Args::opt_i32(std::string_view k) const { return optional(k, read_i32); }
std::optional<std::uint32_t> Args::opt_u32(std::string_view k) const { return optional(k, read_u32); }
std::optional<std::uint64_t> Args::opt_u64(std::string_view k) const { return optional(k, read_u64); }
std::optional<double> Args::opt_f64(std::string_view k) const { return optional(k, read_f64); }
std::optional<bool> Args::opt_bool(std::string_view k) const { return optional(k, read_bool); }
std::optional<std::string> Args::opt_str(std::string_view k) const { return optional(k, read_str); }
std::optional<std::vector<std::int64_t>> Args::opt_i64_list(std::string_view k) const {
  return optional(k, read_i64_list);
}
std::optional<std::vector<std::string>> Args::opt_str_list(std::string_view k) const {
  return optional(k, read_str_list);
}

namespace {
// A refused path is reported as an invalid AppError, whereas a missing or mistyped value is an
// ArgError.
std::string checked_path(std::string_view command, std::string_view key, const std::string& text) {
  try {
    return util::normal_path(text);
  } catch (const AppError& e) {
    throw AppError::invalid(fmt::format("`{}` of command `{}`: {}", key, command, e.text()));
  }
}
}  // namespace

std::string Args::path(std::string_view key) const { return checked_path(command_, key, str(key)); }

std::optional<std::string> Args::opt_path(std::string_view key) const {
  auto text = opt_str(key);
  if (!text) return std::nullopt;
  return checked_path(command_, key, *text);
}

std::string Args::root_path(std::string_view key) const {
  std::string out = path(key);
  // Tests the normalised text, so it also catches input that only becomes empty through
  // normalising.
  if (out.empty()) throw AppError::invalid(fmt::format("`{}` of command `{}`: empty path", key, command_));
  return out;
}

// Only an absent or null key gives an empty result; a path that is present but empty throws as in
// root_path().
std::optional<std::string> Args::opt_root_path(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return root_path(key);
}

// The checked readers below all pass through here, so they work only on an Args that has been
// given a gate. Without one this is a programming error, hence logic_error.
PathGate& Args::gate() const {
  if (!gate_) throw std::logic_error(fmt::format("command `{}` read a checked path outside the dispatcher", command_));
  return *gate_;
}

// Unlike path(), these three do not read the payload; they ask the gate for what it holds under
// the key.
const std::string& Args::output(std::string_view key) const { return gate().output(key); }
const OpenedInput& Args::input(std::string_view key) const { return gate().input(key); }
std::vector<std::string> Args::input_list(std::string_view key) const { return gate().input_list(key); }

// Adds the paths before applying the gate, so that this apply covers them. Call it once the record
// has been read completely, and before its files are used.
void Args::gate_record(RecordPaths paths) const {
  PathGate& g = gate();
  g.add(std::move(paths));
  g.apply();
}

// Checks only the outer shape. An object passes whatever its keys, but an array must have exactly
// `count` elements, which is stricter than RecordReader, where a short array leaves the last
// fields absent. With a count of 3, both [1, 2] and [1, 2, 3, 4] throw, each with its own text.
void check_record_shape(const nlohmann::json& v, std::string_view record, std::size_t count) {
  if (v.is_object()) return;
  if (v.is_array()) {
    if (v.size() < count)
      throw ValueError(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, count));
    if (v.size() > count)
      throw ValueError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return;
  }
  throw ValueError(fmt::format("invalid type: {}, expected struct {}", json_kind_text(v), record));
}

}  // namespace glimmerdeck::commands
