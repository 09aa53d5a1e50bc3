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
#include "file_safety/atomic_file.h"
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
    file_safety::commit_written_file(part, dest, file_safety::Durability::Kept);
  } catch (const file_safety::AtomicFileError& e) {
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

// What one run of a source carries from phase to phase.
struct SourceRun {
  const SyncEnv& env;
  const db::DbHandle& db;
  std::int64_t library_id;
  std::int64_t source_id;
  const CancelFlag& cancel;
  LoadedSource src;
  AuthState auth;
  AppCredentials creds;
  std::unique_ptr<CloudProvider> provider;
  fs::path folder;            // where downloads land and are imported from
  std::string provider_text;  // as stored, for the rate-limit rows
  LocalNames names;
  Counts counts;
  // Downloaded since the last import: asset ids with their files.
  std::vector<std::pair<std::int64_t, std::string>> finished;
  std::vector<fs::path> finished_files;
  std::uint64_t since_import = 0;
};

// Start: the source, its credentials and provider; a token about to expire
// is refreshed before the listing needs it.
SourceRun start_run(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                    const CancelFlag& cancel) {
  LoadedSource src = load_source(db, source_id);
  std::optional<AuthState> loaded = cloud::load_auth(src.uuid);
  if (!loaded) throw AppError::other("no credentials — connect this source first");
  AuthState auth = std::move(*loaded);
  AppCredentials creds = read_app_credentials(db, src.provider);
  std::unique_ptr<CloudProvider> provider = env.provider(src.provider);
  SourceRun run{env, db, library_id, source_id, cancel, std::move(src), std::move(auth), std::move(creds),
                std::move(provider)};
  refresh_if_due(env, *run.provider, run.creds, run.auth, run.src.uuid);
  return run;
}

// Listing: the remote albums (failures skipped), then every change page.
void list_source(SourceRun& run) {
  try {
    for (const auto& album : run.provider->list_remote_albums(run.auth)) {
      try {
        upsert_source_album(run.db, run.source_id, album);
      } catch (const AppError&) {
      }
    }
  } catch (const std::exception&) {
  }
  emit_source_state(*run.env.events, run.source_id, "listing");
  list_all_changes(run.env, run.db, run.source_id, run.src, *run.provider, run.auth, run.cancel);
}

// The download folder and the provider's stored name.
void locate_downloads(SourceRun& run) {
  run.folder = source_import_dir(run.env.thumbs_root, run.src.uuid, "");
  try {
    auto conn = run.db->lock();
    auto st = conn->prepare_cached("SELECT provider FROM sources WHERE id = ?1");
    st->bind(1, run.source_id);
    if (st->step()) run.provider_text = st->get_text(0);
  } catch (const AppError&) {
  }
}

// Only one run of this source downloads; an older one has been told to stop.
// The lock is not owned when this run was cancelled while waiting.
std::unique_lock<std::timed_mutex> wait_for_run_lock(const std::shared_ptr<std::timed_mutex>& run_lock,
                                                     const CancelFlag& cancel) {
  std::unique_lock<std::timed_mutex> running(*run_lock, std::defer_lock);
  while (!running.try_lock_for(std::chrono::milliseconds(100))) {
    if (cancel->load()) break;
  }
  return running;
}

// Local names, counts, and the downloads an earlier run finished but did not
// import: they are linked after this run's first import.
void load_queue_state(SourceRun& run) {
  run.names.load(run.db, run.source_id);
  run.counts = read_counts(run.db, run.source_id);
  try {
    auto conn = run.db->lock();
    auto st = conn->prepare_cached(
        "SELECT sa.id, sa.filename FROM source_assets sa JOIN download_queue dq ON dq.source_asset_id = sa.id"
        " WHERE sa.source_id = ?1 AND sa.photo_id IS NULL AND dq.state = 'done'");
    st->bind(1, run.source_id);
    while (st->step()) {
      const std::int64_t id = st->get_i64(0);
      const fs::path file = run.folder / run.names.name_of(id, st->get_text(1));
      run.finished.emplace_back(id, file.string());
      run.finished_files.push_back(file);
    }
  } catch (const AppError&) {
  }
}

// Batched import: the finished files go to the importer, then are linked.
void import_and_link(SourceRun& run) {
  run.env.import(run.folder, run.finished_files);
  // Only the links change the counts between downloads, so they are kept
  // up to date here instead of aggregating over every asset again.
  run.counts.downloaded += link_source_assets(run.db, run.library_id, run.finished);
  run.finished.clear();
  run.finished_files.clear();
}

void emit_progress(const SourceRun& run, const QueuedDownload& q) {
  CloudSourceProgress p;
  p.source_id = run.source_id;
  p.total = run.counts.total;
  p.downloaded = run.counts.downloaded;
  p.bytes_total = run.counts.bytes_total;
  p.bytes_done = run.counts.bytes_done;
  p.current_filename = q.filename;
  p.state = "downloading";
  emit_source_progress(*run.env.events, p);
}

// One file fetched: its outcome, or the printed error when it failed.
struct Fetched {
  fs::path dest;
  std::int64_t base = 0;  // the bytes resumed from
  std::optional<DownloadResult> result;
  std::string error_text;
};

// The file grows under "<name>.part" and takes its name only when complete,
// so the importer never sees half a file.
Fetched fetch_file(SourceRun& run, const QueuedDownload& q) {
  Fetched f;
  const std::string local = run.names.name_of(q.source_asset_id, q.filename);
  f.dest = run.folder / local;
  const fs::path part = run.folder / (local + ".part");
  f.base = q.bytes_done;
  if (f.base > 0) {
    std::error_code ec;
    auto have = fs::file_size(part, ec);
    if (ec || have != static_cast<std::uintmax_t>(f.base)) f.base = 0;  // nothing to resume from
  }
  try {
    f.result = run.provider->download(run.auth, q.remote_id, q.remote_path, part, static_cast<std::uint64_t>(f.base));
    if (f.result->complete) finish_download(part, f.dest);
  } catch (const AppError& e) {
    f.result.reset();
    f.error_text = e.printed();
  } catch (const std::exception& e) {
    f.result.reset();
    f.error_text = AppError::other(e.what()).printed();
  }
  return f;
}

// A download's outcome, stored in one commit (the clearing and the read may
// fail without undoing the row); a complete file joins the next import,
// which runs every 25 files. Returns the bandwidth cap read with it.
std::optional<std::int64_t> store_result(SourceRun& run, const QueuedDownload& q, const Fetched& f) {
  const DownloadResult& result = *f.result;
  const std::int64_t written = static_cast<std::int64_t>(result.bytes_written);
  const std::int64_t total_done = result.from_start ? written : f.base + written;
  std::optional<std::int64_t> kbps;
  {
    auto conn = run.db->lock();
    db::Transaction tx(*conn);
    if (result.complete) {
      conn->execute("UPDATE download_queue SET state='done', bytes_done=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
                    total_done, q.id);
      try {
        clear_rate_limit(*conn, run.source_id);
      } catch (const AppError&) {
      }
    } else {
      conn->execute(
          "UPDATE download_queue SET state='partial', bytes_done=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
          total_done, q.id);
    }
    kbps = bandwidth_kbps(*conn, run.source_id);
    tx.commit();
  }
  run.counts.bytes_done += total_done - q.bytes_done;
  if (result.complete) {
    if (run.env.finished) run.env.finished(run.folder, f.dest);
    run.finished.emplace_back(q.source_asset_id, f.dest.string());
    run.finished_files.push_back(f.dest);
    if (++run.since_import >= 25) {
      import_and_link(run);
      run.since_import = 0;
    }
  }
  return kbps;
}

// A failed download is queued again with a growing wait, and after its fifth
// attempt marked as an error.
void store_failure(SourceRun& run, const QueuedDownload& q, const std::string& error_text) {
  const std::int64_t a = q.attempts + 1;
  {
    auto conn = run.db->lock();
    if (a > 4) {
      conn->execute("UPDATE download_queue SET state='error', last_error=?1, updated_at=CURRENT_TIMESTAMP WHERE id=?2",
                    error_text, q.id);
    } else {
      conn->execute(
          "UPDATE download_queue SET state='queued', attempts=?1, last_error=?2,"
          " updated_at=CURRENT_TIMESTAMP WHERE id=?3",
          a, error_text, q.id);
    }
  }
  if (a <= 4) run.env.sleep(std::chrono::seconds(std::int64_t{1} << a));
}

// The bandwidth cap: waits as long as the file's size takes at the cap.
void pace(const SourceRun& run, const QueuedDownload& q, std::optional<std::int64_t> kbps) {
  const std::int64_t s = q.size_bytes.value_or(0);
  if (kbps && *kbps > 0 && s > 0) {
    // s × 1000 / (k × 1024) in 128 bits: neither factor may overflow.
    const __int128 d = static_cast<__int128>(s) * 1000 / (static_cast<__int128>(*kbps) * 1024);
    if (d >= 1) run.env.sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<__int128>(d, 60000))));
  }
}

