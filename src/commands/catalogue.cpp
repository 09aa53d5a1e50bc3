// The catalogue built from its rows (catalogue_rows.h), sorted by name.
#include "commands/catalogue.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/catalogue_rows.h"

namespace glimmerdeck::commands {

namespace {

// Returns the wire type of a notation type and fills the record and path fields of `a` on the way.
// For "in.photo[]" it sets path to Input and input_noun to "photo", and returns TextList.
ArgType parse_type(std::string_view t, ArgEntry& a) {
  static const std::map<std::string_view, ArgType> kTypes = {
      {"i64", ArgType::I64},  {"i32", ArgType::I32},   {"u32", ArgType::U32},
      {"u64", ArgType::U64},  {"f64", ArgType::F64},   {"str", ArgType::Text},
      {"bool", ArgType::Bool}, {"i64[]", ArgType::I64List}, {"str[]", ArgType::TextList}};
  // The size test keeps "{}" out, so a record without a name ends as an unknown type below.
  if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
    a.record = std::string(t.substr(1, t.size() - 2));
    a.record_has_files = rows::record_has_files(t);
    return ArgType::Record;
  }
  // Path kinds travel as texts (an input list as an array of them).
  static const std::map<std::string_view, PathKind> kPaths = {
      {"path", PathKind::Path}, {"root", PathKind::Root}, {"out", PathKind::Output}};
  if (auto p = kPaths.find(t); p != kPaths.end()) {
    a.path = p->second;
    return ArgType::Text;
  }
  // is_input must be tested first: input_noun takes substr(3), which throws std::out_of_range for
  // a type shorter than three characters. An empty noun, as in "in." or "in.[]", falls through to
  // the unknown type error.
  if (rows::is_input(t) && !rows::input_noun(t).empty()) {
    a.path = PathKind::Input;
    a.input_noun = std::string(rows::input_noun(t));
    return rows::is_list(t) ? ArgType::TextList : ArgType::Text;
  }
  auto it = kTypes.find(t);
  if (it == kTypes.end()) throw std::logic_error(fmt::format("catalogue: unknown type {}", t));
  return it->second;
}

// Turns "limit:i64?=50" into key "limit", type I64, optional, default "50". The default stays text
// and is not checked against the type.
ArgEntry parse_arg(std::string_view text) {
  const rows::ArgText t = rows::parse_arg(text);
  if (t.type.empty()) throw std::logic_error(fmt::format("catalogue: bad argument {}", text));
  ArgEntry a;
  a.key = std::string(t.key);
  a.optional = t.optional;
  a.default_text = std::string(t.default_text);
  a.type = parse_type(t.type, a);
  return a;
}

std::vector<CommandEntry> build() {
  std::vector<CommandEntry> out;
  out.reserve(std::size(rows::kRows));
  for (const rows::Row& r : rows::kRows) {
    CommandEntry c;
    c.name = std::string(r.name);
    c.shape = r.shape == 'A' ? Shape::Async : r.shape == 'I' ? Shape::Inline : Shape::Sync;
    std::string_view item, rest = r.injected;
    while (rows::next_item(rest, item, ',')) c.injected.emplace_back(item);
    // next_item has used up `rest` on the injected names, so it is set anew for the arguments,
    // which are separated by blanks instead of commas.
    rest = r.args;
    while (rows::next_item(rest, item)) c.args.push_back(parse_arg(item));
    out.push_back(std::move(c));
  }
  // find_command's binary search needs this order, and it puts equal names side by side, so
  // comparing neighbours finds every duplicate.
  std::sort(out.begin(), out.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].name == out[i].name) throw std::logic_error("catalogue: duplicate " + out[i].name);
  return out;
}

}  // namespace

std::span<const CommandEntry> catalogue() {
  // Built on the first call, where a bad row throws std::logic_error. The vector never changes
  // afterwards, so spans and entry pointers stay valid.
  static const std::vector<CommandEntry> kCatalogue = build();
  return kCatalogue;
}

const CommandEntry* find_command(std::string_view name) {
  auto all = catalogue();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const CommandEntry& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not less than the one sought: "list_burst" lands on
  // "list_burst_photos", so equality must still be checked.
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view shape_name(Shape s) {
  switch (s) {
    case Shape::Sync: return "sync";
    case Shape::Async: return "async";
    case Shape::Inline: return "inline";
  }
  return "sync";
}

std::string arg_type_text(const ArgEntry& a) {
  switch (a.type) {
    case ArgType::I64: return "integer";
    case ArgType::I32: return "32-bit integer";
    case ArgType::U32: return "unsigned 32-bit integer";
    case ArgType::U64: return "unsigned integer";
    case ArgType::F64: return "number";
    // Path arguments read as "text" too, because parse_type gives them Text or TextList.
    case ArgType::Text: return "text";
    case ArgType::Bool: return "boolean";
    case ArgType::I64List: return "array of integers";
    case ArgType::TextList: return "array of texts";
    case ArgType::Record: return a.record + " object";
  }
  return "";
}

// For find_duplicates the fields are "find_duplicates", "inline", "state" and "similarity unsigned
// 32-bit integer (optional, default 8)".
std::string catalogue_line(const CommandEntry& c) {
  std::string injected;
  for (const auto& i : c.injected) injected += (injected.empty() ? "" : ", ") + i;
  std::string args;
  for (const auto& a : c.args) {
    if (!args.empty()) args += "; ";
    args += fmt::format("{} {}", a.key, arg_type_text(a));
    if (a.optional && a.default_text.empty()) args += " (optional)";
    if (a.optional && !a.default_text.empty()) args += fmt::format(" (optional, default {})", a.default_text);
  }
  return fmt::format("{}\t{}\t{}\t{}", c.name, shape_name(c.shape), injected.empty() ? "-" : injected,
                     args.empty() ? "none" : args);
}

}  // namespace glimmerdeck::commands
