#pragma once
// Photo libraries: the rows of `libraries`.
#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::queries {

struct Library {
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string root_path;
  bool is_default = false;
  std::string created_at;
};

Json library_json(const Library& l);
Json libraries_json(const std::vector<Library>& libs);

// Every library by id; a row that cannot be read is left out.
std::vector<Library> list_libraries(db::Connection& conn);
// Inserts a library as given (nothing is created on disk) and answers its
// id. A root that cannot be a library's (file_safety::refuse_library_root: the
// database, the program's data folder) is refused with AppError Invalid.
std::int64_t create_library(db::Connection& conn, const std::string& name, const std::string& root_path);
// Throws NotFound "library N not found" when no library has this id (Db when
// the query fails), so a command can refuse before doing any work.
void require_library(db::Connection& conn, std::int64_t library_id);

}  // namespace glimmerdeck::queries
