#pragma once
// The row side of a record table (util/record_fields.h): fills a record from
// the current row of a statement by calling each field's reader in table
// order, and the readers records share. A reader takes the Cell it reads and
// returns the member's value, or throws AppError Db (which fails the row).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "db/connection.h"
#include "util/record_fields.h"

namespace glimmerdeck::db {

// One value of the current row: its column index in the result (-1 when the
// query does not select the column) and the column's name, for messages.
struct Cell {
  const Statement& st;
  int col;
  std::string_view column;
};

// A record from the current row of `st`. `column_of(i)` gives the result
// column of the table's i-th field. Fields are read in table order, so the
// first unreadable required field is the one reported.
template <class Record, class Table, class ColumnOf>
Record read_record(const Statement& st, const Table& table, ColumnOf&& column_of) {
  Record r;
  util::for_each_field_indexed(table, [&](const auto& f, std::size_t i) {
    r.*f.member = f.read(Cell{st, column_of(i), f.column});
  });
  return r;
}

// A record whose fields are the statement's columns in table order.
template <class Record, class Table>
Record read_record(const Statement& st, const Table& table) {
  return read_record<Record>(st, table, [](std::size_t i) { return static_cast<int>(i); });
}

// Required values: any other storage type throws the statement's
// "unreadable column" error.
inline std::int64_t required_i64(const Cell& c) { return c.st.get_i64(c.col); }
inline std::string required_text(const Cell& c) { return c.st.get_text(c.col); }
// An integer column read as a switch: non-zero is on.
inline bool required_flag(const Cell& c) { return c.st.get_i64(c.col) != 0; }

// Optional values: NULL is none, any other storage type throws.
inline std::optional<std::int64_t> optional_i64(const Cell& c) { return c.st.opt_i64(c.col); }
inline std::optional<std::string> optional_text(const Cell& c) { return c.st.opt_text(c.col); }

// The storage type of the cell; NULL for a column the query does not select.
inline int cell_type(const Cell& c) { return c.col < 0 ? SQLITE_NULL : c.st.column_type(c.col); }

// Loose values: NULL, a column the query does not select and values of
// another storage type are none (an integer counts as a real).
inline std::optional<std::int64_t> loose_i64(const Cell& c) {
  if (cell_type(c) != SQLITE_INTEGER) return std::nullopt;
  return c.st.get_i64(c.col);
}
inline std::optional<std::string> loose_text(const Cell& c) {
  if (cell_type(c) != SQLITE_TEXT) return std::nullopt;
  return c.st.get_text(c.col);
}
inline std::optional<double> loose_f64(const Cell& c) {
  const int t = cell_type(c);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::nullopt;
  return c.st.get_f64(c.col);
}
// A loose integer within 32 bits; none when out of range.
inline std::optional<std::int32_t> loose_i32(const Cell& c) {
  const auto v = loose_i64(c);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
// A loose integer, 0 when none.
inline std::int64_t i64_or_zero(const Cell& c) { return loose_i64(c).value_or(0); }
// A loose 32-bit integer, 0 when none or out of range.
inline std::int32_t i32_or_zero(const Cell& c) { return loose_i32(c).value_or(0); }

}  // namespace glimmerdeck::db
