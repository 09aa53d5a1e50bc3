#pragma once
// Row walks for listings, which answer what they could read: a failing step
// ends the walk quietly, and a row whose columns cannot be read is left out.
#include "db/connection.h"

namespace glimmerdeck::db {

// Calls on_row() for each row until the rows end or a step fails.
template <class F>
void each_row(Statement& st, F&& on_row) {
  while (true) {
    try {
      if (!st.step()) return;
    } catch (const AppError&) {
      return;
    }
    on_row();
  }
}

// Like each_row, and a row for which on_row() throws AppError is left out.
template <class F>
void each_readable_row(Statement& st, F&& on_row) {
  each_row(st, [&] {
    try {
      on_row();
    } catch (const AppError&) {
    }
  });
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
