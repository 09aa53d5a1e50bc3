/*
 * Keeps the cloud sources and the per-provider app credentials in the database and hands them out
 * as JSON records. Each database function takes the connection lock itself, so none of them may be
 * called with that lock already held. A source's filters live in its row as JSON text, written by
 * set_source_filters and read back when its albums are listed. A running sync is reached in two
 * ways: through the stored paused column, and through the shared cancel flags, which have their
 * own mutex.
 */
#include "cloud/sources.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cloud/oauth.h"
#include "core/error.h"
#include "db/rows.h"
#include "cloud/token_store.h"
#include "util/text.h"
#include "util/tracked_json.h"

namespace glimmerdeck::cloud {

// Both keys are written even when their lists are empty, as [], so parse_sync_filters reads back
// the same two lists.
std::string write_sync_filters(const SyncFilters& f) {
  Json j = Json::object();
  j["include_albums"] = f.include_albums;
  j["include_folders"] = f.include_folders;
  return dump_json(j);
}

std::optional<SyncFilters> parse_sync_filters(std::string_view text) {
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(text, 16);
  } catch (const util::JsonSyntaxError&) {
    return std::nullopt;
  }
  const auto& obj = parsed.value;
  if (!obj.is_object()) return std::nullopt;
  for (const auto& ptr : parsed.duplicate_keys) {
    // Only top-level repeats matter: "/include_albums" has one slash and is checked, while
    // "/x/include_albums" has two and is skipped. A repeated filter key is refused because it
    // leaves open which list was meant.
    if (std::count(ptr.begin(), ptr.end(), '/') != 1) continue;
    std::string key = util::pointer_last_key(ptr);
    if (key == "include_albums" || key == "include_folders") return std::nullopt;
  }
  SyncFilters f;
  // True means acceptable, not present: a missing or null key leaves the list empty. One element
  // that is not text fails the whole record, and the partly filled list is dropped with it.
  auto read_list = [&](const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  if (!read_list("include_albums", f.include_albums) || !read_list("include_folders", f.include_folders))
    return std::nullopt;
  return f;
}

std::int64_t create_source(AppState& state, std::int64_t library_id, std::string_view provider,
                           std::string_view display_name) {
  if (std::find(kProviderIds.begin(), kProviderIds.end(), provider) == kProviderIds.end())
    throw AppError::other("unknown provider: " + std::string(provider));
  auto conn = state.db->lock();
  const std::string uuid = util::uuid_v4();
  conn->execute(
      "INSERT INTO sources (uuid, library_id, provider, display_name)\n         VALUES (?1, ?2, ?3, ?4)", uuid,
      library_id, provider, display_name);
  // The row id belongs to the connection's latest insert, so it must be read before the lock taken
  // above is released.
  return conn->last_insert_rowid();
}

Json list_sources(AppState& state, std::int64_t library_id) {
  auto conn = state.db->lock();
  // The lambda below reads columns by position, so a change to this list must be matched there.
  // "done" counts assets linked to a photo, not files fetched: with 10 assets, 4 linked, 3 waiting
  // and 3 fetched but not yet imported, the record shows 10, 4 and 3.
  auto st = conn->prepare_cached(
      "SELECT s.id, s.uuid, s.library_id, s.provider, s.display_name, s.sync_mode, s.paused,"
      " s.bandwidth_kbps, s.last_synced_at, s.last_error, s.created_at,"
      " (SELECT COUNT(*) FROM source_assets WHERE source_id = s.id) AS total,"
      " (SELECT COUNT(*) FROM source_assets WHERE source_id = s.id AND photo_id IS NOT NULL) AS done,"
      " (SELECT COUNT(*) FROM download_queue dq JOIN source_assets sa ON sa.id = dq.source_asset_id"
      "   WHERE sa.source_id = s.id AND dq.state IN ('queued','partial','downloading')) AS queued"
      " FROM sources s WHERE s.library_id = ?1 ORDER BY s.created_at DESC, s.id DESC");
  st->bind(1, library_id);
  Json out = Json::array();
  db::each_row(*st, [&] {
    const db::Statement& r = *st;
    Json j = Json::object();
    j["id"] = r.get_i64(0);
    j["uuid"] = r.get_text(1);
    j["library_id"] = r.get_i64(2);
    j["provider"] = r.get_text(3);
    j["display_name"] = r.get_text(4);
    j["sync_mode"] = r.get_text(5);
    j["paused"] = r.get_i64(6) != 0;
    j["bandwidth_kbps"] = opt_json(r.opt_i64(7));
    j["last_synced_at"] = opt_json(r.opt_text(8));
    j["last_error"] = opt_json(r.opt_text(9));
    j["asset_count"] = r.get_i64(11);
    j["downloaded_count"] = r.get_i64(12);
    j["queued_count"] = r.get_i64(13);
    j["created_at"] = r.get_text(10);
    out.push_back(std::move(j));
  }, db::StepFailure::Throws);
  return out;
}

// A running sync reads this column at the start of each download cycle, so a file in progress
// still finishes. While paused it looks again every 1.5 seconds, so no restart is needed to
// resume.
void pause_source(AppState& state, std::int64_t source_id, bool paused) {
  auto conn = state.db->lock();
  conn->execute("UPDATE sources SET paused = ?1 WHERE id = ?2", static_cast<std::int64_t>(paused ? 1 : 0), source_id);
}

// Returns without waiting for the run to end; the run stops when it next checks the flag. A source
// with no entry is left alone.
void cancel_sync(AppState& state, std::int64_t source_id) {
  std::lock_guard lock(state.sync_cancel_mutex);
  auto it = state.sync_cancel_flags.find(source_id);
  if (it == state.sync_cancel_flags.end()) return;
  // The run holds its own share of the flag, so it still sees the value after the entry is erased.
  it->second->store(true);
  state.sync_cancel_flags.erase(it);
}

void delete_source(AppState& state, std::int64_t source_id) {
  cancel_sync(state, source_id);
  // The token entry is keyed by uuid, which must be read before the row is gone. A failed read
  // skips the token step but not the row's deletion.
  std::optional<std::string> uuid;
  try {
    // This scope releases the connection before the token store is called and before the lock is
    // taken again below.
    auto conn = state.db->lock();
    auto st = conn->prepare_cached("SELECT uuid FROM sources WHERE id = ?1");
    st->bind(1, source_id);
    if (st->step()) uuid = st->get_text(0);
  } catch (const AppError&) {
  }
  if (uuid) {
    try {
      cloud::delete_auth(*uuid);
    } catch (const std::exception&) {
      // The row goes all the same.
    }
  }
  auto conn = state.db->lock();
  conn->execute("DELETE FROM sources WHERE id = ?1", source_id);
}

Json list_source_albums(AppState& state, std::int64_t source_id) {
  auto conn = state.db->lock();
  auto st = conn->prepare_cached(
      "SELECT sa.id, sa.source_id, sa.remote_id, sa.name, sa.asset_count,\n"
      "                COALESCE(s.filters_json, ''), s.sync_mode\n"
      "         FROM source_albums sa\n"
      "         JOIN sources s ON s.id = sa.source_id\n"
      "         WHERE sa.source_id = ?1\n"
      "         ORDER BY sa.name");
  st->bind(1, source_id);
  Json out = Json::array();
  db::each_row(*st, [&] {
    const db::Statement& r = *st;
    const std::string remote_id = r.get_text(2);
    // Outside "selective" mode every album counts as selected. In it, the album's remote id must
    // be listed: with include_albums ["a1"], a1 is selected and a2 is not. Filter text that cannot
    // be parsed selects none.
    bool selected = true;
    if (r.get_text(6) == "selective") {
      auto f = parse_sync_filters(r.get_text(5));
      selected = f && std::find(f->include_albums.begin(), f->include_albums.end(), remote_id) != f->include_albums.end();
    }
    Json j = Json::object();
    j["id"] = r.get_i64(0);
    j["source_id"] = r.get_i64(1);
    j["remote_id"] = remote_id;
    j["name"] = r.get_text(3);
    j["asset_count"] = r.get_i64(4);
    j["selected"] = selected;
    out.push_back(std::move(j));
  }, db::StepFailure::Throws);
  return out;
}

void set_source_filters(AppState& state, std::int64_t source_id, std::string_view sync_mode,
                        const SyncFilters& filters) {
  const std::string text = write_sync_filters(filters);
  auto conn = state.db->lock();
  // Mode and filters change in one statement, so no reader sees a new mode with old filters. A run
  // already under way keeps the filters it loaded at its start.
  conn->execute("UPDATE sources SET sync_mode = ?1, filters_json = ?2 WHERE id = ?3", sync_mode, text, source_id);
}

Json list_cloud_providers() {
  Json out = Json::array();
  for (auto id : kProviderIds) out.push_back(std::string(id));
  return out;
}

Json list_provider_credentials(AppState& state) {
  auto conn = state.db->lock();
  auto st = conn->prepare_cached("SELECT provider, client_id, redirect_uri, is_user_owned FROM provider_credentials");
  Json out = Json::array();
  db::each_row(*st, [&] {
    const db::Statement& r = *st;
    Json j = Json::object();
    j["provider"] = r.get_text(0);
    j["client_id"] = r.get_text(1);
    j["redirect_uri"] = r.get_text(2);
    j["is_user_owned"] = r.get_i64(3) != 0;
    out.push_back(std::move(j));
  }, db::StepFailure::Throws);
  return out;
}

void save_provider_credentials(AppState& state, std::string_view provider, std::string_view client_id,
                               const std::optional<std::string>& redirect_uri) {
  // Saving again without a redirect puts the default back; it does not keep the one stored
  // earlier.
  const std::string redirect = redirect_uri ? *redirect_uri : std::string(kDefaultRedirectUri);
  auto conn = state.db->lock();
  // One row per provider: a second save overwrites the first and marks it as user-owned, whatever
  // it was before.
  conn->execute(
      "INSERT INTO provider_credentials (provider, client_id, redirect_uri, is_user_owned)\n"
      "         VALUES (?1, ?2, ?3, 1)\n"
      "         ON CONFLICT(provider) DO UPDATE SET\n"
      "            client_id = excluded.client_id,\n"
      "            redirect_uri = excluded.redirect_uri,\n"
      "            is_user_owned = 1,\n"
      "            updated_at = CURRENT_TIMESTAMP",
      provider, client_id, redirect);
}

// Removes the row whether or not it is user-owned; a provider without a row changes nothing.
void delete_provider_credentials(AppState& state, std::string_view provider) {
  auto conn = state.db->lock();
  conn->execute("DELETE FROM provider_credentials WHERE provider = ?1", provider);
}

}  // namespace glimmerdeck::cloud
