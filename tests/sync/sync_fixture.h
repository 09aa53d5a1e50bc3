#pragma once
// A library database in a temporary home, as start-up leaves it: migrated,
// with the default library that received photos go to.
#include <filesystem>

#include "db/connection.h"
#include "support/temp_home.h"

namespace glimmerdeck::sync {

inline db::DbHandle open_db(const testkit::TempHome& home) {
  std::filesystem::create_directories(home.data_dir());
  auto db = db::open_database(home.data_dir() / "glimmerdeck.db");
  db->lock()->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('lib', 'Default', '/', 1)");
  return db;
}

}  // namespace glimmerdeck::sync
