#pragma once
// The small pieces of sync the front end reads and the worker builds on: the
// selective photo set, the daily housekeeping, the status summary and the
// sync queue listing. The caller holds the main connection's lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace glimmerdeck::sync {

// The statement selecting the photo ids of `sync.selective_mode` ("tagged",
// "favorites", "last_year", else every photo not in the trash). It binds no
// parameter, so it can serve as a subquery over any size of library.
std::string selective_ids_sql(db::Connection& conn);
// The ids of that statement, in database order. Throws Db.
std::vector<std::int64_t> selective_photo_ids(db::Connection& conn);

struct HousekeepingCounts {
  std::int64_t terminal = 0;
  std::int64_t purged_queue = 0;
  std::int64_t purged_pairings = 0;
};
// Marks exhausted pending queue entries failed, then deletes terminal queue
// entries and consumed pairings older than 30 days. Throws Db at the first
// failing statement (earlier changes stay).
HousekeepingCounts sync_housekeeping(db::Connection& conn);

// The SyncStatus object; unreadable values take their defaults.
nlohmann::ordered_json sync_status(db::Connection& conn);
// Queue rows newest first; a negative limit lists every row. Throws Db.
nlohmann::ordered_json sync_queue_list(db::Connection& conn, std::int64_t limit);
// Deletes the "done" rows; returns how many. Throws Db.
std::int64_t sync_queue_clear_done(db::Connection& conn);

}  // namespace glimmerdeck::sync
