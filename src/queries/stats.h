#pragma once
// The counts shown beside the navigation entries, over all libraries.
#include <cstdint>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::queries {

struct LibraryStats {
  std::int64_t total = 0;
  std::int64_t photos = 0;
  std::int64_t videos = 0;
  std::int64_t favorites = 0;
  std::int64_t hidden = 0;
  std::int64_t trash = 0;
  std::int64_t bytes = 0;
};

// Never fails for database reasons: a count that cannot be had is 0.
LibraryStats get_stats(db::Connection& conn);
Json stats_json(const LibraryStats& s);

}  // namespace glimmerdeck::queries
