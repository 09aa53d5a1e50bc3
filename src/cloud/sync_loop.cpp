#include "cloud/sync_loop.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "cloud/oauth.h"
#include "cloud/sources.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/paths.h"
#include "import/scanner.h"
#include "cloud/token_store.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return core::logger("glimmerdeck_lib::cloud::queue"); }

}  // namespace

namespace {

// Runs one import of the download folder when it exists; a failure is
// logged only.
template <class Import>
void logged_import(const fs::path& folder, Import&& import) {
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return;
  try {
    import();
  } catch (const AppError& e) {
    log()->warn("[cloud] flush import failed {}: {}", util::path_text(folder), e.printed());
  } catch (const std::exception& e) {
    log()->warn("[cloud] flush import failed {}: {}", util::path_text(folder), e.what());
  }
}

}  // namespace

void flush_source_imports(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          const fs::path& folder) {
  logged_import(folder, [&] { import::scan_folder(events, db, library_id, folder); });
}

void flush_source_imports(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          import::FolderBatchImport& batch, const std::vector<fs::path>& finished) {
  logged_import(batch.folder(), [&] { batch.import(events, db, library_id, finished); });
}

SyncEnv default_sync_env(core::EventSink& events, const fs::path& thumbs_root, const db::DbHandle& db,
                         std::int64_t library_id) {
  SyncEnv env;
  env.events = &events;
  env.thumbs_root = thumbs_root;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.provider = [](std::string_view id) { return provider_for(id); };
  // One importer per run: its first import scans the whole folder, later
  // ones index the files just finished, which it has read meanwhile.
  auto batch = std::make_shared<std::unique_ptr<import::FolderBatchImport>>();
  auto batch_of = [batch](const fs::path& folder) -> import::FolderBatchImport& {
    if (!*batch || (*batch)->folder() != folder) *batch = std::make_unique<import::FolderBatchImport>(folder);
    return **batch;
  };
  env.import = [&events, db, library_id, batch_of](const fs::path& folder, const std::vector<fs::path>& files) {
    flush_source_imports(events, db, library_id, batch_of(folder), files);
  };
  env.finished = [batch_of](const fs::path& folder, const fs::path& file) { batch_of(folder).read_ahead(file); };
  return env;
}

