/*
 * Checks which photos selective sync picks under several mode settings, and how the sync queue is
 * listed, counted, purged and cleared. Each test opens its own library in a temporary home and
 * holds the connection lock to its end. Rows go in through plain SQL, and the literal ids in the
 * tests rely on the tables being empty at the start.
 */
#include "sync/engine.h"

#include <gtest/gtest.h>

#include "app_state/settings.h"
#include "support/temp_home.h"
#include "sync_fixture.h"

namespace glimmerdeck::sync {
namespace {

// Member order matters: the home must exist before open_db uses it, and destruction runs in
// reverse, so the handle goes before the folder is removed.
struct Lib {
  testkit::TempHome home;
  db::DbHandle db = open_db(home);
};

std::int64_t add(db::Connection& c, const char* name, std::optional<std::string> captured, bool fav = false,
                 bool trashed = false) {
  c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, captured_at, favorite, deleted_at) "
            "VALUES (?1, 1, ?2, ?2, 1, ?3, ?4, ?5)",
            std::string("u-") + name, std::string(name), captured, fav ? 1 : 0,
            trashed ? std::optional<std::string>("2024-01-01") : std::nullopt);
  return c.last_insert_rowid();
}

TEST(SyncEngine, SelectiveModes) {
  Lib l;
  auto c = l.db->lock();
  std::int64_t now_unix = std::time(nullptr);
  auto t = [](std::int64_t s) {
    std::time_t tt = s;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf);
  };
  auto recent = add(*c, "recent", t(now_unix - 86400), true);
  auto old = add(*c, "old", t(now_unix - 3 * 365 * 86400));
  auto undated = add(*c, "undated", std::nullopt);
  auto trashed = add(*c, "trashed", t(now_unix), true, true);
  (void)trashed;
  c->execute("INSERT INTO tags (name) VALUES ('a'), ('b')");
  // The old photo gets both tags, so a join that kept duplicates would list it twice. The trashed
  // one is tagged, recent and a favourite, so only its deletion can keep it out.
  c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 1), (?1, 2), (?2, 1)", old, trashed);
  auto sorted = [&] {
    auto v = selective_photo_ids(*c);
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::int64_t> live = {recent, old, undated};
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::int64_t> want;
  };
  // An unset, empty or unknown mode selects every live photo. Matching is case-sensitive:
  // "Favorites" counts as unknown, "favorites" filters.
  for (const auto& k : std::vector<Case>{{std::nullopt, live},
                                         {"", live},
                                         {"ALL", live},
                                         {"Favorites", live},
                                         {"favorites", {recent}},
                                         {"tagged", {old}},
                                         {"last_year", {recent}}}) {
    if (k.mode)
      app_state::put_setting(*c, "sync.selective_mode", *k.mode);
    else
      c->execute("DELETE FROM settings WHERE key = 'sync.selective_mode'");
    EXPECT_EQ(sorted(), k.want) << k.mode.value_or("<none>");
  }
}

TEST(SyncEngine, StatusQueueAndHousekeeping) {
  Lib l;
  auto c = l.db->lock();
  EXPECT_EQ(sync_status(*c).dump(),
            "{\"enabled\":false,\"device_name\":\"\",\"device_id\":\"\",\"paired_count\":0,\"queue_pending\":0,"
            "\"last_sync_at\":null,\"role\":\"peer\"}");
  // Ids run from 1 to 5. Row 2 is pending but has used all 12 attempts, row 3 is done and 40 days
  // old, and rows 4 and 5 are finished but recent.
  c->execute(
      "INSERT INTO sync_queue (target_device, op_kind, payload_json, status, attempts, max_attempts, created_at) VALUES "
      "('d', 'k', '{}', 'pending', 1, 12, datetime('now')),"
      "('d', 'k', '{}', 'pending', 12, 12, datetime('now')),"
      "('d', 'k', '{}', 'done', 0, 12, datetime('now','-40 days')),"
      "('d', 'k', '{}', 'failed', 0, 12, datetime('now','-1 days')),"
      "('d', 'k', '{}', 'done', 0, 12, datetime('now'))");
  c->execute(
      "INSERT INTO sync_pairings (code, expires_at, consumed, created_at) VALUES "
      "('1', 'x', 1, datetime('now','-40 days')), ('2', 'x', 0, datetime('now','-40 days')), "
      "('3', 'x', 1, datetime('now'))");
  EXPECT_EQ(sync_queue_list(*c, 100).size(), 5u);
  // A limit of 0 lists nothing, -1 lists everything, and 1 gives the newest row.
  EXPECT_EQ(sync_queue_list(*c, 0).size(), 0u);
  EXPECT_EQ(sync_queue_list(*c, -1).size(), 5u);
  EXPECT_EQ(sync_queue_list(*c, 1)[0]["id"], 5);
  auto h = sync_housekeeping(*c);
  EXPECT_EQ(h.terminal, 1);
  EXPECT_EQ(h.purged_queue, 1);
  EXPECT_EQ(h.purged_pairings, 1);
  // Two of the three pairings are 40 days old, yet one goes: age alone does not decide.
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM sync_pairings"), 2);
  EXPECT_EQ(sync_status(*c)["queue_pending"], 1);
  // Row 3 was purged above, so row 5 is the one done row left, and a second call finds none.
  EXPECT_EQ(sync_queue_clear_done(*c), 1);
  EXPECT_EQ(sync_queue_clear_done(*c), 0);
}

}  // namespace
}  // namespace glimmerdeck::sync
