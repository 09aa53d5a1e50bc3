#include "import/watch_folders.h"

#include <sqlite3.h>

#include "db/rows.h"
#include "import/import_folder.h"
#include "import/watcher.h"
#include "queries/libraries.h"

namespace glimmerdeck::import {

std::vector<WatchFolder> list_watch_folders(db::Connection& conn) {
  auto st = conn.prepare_cached("SELECT id, library_id, path, enabled, last_scan FROM watch_folders ORDER BY id");
  std::vector<WatchFolder> out;
  // A row of the wrong shape is left out; a failing step is a database
  // failure and fails the call.
  db::each_readable_row(*st, [&] {
    WatchFolder w;
    w.id = st->get_i64(0);
    w.library_id = st->get_i64(1);
    w.path = st->get_text(2);
    w.enabled = st->get_i64(3) != 0;
    w.last_scan = st->opt_text(4);
    out.push_back(std::move(w));
  }, db::StepFailure::Throws);
  return out;
}

std::int64_t add_watch_folder(db::Connection& conn, std::int64_t library_id, std::string_view path) {
  int inserted = conn.execute("INSERT OR IGNORE INTO watch_folders (library_id, path) VALUES (?1, ?2)", library_id,
                              path);
  // After an ignored insert last_insert_rowid still names an older insert,
  // so the existing row is looked up instead.
  if (inserted > 0) return conn.last_insert_rowid();
  return conn.query_i64("SELECT id FROM watch_folders WHERE library_id = ?1 AND path = ?2", library_id, path);
}

void remove_watch_folder(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM watch_folders WHERE id = ?1", id);
}

std::int64_t add_and_watch_folder(db::SharedConnection& db, std::int64_t library_id, const std::string& path) {
  std::int64_t id = 0;
  {
    auto conn = db.lock();
    queries::require_library(*conn, library_id);
    require_folder(*conn, path);
    id = add_watch_folder(*conn, library_id, path);
  }
  reload_watch_folders();
  return id;
}

void remove_and_release_watch_folder(db::SharedConnection& db, std::int64_t id) {
  remove_watch_folder(*db.lock(), id);
  reload_watch_folders();
}

Json watch_folder_json(const WatchFolder& w) {
  Json j = Json::object();
  j["id"] = w.id;
  j["library_id"] = w.library_id;
  j["path"] = w.path;
  j["enabled"] = w.enabled;
  j["last_scan"] = opt_json(w.last_scan);
  return j;
}

}  // namespace glimmerdeck::import