namespace {

// The ".part" file outlives failed attempts so a later run can resume it,
// which an atomic writer's temporary cannot; its completion is the writer's
// own, so a file handed to the importer survives a power cut.
void finish_download(const fs::path& part, const fs::path& dest) {
  try {
    util::commit_written_file(part, dest, util::Durability::Kept);
  } catch (const util::AtomicFileError& e) {
    throw AppError::other(std::string("rename dest: ") + std::strerror(e.error()));
  }
}

// One run per source downloads at a time: a newer run waits here until the
// older one (whose flag it has set) has left.
std::shared_ptr<std::timed_mutex> run_lock_of(std::int64_t source_id) {
  static std::mutex m;
  static std::map<std::int64_t, std::weak_ptr<std::timed_mutex>> locks;
  std::lock_guard g(m);
  auto& w = locks[source_id];
  auto sp = w.lock();
  if (!sp) {
    sp = std::make_shared<std::timed_mutex>();
    w = sp;
  }
  return sp;
}

std::int64_t unix_secs(const SyncEnv& env) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

bool needs_refresh(const AuthState& auth, std::int64_t now) {
  return auth.expires_at > 0 && auth.expires_at < now + 60;
}

// Refreshes a token about to expire and stores it; failures keep the old one.
void refresh_if_due(const SyncEnv& env, CloudProvider& provider, const AppCredentials& creds, AuthState& auth,
                    const std::string& uuid) {
  if (!needs_refresh(auth, unix_secs(env))) return;
  try {
    AuthState fresh = provider.refresh(creds, auth);
    try {
      cloud::save_auth(uuid, fresh);
    } catch (const std::exception&) {
    }
    auth = std::move(fresh);
  } catch (const std::exception&) {
  }
}

bool selected(const LoadedSource& src, const RemoteItem& item) {
  if (src.sync_mode != "selective") return true;
  const auto& f = src.filters;
  if (!f.include_albums.empty()) {
    if (!item.album_remote_id) return false;
    for (const auto& a : f.include_albums)
      if (*item.album_remote_id == a) return true;
    return false;
  }
  if (!f.include_folders.empty()) {
    if (!item.remote_path) return false;
    for (const auto& p : f.include_folders)
      if (item.remote_path->compare(0, p.size(), p) == 0) return true;
    return false;
  }
  return true;
}

// Sleeps `total` in slices, returning early (false) when cancelled.
bool sleep_watching(const SyncEnv& env, std::chrono::milliseconds total, const CancelFlag& cancel) {
  constexpr std::chrono::milliseconds kSlice{250};
  while (total.count() > 0) {
    if (cancel->load()) return false;
    auto step = std::min(total, kSlice);
    env.sleep(step);
    total -= step;
  }
  return !cancel->load();
}

// Steps 7-9: pages until done; failures end the listing quietly.
void list_all_changes(const SyncEnv& env, const db::DbHandle& db, std::int64_t source_id, const LoadedSource& src,
                      CloudProvider& provider, const AuthState& auth, const CancelFlag& cancel) {
  std::optional<std::string> cursor = get_delta_cursor(db, source_id);
  std::uint64_t stored = 0;
  std::optional<SystemTime> waiting_since;
  try {
    while (true) {
      ChangePage page = provider.list_changes(auth, cursor, src.filters);
      for (const auto& item : page.items) {
        if (!selected(src, item)) continue;
        upsert_source_asset(db, source_id, item);
        ++stored;
      }
      if (page.done || !page.next_cursor) {
        save_delta_cursor(db, source_id, page.next_cursor);
        log()->info("[cloud] {} listed {} delta items", source_id, stored);
        return;
      }
      cursor = page.next_cursor;
      if (!page.items.empty()) {
        waiting_since.reset();
        continue;
      }
      // The service waits on the user (the picker before anything is
      // picked): ask again after a pause, give up after a long while.
      const SystemTime now = env.now();
      if (!waiting_since) waiting_since = now;
      if (now - *waiting_since >= kEmptyPageLimit) return;
      if (!sleep_watching(env, kEmptyPageWait, cancel)) return;
    }
  } catch (const std::exception&) {
    // The rows stored so far stay; the cursor is not saved.
  }
}

struct Counts {
  std::int64_t total = 0, downloaded = 0, bytes_total = 0, bytes_done = 0;
};

std::int64_t count_or_zero(db::Connection& conn, const char* sql, std::int64_t source_id) {
  try {
    return conn.query_i64(sql, source_id);
  } catch (const AppError&) {
    return 0;
  }
}

Counts read_counts(const db::DbHandle& db, std::int64_t source_id) {
  Counts c;
  auto conn = db->lock();
  c.total = count_or_zero(*conn, "SELECT COUNT(*) FROM source_assets WHERE source_id = ?1", source_id);
  c.downloaded =
      count_or_zero(*conn, "SELECT COUNT(*) FROM source_assets WHERE source_id = ?1 AND photo_id IS NOT NULL", source_id);
  c.bytes_total = count_or_zero(*conn, "SELECT COALESCE(SUM(size_bytes),0) FROM source_assets WHERE source_id = ?1", source_id);
  c.bytes_done = count_or_zero(*conn,
                               "SELECT COALESCE(SUM(dq.bytes_done),0) FROM download_queue dq JOIN source_assets sa"
                               " ON sa.id = dq.source_asset_id WHERE sa.source_id = ?1",
                               source_id);
  return c;
}

// Under the caller's lock.
std::optional<QueuedDownload> next_download(db::Connection& conn, std::int64_t source_id) {
  try {
    // One query per state walks the (state, priority) index in order and
    // stops at the first row; a single query over both states would sort
    // every waiting row before each download. The better of the two heads
    // (priority descending, then id) is the next file.
    static constexpr const char* kHead =
        "SELECT dq.id, dq.source_asset_id, sa.remote_id, sa.remote_path, sa.filename, sa.size_bytes, dq.bytes_done,"
        " dq.attempts, dq.priority FROM download_queue dq JOIN source_assets sa ON sa.id = dq.source_asset_id"
        " WHERE sa.source_id = ?1 AND dq.state = ?2 ORDER BY dq.priority DESC, dq.id ASC LIMIT 1";
    std::optional<QueuedDownload> best;
    std::int64_t best_priority = 0;
    for (const char* state : {"queued", "partial"}) {
      auto st = conn.prepare_cached(kHead);
      st->bind_all(source_id, state);
      if (!st->step()) continue;
      const std::int64_t priority = st->get_i64(8);
      const std::int64_t id = st->get_i64(0);
      if (best && (priority < best_priority || (priority == best_priority && id > best->id))) continue;
      QueuedDownload q;
      q.id = id;
      q.source_asset_id = st->get_i64(1);
      q.remote_id = st->get_text(2);
      q.remote_path = st->opt_text(3);
      q.filename = st->get_text(4);
      q.size_bytes = st->opt_i64(5);
      q.bytes_done = st->get_i64(6);
      q.attempts = st->get_i64(7);
      best = std::move(q);
      best_priority = priority;
    }
    return best;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// The source's bandwidth cap in kB/s; none when unset or unreadable. Under
// the caller's lock.
std::optional<std::int64_t> bandwidth_kbps(db::Connection& conn, std::int64_t source_id) {
  try {
    auto st = conn.prepare_cached("SELECT bandwidth_kbps FROM sources WHERE id = ?1");
    st->bind(1, source_id);
    if (st->step()) return st->opt_i64(0);
  } catch (const AppError&) {
  }
  return std::nullopt;
}

// What a cycle reads before it downloads: the pause switch (a failing read
// counts as not paused), the rate-limit pause left, and the next file (none
// when the queue is drained or the read fails). Later reads are skipped once
// one of them ends the cycle.
struct CycleStart {
  bool paused = false;
  std::uint64_t rate_limited = 0;
  std::optional<QueuedDownload> next;
};

CycleStart read_cycle_start(const SyncEnv& env, const db::DbHandle& db, std::int64_t source_id) {
  CycleStart c;
  auto conn = db->lock();
  // One read transaction: one snapshot and one round of file locks for the
  // three reads instead of one each. Without it they still run, each alone.
  std::optional<db::Transaction> snapshot;
  try {
    snapshot.emplace(*conn, db::Transaction::Mode::Deferred);
  } catch (const AppError&) {
  }
  try {
    c.paused = conn->query_i64("SELECT paused FROM sources WHERE id = ?1", source_id) != 0;
  } catch (const AppError&) {
  }
  if (c.paused) return c;
  c.rate_limited = rate_limit_remaining(*conn, source_id, env.now());
  if (c.rate_limited > 0) return c;
  c.next = next_download(*conn, source_id);
  return c;
}

// Names every asset of the source by its first owner: the lowest asset id
// that carries a remote name keeps it; later ones get their id added.
class LocalNames {
 public:
  void load(const db::DbHandle& db, std::int64_t source_id) {
    first_.clear();
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT id, filename FROM source_assets WHERE source_id = ?1 ORDER BY id");
    st->bind(1, source_id);
    while (st->step()) {
      try {
        first_.emplace(st->get_text(1), st->get_i64(0));
      } catch (const AppError&) {
      }
    }
  }
  std::string name_of(std::int64_t asset_id, const std::string& filename) const {
    auto it = first_.find(filename);
    const bool repeated = it != first_.end() && it->second < asset_id;
    return local_file_name(asset_id, filename, repeated);
  }

 private:
  std::unordered_map<std::string, std::int64_t> first_;
};

}  // namespace

void run_source_sync(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                     const CancelFlag& cancel) {
  core::EventSink& events = *env.events;
  // Start.
  const LoadedSource src = load_source(db, source_id);
  std::optional<AuthState> loaded = cloud::load_auth(src.uuid);
  if (!loaded) throw AppError::other("no credentials — connect this source first");
  AuthState auth = std::move(*loaded);
  const AppCredentials creds = read_app_credentials(db, src.provider);
  std::unique_ptr<CloudProvider> provider = env.provider(src.provider);

  // A token about to expire is refreshed before the listing needs it.
  refresh_if_due(env, *provider, creds, auth, src.uuid);

  // Albums.
  try {
    for (const auto& album : provider->list_remote_albums(auth)) {
      try {
        upsert_source_album(db, source_id, album);
      } catch (const AppError&) {
      }
    }
  } catch (const std::exception&) {
  }
  emit_source_state(events, source_id, "listing");

  // Listing.
  list_all_changes(env, db, source_id, src, *provider, auth, cancel);

  // Downloads.
  const fs::path folder = source_import_dir(env.thumbs_root, src.uuid, "");
  std::string provider_text;
  try {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT provider FROM sources WHERE id = ?1");
    st->bind(1, source_id);
    if (st->step()) provider_text = st->get_text(0);
  } catch (const AppError&) {
  }

  // Only one run of this source downloads; an older one has been told to stop.
  auto run_lock = run_lock_of(source_id);
  std::unique_lock<std::timed_mutex> running(*run_lock, std::defer_lock);
  while (!running.try_lock_for(std::chrono::milliseconds(100))) {
    if (cancel->load()) break;
  }

  LocalNames names;
  names.load(db, source_id);
  Counts counts = read_counts(db, source_id);
  std::vector<std::pair<std::int64_t, std::string>> finished;  // downloaded since the last import
  std::vector<fs::path> finished_files;
  // Downloads an earlier run finished but did not import are linked after
  // this run's first import.
  {
    try {
      auto conn = db->lock();
      auto st = conn->prepare_cached(
          "SELECT sa.id, sa.filename FROM source_assets sa JOIN download_queue dq ON dq.source_asset_id = sa.id"
          " WHERE sa.source_id = ?1 AND sa.photo_id IS NULL AND dq.state = 'done'");
      st->bind(1, source_id);
      while (st->step()) {
        const std::int64_t id = st->get_i64(0);
        const fs::path file = folder / names.name_of(id, st->get_text(1));
        finished.emplace_back(id, file.string());
        finished_files.push_back(file);
      }
    } catch (const AppError&) {
    }
  }
  std::uint64_t since_import = 0;
  auto import_and_link = [&] {
    env.import(folder, finished_files);
    // Only the links change the counts between downloads, so they are kept
    // up to date here instead of aggregating over every asset again.
    counts.downloaded += link_source_assets(db, library_id, finished);
    finished.clear();
    finished_files.clear();
  };

  bool cancelled = cancel->load();
  while (!cancelled) {
    // Pause, rate limit and next file: three reads of one snapshot.
    CycleStart start = read_cycle_start(env, db, source_id);
    if (start.paused) {
      env.sleep(std::chrono::milliseconds(1500));
      cancelled = cancel->load();
      continue;
    }
    if (start.rate_limited > 0) {
      log()->info("[cloud] {} rate-limited, sleeping {}s", source_id, start.rate_limited);
      env.sleep(std::chrono::seconds(std::min<std::uint64_t>(start.rate_limited, 2)));
      cancelled = cancel->load();
      continue;
    }
    if (!start.next) break;
    const QueuedDownload q = std::move(*start.next);
    // Token.
    refresh_if_due(env, *provider, creds, auth, src.uuid);
    // Progress.
    CloudSourceProgress p;
    p.source_id = source_id;
    p.total = counts.total;
    p.downloaded = counts.downloaded;
    p.bytes_total = counts.bytes_total;
    p.bytes_done = counts.bytes_done;
    p.current_filename = q.filename;
    p.state = "downloading";
    emit_source_progress(events, p);
    // Destination: the file grows under "<name>.part" and takes its name
    // only when complete, so the importer never sees half a file.
    const std::string local = names.name_of(q.source_asset_id, q.filename);
    const fs::path dest = folder / local;
    const fs::path part = folder / (local + ".part");
    std::int64_t base = q.bytes_done;
    if (base > 0) {
      std::error_code ec;
      auto have = fs::file_size(part, ec);
      if (ec || have != static_cast<std::uintmax_t>(base)) base = 0;  // nothing to resume from
    }
    std::optional<DownloadResult> result;
    std::string error_text;
    try {
      result = provider->download(auth, q.remote_id, q.remote_path, part, static_cast<std::uint64_t>(base));
      if (result->complete) {
        finish_download(part, dest);
      }
    } catch (const AppError& e) {
      result.reset();
      error_text = e.printed();
    } catch (const std::exception& e) {
      result.reset();
      error_text = AppError::other(e.what()).printed();
    }
    bool rate_limited = false;
    // The bandwidth cap: read with a download's outcome, or after a
    // failure's wait.
    std::optional<std::int64_t> kbps;
    if (result) {
      const std::int64_t written = static_cast<std::int64_t>(result->bytes_written);
      const std::int64_t total_done = result->from_start ? written : base + written;
      auto conn = db->lock();
      // One commit for the outcome: the clearing and the read may fail
      // without undoing the row.
      db::Transaction tx(*conn);
      if (result->complete) {
        conn->execute(
            "UPDATE download_queue SET state='done', bytes_done=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
            total_done, q.id);
        try {
          clear_rate_limit(*conn, source_id);
        } catch (const AppError&) {
        }
      } else {
        conn->execute(
            "UPDATE download_queue SET state='partial', bytes_done=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
            total_done, q.id);
      }
      kbps = bandwidth_kbps(*conn, source_id);
      tx.commit();
      conn.unlock();
      counts.bytes_done += total_done - q.bytes_done;
      if (result->complete) {
        if (env.finished) env.finished(folder, dest);
        finished.emplace_back(q.source_asset_id, dest.string());
        finished_files.push_back(dest);
        if (++since_import >= 25) {
          import_and_link();
          since_import = 0;
        }
      }
    } else if (is_rate_limit_error(error_text)) {
      rate_limited = true;
      try {
        auto conn = db->lock();
        record_rate_limit(*conn, source_id, provider_text, 30, env.now());
      } catch (const AppError&) {
      }
    } else {
      const std::int64_t a = q.attempts + 1;
      {
        auto conn = db->lock();
        if (a > 4) {
          conn->execute(
              "UPDATE download_queue SET state='error', last_error=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
              error_text, q.id);
        } else {
          conn->execute(
              "UPDATE download_queue SET state='queued', attempts=?1, last_error=?2,"
              " updated_at=CURRENT_TIMESTAMP WHERE id=?3",
              a, error_text, q.id);
        }
      }
      if (a <= 4) env.sleep(std::chrono::seconds(std::int64_t{1} << a));
    }
    // Bandwidth cap.
    if (!rate_limited) {
      if (!result) kbps = bandwidth_kbps(*db->lock(), source_id);
      const std::int64_t s = q.size_bytes.value_or(0);
      if (kbps && *kbps > 0 && s > 0) {
        // s × 1000 / (k × 1024) in 128 bits: neither factor may overflow.
        const __int128 d = static_cast<__int128>(s) * 1000 / (static_cast<__int128>(*kbps) * 1024);
        if (d >= 1) env.sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<__int128>(d, 60000))));
      }
    }
    cancelled = cancel->load();
  }

  // Finish.
  if (cancelled) {
    log()->info("[cloud] {} cancelled", source_id);
  } else if (since_import > 0) {
    import_and_link();
  }
  if (running.owns_lock()) running.unlock();
  save_delta_cursor(db, source_id, get_delta_cursor(db, source_id));
  emit_source_state(events, source_id, "idle");
}

