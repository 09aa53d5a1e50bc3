#pragma once
// Row walks for listings, which answer what they could read: a failing step
// ends the walk quietly (or, where the caller says so, fails it), and a row
// whose columns cannot be read is left out.
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::db {

// What a failing step does to a walk.
enum class StepFailure {
  EndsWalk,  // the rows read so far are the answer
  Throws,    // the step's AppError propagates
};

// Calls on_row() for each row until the rows end or a step fails.
template <class F>
void each_row(Statement& st, F&& on_row, StepFailure on_failure = StepFailure::EndsWalk) {
  while (true) {
    try {
      if (!st.step()) return;
    } catch (const AppError&) {
      if (on_failure == StepFailure::Throws) throw;
      return;
    }
    on_row();
  }
}

// Like each_row, and a row for which on_row() throws AppError is left out.
template <class F>
void each_readable_row(Statement& st, F&& on_row, StepFailure on_failure = StepFailure::EndsWalk) {
  each_row(
      st,
      [&] {
        try {
          on_row();
        } catch (const AppError&) {
        }
      },
      on_failure);
}

// Prepares `sql` under the shared connection's lock, collects read(st) of
// every readable row (each_readable_row) and releases the lock before the
// caller goes on to slow work with the rows. Throws what prepare throws.
template <class F>
auto collect_readable_rows(SharedConnection& db, std::string_view sql, F&& read)
    -> std::vector<std::decay_t<decltype(read(std::declval<Statement&>()))>> {
  std::vector<std::decay_t<decltype(read(std::declval<Statement&>()))>> out;
  auto conn = db.lock();
  Statement st = conn->prepare(sql);
  each_readable_row(st, [&] { out.push_back(read(st)); });
  return out;
}

// Like each_readable_row, except that a failure of the first step (the query
// cannot start) is thrown: for lists that fail as a whole when their
// statement fails but end quietly on a later stepping error.
template <class F>
void each_readable_row_after_start(Statement& st, F&& on_row) {
  if (!st.step()) return;
  while (true) {
    try {
      on_row();
    } catch (const AppError&) {
    }
    try {
      if (!st.step()) return;
    } catch (const AppError&) {
      return;
    }
  }
}

}  // namespace glimmerdeck::db