// Download: one queued file fetched and its outcome stored.
void download_one(SourceRun& run, const QueuedDownload& q) {
  refresh_if_due(run.env, *run.provider, run.creds, run.auth, run.src.uuid);
  emit_progress(run, q);
  const Fetched f = fetch_file(run, q);
  if (f.result) {
    pace(run, q, store_result(run, q, f));
  } else if (is_rate_limit_error(f.error_text)) {
    try {
      auto conn = run.db->lock();
      record_rate_limit(*conn, run.source_id, run.provider_text, 30, run.env.now());
    } catch (const AppError&) {
    }
  } else {
    store_failure(run, q, f.error_text);
    pace(run, q, bandwidth_kbps(*run.db->lock(), run.source_id));
  }
}

// One cycle of the download phase: waits out a pause or a rate limit, or
// downloads the next file. False when the queue is drained.
bool download_cycle(SourceRun& run) {
  // Pause, rate limit and next file: three reads of one snapshot.
  CycleStart start = read_cycle_start(run.env, run.db, run.source_id);
  if (start.paused) {
    run.env.sleep(std::chrono::milliseconds(1500));
    return true;
  }
  if (start.rate_limited > 0) {
    log()->info("[cloud] {} rate-limited, sleeping {}s", run.source_id, start.rate_limited);
    run.env.sleep(std::chrono::seconds(std::min<std::uint64_t>(start.rate_limited, 2)));
    return true;
  }
  if (!start.next) return false;
  download_one(run, *start.next);
  return true;
}

// End: the last batch imported (unless cancelled), the run lock let go, the
// cursor kept and the source idle.
void end_run(SourceRun& run, bool cancelled, std::unique_lock<std::timed_mutex>& running) {
  if (cancelled) {
    log()->info("[cloud] {} cancelled", run.source_id);
  } else if (run.since_import > 0) {
    import_and_link(run);
  }
  if (running.owns_lock()) running.unlock();
  save_delta_cursor(run.db, run.source_id, get_delta_cursor(run.db, run.source_id));
  emit_source_state(*run.env.events, run.source_id, "idle");
}

}  // namespace

void run_source_sync(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                     const CancelFlag& cancel) {
  SourceRun run = start_run(env, db, library_id, source_id, cancel);
  list_source(run);
  locate_downloads(run);
  auto run_lock = run_lock_of(source_id);
  std::unique_lock<std::timed_mutex> running = wait_for_run_lock(run_lock, cancel);
  load_queue_state(run);
  bool cancelled = cancel->load();
  while (!cancelled) {
    if (!download_cycle(run)) break;
    cancelled = cancel->load();
  }
  end_run(run, cancelled, running);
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
