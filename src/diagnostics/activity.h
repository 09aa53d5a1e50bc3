#pragma once
// The recent-activity feed: a table bounded to its newest 200 entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::diagnostics {

inline constexpr int kActivityKeep = 200;

struct ActivityEntry {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::optional<std::string> payload;
  std::string created_at;
};

// Adds an entry and trims the table to its newest 200 rows; returns the new
// entry's id. The caller holds the main connection's lock.
std::int64_t record_activity(db::Connection& conn, std::string_view kind, std::string_view title,
                             const std::optional<std::string>& payload);

// The newest entries, newest first. A negative limit lists every row.
// Rows that cannot be read are left out.
std::vector<ActivityEntry> list_activity(db::Connection& conn, std::int64_t limit);

// {"id","kind","title","payload","created_at"} in that order.
Json activity_entry_json(const ActivityEntry& e);

}  // namespace glimmerdeck::diagnostics
