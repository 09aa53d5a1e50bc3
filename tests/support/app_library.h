#pragma once
// An AppState over a fresh, fully migrated database in `dir`, with its
// thumbnail folder and one library rooted there. Suites add photo rows in
// the shape they need.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app_state/app_state.h"

namespace glimmerdeck::testkit {

struct AppLibrary {
  explicit AppLibrary(const std::filesystem::path& dir);
  std::shared_ptr<AppState> state;
  std::int64_t library_id = 0;
};

}  // namespace glimmerdeck::testkit
