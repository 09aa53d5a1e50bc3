#include "import/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "file_safety/own_folders.h"
#include "core/error.h"
#include "core/logging.h"
#include "platform/fs_watcher.h"
#include "util/text.h"

namespace glimmerdeck::import {

namespace fs = std::filesystem;
using platform::FsEvent;

namespace {

constexpr std::string_view kTarget = "glimmerdeck_lib::importer::watcher";

struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The watcher's state between and during bursts.
class Watch {
 public:
  Watch(std::vector<WatchRoot> roots) : roots_(std::move(roots)) {}

  const std::vector<WatchRoot>& roots() const { return roots_; }

  // The list read again: folders pending under a root that is gone are dropped.
  void set_roots(std::vector<WatchRoot> roots) {
    roots_ = std::move(roots);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const bool kept = std::any_of(roots_.begin(), roots_.end(), [&](const WatchRoot& r) {
        return r.library_id == it->first && path_within(r.root, fs::path(it->second));
      });
      it = kept ? std::next(it) : pending_.erase(it);
    }
  }

  void take(const FsEvent& ev) {
    if (ev.kind == FsEvent::Kind::Overflow) {
      overflowed_ = true;
      return;
    }
    if (ev.is_dir) return;
    const std::string key = ev.path.native();
    switch (ev.kind) {
      case FsEvent::Kind::Created:
        if (ev.existing) {
          // Found inside a new folder: complete once it stands still for a window.
          if (!in_flight_.count(key) && media_kind(ev.path)) {
            if (auto s = stamp_of(ev.path)) settling_[key] = *s;
          }
        } else {
          settling_.erase(key);
          in_flight_.insert(key);
        }
        collect(ev.path);
        break;
      case FsEvent::Kind::Modified:
        settling_.erase(key);
        in_flight_.insert(key);
        collect(ev.path);
        break;
      case FsEvent::Kind::ClosedWrite:
      case FsEvent::Kind::MovedIn:
        settling_.erase(key);
        in_flight_.erase(key);
        collect(ev.path);
        break;
      case FsEvent::Kind::Removed:
        settling_.erase(key);
        in_flight_.erase(key);
        break;
      case FsEvent::Kind::Overflow:
        break;
    }
  }

  // At the end of a quiet window: settled files join the burst.
  void settle() {
    for (auto it = settling_.begin(); it != settling_.end();) {
      auto now = stamp_of(fs::path(it->first));
      if (!now) {
        it = settling_.erase(it);
      } else if (*now == it->second) {
        fs::path p(it->first);
        it = settling_.erase(it);
        collect(p);
      } else {
        it->second = *now;
        ++it;
      }
    }
  }

  bool settling() const { return !settling_.empty(); }
  bool take_overflow() { return std::exchange(overflowed_, false); }

  bool skip(const fs::path& p) const {
    return in_flight_.count(p.native()) > 0 || settling_.count(p.native()) > 0;
  }

  std::vector<std::pair<std::int64_t, fs::path>> take_pending() {
    std::vector<std::pair<std::int64_t, fs::path>> out;
    for (const auto& [lib, dir] : pending_) out.emplace_back(lib, fs::path(dir));
    pending_.clear();
    return out;
  }
  void add_pending(std::int64_t lib, const fs::path& dir) { pending_.emplace(lib, dir.native()); }

 private:
  // A media path names its folder for the burst, under the first root that owns it.
  void collect(const fs::path& path) {
    if (!media_kind(path) || !path.has_parent_path()) return;
    for (const auto& r : roots_) {
      if (path_within(r.root, path)) {
        add_pending(r.library_id, path.parent_path());
        return;
      }
    }
  }