void source_sync_task(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                      const CancelFlag& cancel) {
  try {
    run_source_sync(env, db, library_id, source_id, cancel);
    return;
  } catch (const AppError& e) {
    log()->warn("[cloud] sync loop {} ended: {}", source_id, e.printed());
    try {
      set_source_error(db, source_id, e.printed());
    } catch (const AppError&) {
    }
  } catch (const std::exception& e) {
    const std::string printed = AppError::other(e.what()).printed();
    log()->warn("[cloud] sync loop {} ended: {}", source_id, printed);
    try {
      set_source_error(db, source_id, printed);
    } catch (const AppError&) {
    }
  }
  emit_source_state(*env.events, source_id, "error");
}

void spawn_source_sync(AppState& state, core::EventSink& events,
                       const std::function<void(std::function<void()>)>& spawn, std::int64_t library_id,
                       std::int64_t source_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state.sync_cancel_mutex);
    auto& slot = state.sync_cancel_flags[source_id];
    if (slot) slot->store(true);
    slot = flag;
  }
  db::DbHandle db = state.db;
  SyncEnv env = default_sync_env(events, state.thumbs_root, db, library_id);
  auto task = [env = std::move(env), db, library_id, source_id, flag] {
    source_sync_task(env, db, library_id, source_id, flag);
  };
  if (spawn) spawn(std::move(task));
  else std::thread(std::move(task)).detach();
}

}  // namespace glimmerdeck::cloud
