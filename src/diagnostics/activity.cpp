#include "diagnostics/activity.h"

#include <sqlite3.h>

#include "db/rows.h"

namespace glimmerdeck::diagnostics {

std::int64_t record_activity(db::Connection& conn, std::string_view kind, std::string_view title,
                             const std::optional<std::string>& payload) {
  std::int64_t id;
  {
    auto st = conn.prepare_cached("INSERT INTO recent_activity (kind, title, payload) VALUES (?1, ?2, ?3)");
    st->bind_all(kind, title, payload);
    st->exec();
    id = conn.last_insert_rowid();
  }
  // The new row counts among the 200 kept. Not one transaction with the
  // insert: a failed trim leaves the entry and is caught up by the next one.
  conn.execute("DELETE FROM recent_activity WHERE id NOT IN (SELECT id FROM recent_activity ORDER BY id DESC LIMIT 200)");
  return id;
}

std::vector<ActivityEntry> list_activity(db::Connection& conn, std::int64_t limit) {
  auto st = conn.prepare_cached(
      "SELECT id, kind, title, payload, created_at FROM recent_activity ORDER BY id DESC LIMIT ?1");
  st->bind(1, limit);
  std::vector<ActivityEntry> out;
  // Only preparing and binding fail the call: a failing step ends the feed
  // and a row of the wrong shape is left out of it.
  db::each_readable_row(*st, [&] {
    ActivityEntry e;
    e.id = st->get_i64(0);
    e.kind = st->get_text(1);
    e.title = st->get_text(2);
    if (st->column_type(3) == SQLITE_TEXT) e.payload = st->get_text(3);
    e.created_at = st->get_text(4);
    out.push_back(std::move(e));
  });
  return out;
}

Json activity_entry_json(const ActivityEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["title"] = e.title;
  j["payload"] = opt_json(e.payload);
  j["created_at"] = e.created_at;
  return j;
}

}  // namespace glimmerdeck::diagnostics
