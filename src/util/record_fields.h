#pragma once
// A record described once: an ordered table of its fields (the reply key,
// the data member, and how a row fills the member), which the JSON tree
// builder and the JSON text writer here, and the row reader in
// db/record_reader.h, all walk. Keys and their order therefore cannot differ
// between the three forms: the table's order is the reply's order.
//
// A table is a std::tuple of Field values, usually a constexpr variable:
//   constexpr std::tuple kAlbumFields{
//       Field<&Album::id, db::required_i64>{"id"},
//       Field<&Album::rule_json, db::loose_text>{"rule_json"}, ...};
// The tuple is expanded at compile time, so each form is straight-line code
// with no lookups per field.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/json.h"
#include "util/json_writer.h"

namespace glimmerdeck::util {

// One field. `Member` points at the record's data member; `Read` is the
// function the row reader calls to fill it (opaque here; nullptr for
// records that are never read from rows). `column` names the result column
// when it is not the key.
template <auto Member, auto Read>
struct Field {
  static constexpr auto member = Member;
  static constexpr auto read = Read;

  std::string_view key;
  std::string_view column = key;
};

// Calls fn(field) for every field of `table`, in order.
template <class Table, class Fn>
constexpr void for_each_field(const Table& table, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, table);
}

// Calls fn(field, index) for every field of `table`, in order.
template <class Table, class Fn>
constexpr void for_each_field_indexed(const Table& table, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(table), I), ...);
  }(std::make_index_sequence<std::tuple_size_v<Table>>{});
}

// The key of the table's last field.
template <class Table>
constexpr std::string_view last_key(const Table& table) {
  return std::get<std::tuple_size_v<Table> - 1>(table).key;
}

namespace record_detail {
template <class T>
Json tree_value(const T& v) {
  return Json(v);
}
template <class T>
Json tree_value(const std::optional<T>& v) {
  return opt_json(v);
}
}  // namespace record_detail

// The record as an ordered JSON object: every field under its key, in table
// order; an empty optional is null.
template <class Record, class Table>
Json record_json(const Record& record, const Table& table) {
  Json j = Json::object();
  for_each_field(table, [&](const auto& f) { j[std::string(f.key)] = record_detail::tree_value(record.*f.member); });
  return j;
}

// The same object written as text: the bytes dump_json gives for record_json.
template <class Record, class Table>
void write_record(JsonWriter& w, const Record& record, const Table& table) {
  w.begin_object();
  for_each_field(table, [&](const auto& f) { w.field(f.key, record.*f.member); });
  w.end_object();
}

}  // namespace glimmerdeck::util