  std::vector<WatchRoot> roots_;
  std::set<std::pair<std::int64_t, std::string>> pending_;
  std::unordered_set<std::string> in_flight_;
  std::map<std::string, FileStamp> settling_;
  bool overflowed_ = false;
};

bool same_roots(const WatchRoot& a, const WatchRoot& b) { return a.library_id == b.library_id && a.root == b.root; }

bool listed(const std::vector<WatchRoot>& list, const WatchRoot& r) {
  return std::any_of(list.begin(), list.end(), [&](const WatchRoot& x) { return same_roots(x, r); });
}

// The running watcher threads, so a command that changes the list can make
// each of them read it again. Each thread's current watcher is woken.
class Registration {
 public:
  Registration() {
    std::lock_guard lock(mutex());
    // It reads the list after this, so it owes no earlier request an answer.
    asked_ = answered_ = requests();
    all().push_back(this);
  }
  ~Registration() {
    std::lock_guard lock(mutex());
    all().erase(std::find(all().begin(), all().end(), this));
    done().notify_all();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  void set_watcher(platform::FsWatcher* w) {
    std::lock_guard lock(mutex());
    watcher_ = w;
  }
  void wake() {
    std::lock_guard lock(mutex());
    if (watcher_) watcher_->wake();
  }
  // The request this thread is to answer next, if one is outstanding.
  std::optional<std::uint64_t> wanted() {
    std::lock_guard lock(mutex());
    if (asked_ == answered_) return std::nullopt;
    return asked_;
  }
  void answered(std::uint64_t request) {
    std::lock_guard lock(mutex());
    answered_ = std::max(answered_, request);
    done().notify_all();
  }

  // Asks every registered thread to read the list again and waits, at most
  // `patience`, until each has (a thread busy with a long scan answers later).
  static bool reload_all(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex());
    const std::uint64_t request = ++requests();
    for (Registration* r : all()) {
      r->asked_ = request;
      if (r->watcher_) r->watcher_->wake();
    }
    return done().wait_for(lock, patience, [&] {
      return std::all_of(all().begin(), all().end(), [&](const Registration* r) { return r->answered_ >= request; });
    });
  }

 private:
  static std::mutex& mutex() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::condition_variable& done() {
    static auto* c = new std::condition_variable();
    return *c;
  }
  static std::uint64_t& requests() {
    static std::uint64_t n = 0;
    return n;
  }
  static std::vector<Registration*>& all() {
    static auto* list = new std::vector<Registration*>();
    return *list;
  }
  platform::FsWatcher* watcher_ = nullptr;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
};

}  // namespace

bool reload_watch_folders(std::chrono::milliseconds patience) { return Registration::reload_all(patience); }

bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), re = root.end();
  auto p = path.begin(), pe = path.end();
  for (; r != re; ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != pe && p->empty()) ++p;
    if (p == pe || *r != *p) return false;
    ++p;
  }
  return true;
}

std::vector<WatchRoot> read_watch_list(db::Connection& conn) {
  std::vector<WatchRoot> out;
  try {
    auto st = conn.prepare_cached("SELECT library_id, path FROM watch_folders WHERE enabled = 1");
    while (st->step()) {
      try {
        auto text = st->opt_text(1);
        if (!text) continue;
        out.push_back(WatchRoot{st->get_i64(0), fs::path(*text)});
      } catch (const AppError&) {
        // A row that cannot be read is left out.
      }
    }
  } catch (const AppError&) {
    return {};
  }
  return out;
}

