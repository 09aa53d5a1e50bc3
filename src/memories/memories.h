#pragma once
// Memories: titled selections of photos computed afresh from the library on
// every call (nothing is stored), and the pinned copies the user keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"
#include "queries/photo.h"
#include "util/json.h"

namespace glimmerdeck::memories {

// A calendar day.
struct Day {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Day&) const = default;
};

// Today in the computer's local time zone.
Day local_today();

struct Memory {
  std::string id;
  std::string kind;
  std::string title;
  std::string subtitle;
  std::string date;
  std::vector<std::int64_t> photo_ids;
  std::int64_t cover_photo_id = 0;
};

// The shared range query: ids captured between the two bounds (inclusive),
// not deleted, not hidden, oldest first, at most `limit`.
std::vector<std::int64_t> photo_ids_between(db::Connection& conn, std::string_view start, std::string_view end,
                                            std::int64_t limit);

// The day list of trip detection: each calendar day with five or more
// visible photos and its count, oldest first.
extern const char* const kTripDayListSql;

// Every memory of the ten kinds, looking back from `today`. Throws Db when a
// statement cannot be prepared, bound or started; nothing partial is returned.
std::vector<Memory> get_memories(db::Connection& conn, const Day& today);

// Photos captured on today's month and day in any year, newest first (≤ 500).
std::vector<queries::Photo> on_this_day(db::ReadPool& pool, const Day& today);

Json memory_json(const Memory& m);
Json memories_json(const std::vector<Memory>& list);

struct PinnedMemory {
  std::int64_t id = 0;
  std::string uuid;
  std::string title;
  std::optional<std::string> subtitle;
  std::string kind;
  std::vector<std::int64_t> photo_ids;
  std::optional<std::int64_t> cover_id;
  std::string pinned_at;
};

// Stores a copy under a fresh UUID; returns the new row id.
std::int64_t pin_memory(db::Connection& conn, const Memory& m);
// Newest first; unreadable rows are left out, unparsable photo ids list as [].
std::vector<PinnedMemory> list_pinned_memories(db::Connection& conn);
void unpin_memory(db::Connection& conn, std::int64_t id);

Json pinned_memories_json(const std::vector<PinnedMemory>& list);

}  // namespace glimmerdeck::memories
