/*
 * Reads and tidies the sync tables through a connection the caller supplies. The selective photo
 * set starts as a mode setting, becomes an SQL text and then a list of ids. The status summary
 * swallows database errors and reports defaults, while the queue listing, the clearing and the
 * housekeeping let statement errors reach the caller. No state is kept between calls.
 */
#include "sync/engine.h"

#include "app_state/settings.h"

namespace glimmerdeck::sync {

namespace {

// An absent row, a NULL value and a database error all come back as nullopt, so callers cannot
// tell them apart and simply apply a default.
std::optional<std::string> setting_or_none(db::Connection& conn, const char* key) {
  try {
    auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = ?1");
    st->bind(1, key);
    if (!st->step()) return std::nullopt;
    if (st->is_null(0)) return std::nullopt;
    return st->get_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string selective_ids_sql(db::Connection& conn) {
  // "all" matches none of the branches below, so an unset mode and an unknown one both fall
  // through to the last statement.
  std::string mode = setting_or_none(conn, "sync.selective_mode").value_or("all");
  // DISTINCT matters because the join gives one row per tag: a photo with three tags would
  // otherwise be listed three times.
  if (mode == "tagged")
    return "SELECT DISTINCT p.id FROM photos p JOIN photo_tags pt ON pt.photo_id = p.id WHERE p.deleted_at IS NULL";
  if (mode == "favorites") return "SELECT id FROM photos WHERE deleted_at IS NULL AND favorite = 1";
  if (mode == "last_year")
    return "SELECT id FROM photos WHERE deleted_at IS NULL AND captured_at >= datetime('now','-1 year')";
  return "SELECT id FROM photos WHERE deleted_at IS NULL";
}

std::vector<std::int64_t> selective_photo_ids(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  auto st = conn.prepare(selective_ids_sql(conn));
  while (st.step()) {
    if (st.column_type(0) == 1 /* SQLITE_INTEGER */) ids.push_back(st.get_i64(0));
  }
  return ids;
}

HousekeepingCounts sync_housekeeping(db::Connection& conn) {
  HousekeepingCounts c;
  // This has to run before the purge: a pending entry with 5 of 5 attempts, created 40 days ago,
  // turns failed here and is deleted by the next statement, counting in both totals.
  c.terminal = conn.execute(
      "UPDATE sync_queue SET status = 'failed' WHERE status = 'pending' AND attempts >= max_attempts");
  c.purged_queue = conn.execute(
      "DELETE FROM sync_queue WHERE status IN ('done', 'failed', 'cancelled') "
      "AND created_at < datetime('now','-30 days')");
  c.purged_pairings =
      conn.execute("DELETE FROM sync_pairings WHERE consumed = 1 AND created_at < datetime('now','-30 days')");
  return c;
}

nlohmann::ordered_json sync_status(db::Connection& conn) {
  auto count = [&](const char* sql) -> std::int64_t {
    try {
      return conn.query_i64(sql);
    } catch (const AppError&) {
      return 0;
    }
  };
  bool enabled = setting_or_none(conn, "sync.enabled") == std::optional<std::string>("1");
  std::int64_t paired = count("SELECT COUNT(*) FROM sync_devices WHERE is_trusted = 1");
  std::int64_t pending = count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'");
  std::optional<std::string> last;
  try {
    auto st = conn.prepare_cached("SELECT MAX(last_synced_at) FROM sync_state");
    // MAX over an empty table still yields one row, holding NULL, so the type check is what leaves
    // the time unset.
    if (st->step() && st->column_type(0) == 3 /* SQLITE_TEXT */) last = st->get_text(0);
  } catch (const AppError&) {
  }
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["device_name"] = setting_or_none(conn, "sync.device_name").value_or("");
  j["device_id"] = setting_or_none(conn, "sync.device_id").value_or("");
  j["paired_count"] = paired;
  j["queue_pending"] = pending;
  j["last_sync_at"] = last ? nlohmann::ordered_json(*last) : nullptr;
  j["role"] = setting_or_none(conn, "sync.role").value_or("peer");
  return j;
}

nlohmann::ordered_json sync_queue_list(db::Connection& conn, std::int64_t limit) {
  auto out = nlohmann::ordered_json::array();
  auto st = conn.prepare(
      "SELECT id, target_device, op_kind, status, attempts, created_at FROM sync_queue ORDER BY id DESC LIMIT ?1");
  st.bind(1, limit);
  while (st.step()) {
    // The row is appended last, so one with an unreadable column is dropped whole and the listing
    // goes on, possibly shorter than the limit.
    try {
      nlohmann::ordered_json j;
      j["id"] = st.get_i64(0);
      j["target_device"] = st.get_text(1);
      j["op_kind"] = st.get_text(2);
      j["status"] = st.get_text(3);
      j["attempts"] = st.get_i64(4);
      j["created_at"] = st.get_text(5);
      out.push_back(std::move(j));
    } catch (const AppError&) {
    }
  }
  return out;
}

std::int64_t sync_queue_clear_done(db::Connection& conn) {
  return conn.execute("DELETE FROM sync_queue WHERE status = 'done'");
}

}  // namespace glimmerdeck::sync
