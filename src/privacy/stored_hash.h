#pragma once
// Reading one stored hash for verification (shared by the PIN and album
// password stores of this folder).
#include <optional>
#include <string>

#include "db/connection.h"

namespace glimmerdeck::privacy::detail {

// The outcome of a single-row read of a stored hash.
struct StoredHash {
  bool found = false;               // a row came back
  std::optional<std::string> text;  // its value; nullopt for NULL
};

// Runs a one-value query with its bound arguments. Throws Db when the
// statement cannot be prepared or stepped, or the value is neither TEXT nor NULL.
template <class... Ts>
StoredHash read_stored_hash(db::Connection& conn, std::string_view sql, const Ts&... vs) {
  auto st = conn.prepare_cached(sql);
  st->bind_all(vs...);
  StoredHash out;
  if (!st->step()) return out;
  out.found = true;
  out.text = st->opt_text(0);
  return out;
}

}  // namespace glimmerdeck::privacy::detail