void watch_folders_thread(std::stop_token stop, std::shared_ptr<core::EventSink> events, db::DbHandle db,
                          WatcherOptions options) {
  auto log = core::logger(kTarget);
  if (!events) events = std::make_shared<core::NullEventSink>();
  if (!options.scan) {
    options.scan = [events, db](std::int64_t lib, const fs::path& folder, const ScanHooks& hooks) {
      return scan_folder(*events, db, lib, folder, hooks);
    };
  }
  // Declared first so it outlives the registration that points at it.
  std::unique_ptr<platform::FsWatcher> watcher;
  Registration registration;
  // The program's own folder (database, thumbnails, previews) is never
  // watched: its files are not photos, and writing them would set off scans.
  const file_safety::DataFolder data;
  auto make_watcher = [&data] {
    auto w = std::make_unique<platform::FsWatcher>();
    w->pass_over([data](std::uint64_t dev, std::uint64_t ino) { return data.is(dev, ino); });
    return w;
  };
  try {
    watcher = make_watcher();
  } catch (const AppError& e) {
    log->error("Failed to create watcher: {}", e.printed());
    return;
  }
  registration.set_watcher(watcher.get());
  std::stop_callback wake(stop, [&] { registration.wake(); });

  auto read_roots = [&] {
    auto conn = db->lock();
    return read_watch_list(*conn);
  };
  auto watch_root = [&](platform::FsWatcher& w, const WatchRoot& r) {
    try {
      w.watch_recursive(r.root);
    } catch (const AppError& e) {
      log->warn("Failed to watch {}: {}", util::path_text(r.root), e.printed());
    }
  };

  std::vector<WatchRoot> roots = read_roots();
  for (const auto& r : roots) watch_root(*watcher, r);
  if (options.on_ready) options.on_ready();

  Watch state(std::move(roots));
  // The list changed: new folders are watched, and when one is gone a fresh
  // watcher takes the remaining ones, so the old one's watches are released.
  auto reload = [&] {
    std::vector<WatchRoot> now = read_roots();
    const bool removed = std::any_of(state.roots().begin(), state.roots().end(),
                                     [&](const WatchRoot& r) { return !listed(now, r); });
    if (removed) {
      std::unique_ptr<platform::FsWatcher> fresh;
      try {
        fresh = make_watcher();
      } catch (const AppError& e) {
        log->error("Failed to create watcher: {}", e.printed());
        return;
      }
      for (const auto& r : now) watch_root(*fresh, r);
      registration.set_watcher(fresh.get());
      watcher = std::move(fresh);
    } else {
      for (const auto& r : now) {
        if (!listed(state.roots(), r)) watch_root(*watcher, r);
      }
    }
    log->info("watcher: watching {} folder(s)", now.size());
    state.set_roots(std::move(now));
    if (options.on_ready) options.on_ready();
  };

  std::vector<FsEvent> batch;
  for (;;) {
    if (auto request = registration.wanted()) {
      reload();
      registration.answered(*request);
    }
    // A stop that woke a watcher the reload replaced is seen here; a later
    // one wakes the current watcher.
    if (stop.stop_requested()) return;
    // Between bursts: wait for ever, unless files are still settling.
    batch.clear();
    auto first = watcher->wait(state.settling() ? std::optional(options.quiet) : std::nullopt, batch);
    if (first == platform::FsWatcher::Wait::Woken) {
      if (stop.stop_requested()) return;
      continue;  // the list changed
    }
    for (const auto& ev : batch) state.take(ev);
    // Each message restarts the quiet window.
    for (;;) {
      batch.clear();
      auto r = watcher->wait(options.quiet, batch);
      if (r == platform::FsWatcher::Wait::Woken) {
        if (stop.stop_requested()) return;
        break;  // the list changed: the burst so far is scanned first
      }
      if (r == platform::FsWatcher::Wait::Timeout) break;
      for (const auto& ev : batch) state.take(ev);
    }
    state.settle();
    if (state.take_overflow()) {
      log->warn("watcher: change notifications overflowed; scanning every watched root");
      for (const auto& r : state.roots()) state.add_pending(r.library_id, r.root);
    }
    auto pending = state.take_pending();
    if (pending.empty()) continue;
    log->info("watcher: debounced burst \u2192 scanning {} parent dir(s)", pending.size());
    ScanHooks hooks;
    hooks.skip = [&state](const fs::path& p) { return state.skip(p); };
    for (const auto& [lib, folder] : pending) {
      if (stop.stop_requested()) return;
      try {
        options.scan(lib, folder, hooks);
      } catch (const AppError& e) {
        log->warn("watcher: scan of {} failed: {}", util::path_text(folder), e.printed());
      }
    }
  }
}

}  // namespace glimmerdeck::import
