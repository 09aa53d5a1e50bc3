#pragma once
// A handler's view of its arguments, tied to its catalogue row. A wrapper
// registers `r.add<"name">(handler)` and its handler reads through
// `const auto& args` with keys written as `"limit"_key`; each read is checked
// against the row of catalogue_rows.h while the wrapper is compiled, so a key
// the row lacks, a type other than the row's, or a required read of an
// optional key stops the build instead of failing the first real call. The
// reads themselves are Args's (same strictness, same error texts).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/catalogue_rows.h"

namespace glimmerdeck::commands {

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) {  // NOLINT: built from literals
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An argument key known at compile time: "limit"_key.
template <FixedString K>
struct Key {};

inline namespace key_literals {
template <FixedString K>
constexpr Key<K> operator""_key() {
  return {};
}
}  // namespace key_literals

namespace detail {

// How an accessor reads a key, to be matched with the row's type.
enum class Read { I64, I32, U32, U64, F64, Bool, Str, I64List, StrList, Path, Root, Output, Input, InputList, Record, Raw };

// Whether a row type (catalogue_rows.h notation) is read by `r`.
constexpr bool reads(std::string_view type, Read r) {
  switch (r) {
    case Read::I64: return type == "i64";
    case Read::I32: return type == "i32";
    case Read::U32: return type == "u32";
    case Read::U64: return type == "u64";
    case Read::F64: return type == "f64";
    case Read::Bool: return type == "bool";
    case Read::Str: return type == "str";
    case Read::I64List: return type == "i64[]";
    case Read::StrList: return type == "str[]";
    case Read::Path: return type == "path";
    case Read::Root: return type == "root";
    case Read::Output: return type == "out";
    case Read::Input: return rows::is_input(type) && !rows::is_list(type);
    case Read::InputList: return rows::is_input(type) && rows::is_list(type);
    case Read::Record: return type.size() > 2 && type.front() == '{' && type.back() == '}';
    case Read::Raw: return true;
  }
  return false;
}

// Which reads need the key to be required, optional, or take either.
enum class Presence { Required, Optional, Either };

}  // namespace detail

// The arguments of the command `Name`, readable only as its row declares.
template <FixedString Name>
class CommandArgs {
  static constexpr std::size_t kRow = rows::row_index(Name.view());
  static_assert(kRow != rows::kNone, "no catalogue row has this command name");

  template <FixedString K>
  static constexpr rows::ArgText kArg = rows::find_arg(kRow, K.view());

  template <FixedString K, detail::Read R, detail::Presence P>
  static constexpr std::string_view checked() {
    static_assert(kArg<K>.found, "argument key not in this command's catalogue row");
    static_assert(!kArg<K>.found || detail::reads(kArg<K>.type, R),
                  "argument read as another type than its catalogue row gives");
    static_assert(!kArg<K>.found || P != detail::Presence::Required || !kArg<K>.optional,
                  "optional argument read as a required one (use the opt_ reader)");
    static_assert(!kArg<K>.found || P != detail::Presence::Optional || kArg<K>.optional,
                  "required argument read as an optional one (use the plain reader)");
    return K.view();
  }

  using R = detail::Read;
  using P = detail::Presence;

 public:
  explicit CommandArgs(const Args& args) : args_(args) {}
  std::string_view command() const { return args_.command(); }

  template <FixedString K> std::int64_t i64(Key<K>) const { return args_.i64(checked<K, R::I64, P::Required>()); }
  template <FixedString K> std::int32_t i32(Key<K>) const { return args_.i32(checked<K, R::I32, P::Required>()); }
  template <FixedString K> std::uint32_t u32(Key<K>) const { return args_.u32(checked<K, R::U32, P::Required>()); }
  template <FixedString K> std::uint64_t u64(Key<K>) const { return args_.u64(checked<K, R::U64, P::Required>()); }
  template <FixedString K> double f64(Key<K>) const { return args_.f64(checked<K, R::F64, P::Required>()); }
  template <FixedString K> bool boolean(Key<K>) const { return args_.boolean(checked<K, R::Bool, P::Required>()); }
  template <FixedString K> std::string str(Key<K>) const { return args_.str(checked<K, R::Str, P::Required>()); }
  template <FixedString K>
  std::vector<std::int64_t> i64_list(Key<K>) const {
    return args_.i64_list(checked<K, R::I64List, P::Required>());
  }
  template <FixedString K>
  std::vector<std::string> str_list(Key<K>) const {
    return args_.str_list(checked<K, R::StrList, P::Required>());
  }

  template <FixedString K>
  std::optional<std::int64_t> opt_i64(Key<K>) const {
    return args_.opt_i64(checked<K, R::I64, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::int32_t> opt_i32(Key<K>) const {
    return args_.opt_i32(checked<K, R::I32, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::uint32_t> opt_u32(Key<K>) const {
    return args_.opt_u32(checked<K, R::U32, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::uint64_t> opt_u64(Key<K>) const {
    return args_.opt_u64(checked<K, R::U64, P::Optional>());
  }
  template <FixedString K>
  std::optional<double> opt_f64(Key<K>) const {
    return args_.opt_f64(checked<K, R::F64, P::Optional>());
  }
  template <FixedString K>
  std::optional<bool> opt_bool(Key<K>) const {
    return args_.opt_bool(checked<K, R::Bool, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::string> opt_str(Key<K>) const {
    return args_.opt_str(checked<K, R::Str, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::vector<std::int64_t>> opt_i64_list(Key<K>) const {
    return args_.opt_i64_list(checked<K, R::I64List, P::Optional>());
  }
  template <FixedString K>
  std::optional<std::vector<std::string>> opt_str_list(Key<K>) const {
    return args_.opt_str_list(checked<K, R::StrList, P::Optional>());
  }

  // `path` and `root` kinds (Args::path, Args::root_path).
  template <FixedString K> std::string path(Key<K>) const { return args_.path(checked<K, R::Path, P::Required>()); }
  template <FixedString K>
  std::optional<std::string> opt_path(Key<K>) const {
    return args_.opt_path(checked<K, R::Path, P::Optional>());
  }
  template <FixedString K>
  std::string root_path(Key<K>) const {
    return args_.root_path(checked<K, R::Root, P::Required>());
  }
  template <FixedString K>
  std::optional<std::string> opt_root_path(Key<K>) const {
    return args_.opt_root_path(checked<K, R::Root, P::Optional>());
  }

  // Files the dispatcher checked: `out`, `in.NOUN` and `in.NOUN[]`.
  template <FixedString K>
  const std::string& output(Key<K>) const {
    return args_.output(checked<K, R::Output, P::Required>());
  }
  template <FixedString K>
  const OpenedInput& input(Key<K>) const {
    return args_.input(checked<K, R::Input, P::Required>());
  }
  template <FixedString K>
  std::vector<std::string> input_list(Key<K>) const {
    return args_.input_list(checked<K, R::InputList, P::Required>());
  }

  // A record whose reader declares files (catalogue_rows.h kRecordsWithFiles)
  // is read with read(value, RecordPaths&); every other with read(value).
  template <FixedString K, class F>
  decltype(auto) record(Key<K>, F&& read) const {
    static_assert(rows::record_has_files(kArg<K>.type) ==
                      std::is_invocable_v<F&, const nlohmann::json&, RecordPaths&>,
                  "a record that names files is read with a reader that declares them, and only such a record");
    return args_.record(checked<K, R::Record, P::Required>(), std::forward<F>(read));
  }
  template <FixedString K, class F>
  decltype(auto) opt_record(Key<K>, F&& read) const {
    static_assert(!rows::record_has_files(kArg<K>.type), "an optional record cannot name files");
    return args_.opt_record(checked<K, R::Record, P::Optional>(), std::forward<F>(read));
  }

  // Raw values, for pass-through arguments.
  template <FixedString K>
  const nlohmann::json* find(Key<K>) const {
    return args_.find(checked<K, R::Raw, P::Either>());
  }
  template <FixedString K>
  const nlohmann::json* present(Key<K>) const {
    return args_.present(checked<K, R::Raw, P::Either>());
  }
  template <FixedString K>
  [[noreturn]] void invalid(Key<K>, std::string_view detail) const {
    args_.invalid(checked<K, R::Raw, P::Either>(), detail);
  }

 private:
  const Args& args_;
};

}  // namespace glimmerdeck::commands
