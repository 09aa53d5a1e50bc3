#pragma once
// One statement run for each id of a list inside one write transaction: the
// first failure rolls the whole list back (the Transaction's destructor) and
// propagates, so nothing of a refused list stays written.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::db {

// `bind(statement, index, id)` binds the statement for the id at that index.
template <class Bind>
void exec_each_in_transaction(Connection& conn, std::string_view sql, const std::vector<std::int64_t>& ids,
                              Bind&& bind) {
  Transaction tx(conn);
  if (!ids.empty()) {
    auto st = conn.prepare_cached(sql);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      st->reset();
      bind(*st, i, ids[i]);
      st->exec();
    }
  }
  tx.commit();
}

}  // namespace glimmerdeck::db
