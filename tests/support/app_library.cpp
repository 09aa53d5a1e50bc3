/*
 * Prepares one test's state in order: folders, database, then a library row whose id photo rows
 * can refer to.
 */
#include "support/app_library.h"

#include "db/connection.h"
#include "util/text.h"

namespace glimmerdeck::testkit {

AppLibrary::AppLibrary(const std::filesystem::path& dir) {
  state = std::make_shared<AppState>();
  state->thumbs_root = dir / "thumbnails";
  std::filesystem::create_directories(state->thumbs_root);
  state->db = db::open_database(dir / "library.db");
  auto conn = state->db->lock();
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES (?1, 'Test', ?2)", util::uuid_v4(),
                dir.string());
  // SQLite keeps this id per connection, so it is read through the conn that did the insert.
  library_id = conn->last_insert_rowid();
}

}  // namespace glimmerdeck::testkit
