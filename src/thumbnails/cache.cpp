/*
 * Keeps the thumbnail cache under a size cap held in the settings table, empties it on request and
 * reports how much disk space the app takes. The cap is stored as text in megabytes: writing
 * clamps it, reading parses it, and eviction converts it to bytes. Eviction works from the sizes
 * recorded in thumb_lru, while the usage report walks the folders, so the two figures can differ.
 * Functions given an AppState lock the database themselves; those given a connection use the one
 * the caller holds.
 */
#include "thumbnails/cache.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "db/rows.h"
#include "core/error.h"
#include "core/paths.h"
#include "thumbnails/layout.h"
#include "thumbnails/thumbnails.h"
#include "util/text.h"

namespace glimmerdeck::thumbnails {

namespace fs = std::filesystem;

// The sign and digits are checked by hand, so spaces, a minus or a second plus are refused: "+500"
// gives 500, a lone "+" gives nothing.
std::optional<std::uint64_t> parse_cap_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too big for 64 bits, such as 18446744073709551616, is reported here as out of range
  // and yields nothing instead of wrapping.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A request for 100 is stored as the text "500"; it is bound as text because cache_get_cap falls
// back to the default for other column types.
void cache_set_cap(db::Connection& conn, std::uint64_t cap_mb) {
  const std::uint64_t clamped = std::clamp(cap_mb, kMinCacheCapMb, kMaxCacheCapMb);
  conn.execute(
      "INSERT INTO settings (key, value) VALUES ('thumb_cache.cap_mb', ?1)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::to_string(clamped));
}

std::uint64_t cache_get_cap(db::Connection& conn) {
  try {
    auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = 'thumb_cache.cap_mb'");
    if (!st->step()) return kDefaultCacheCapMb;
    if (st->column_type(0) != 3 /* SQLITE_TEXT */) return kDefaultCacheCapMb;
    return parse_cap_text(st->get_text(0)).value_or(kDefaultCacheCapMb);
  } catch (const AppError&) {
    return kDefaultCacheCapMb;
  }
}

namespace {

// Whether `file` lies inside `root`, judged on the resolved folders so that
// neither ".." nor a linked folder leads out of the cache.
bool inside_root(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  // Only the parent is resolved: if the file itself is a link, removing it takes away the link and
  // not its target.
  fs::path parent = fs::weakly_canonical(file.parent_path(), ec);
  if (ec) return false;
  auto b = base.begin(), p = parent.begin();
  // Comparing whole components keeps a sibling such as /c/thumbs2 from passing for /c/thumbs.
  for (; b != base.end(); ++b, ++p) {
    if (p == parent.end() || *p != *b) return false;
  }
  return file.has_filename() && file.filename() != "." && file.filename() != "..";
}

}  // namespace

// Rows go oldest first until enough recorded bytes are freed. With an excess of 1000 and rows of
// 600 each, freed reaches 600, then 1200, and the loop stops with 2 evicted.
std::int64_t cache_enforce_cap(AppState& state, std::optional<std::uint64_t> cap_mb) {
  std::uint64_t mb = 0;
  std::int64_t total = 0;
  {
    auto conn = state.db->lock();
    mb = cap_mb ? *cap_mb : cache_get_cap(*conn);
  }
  constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A cap whose byte count would overflow becomes the largest int64, which no total can exceed, so
  // nothing is evicted.
  const std::int64_t cap_bytes =
      mb > kMaxI64 / 1048576 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(mb * 1048576);
  {
    auto conn = state.db->lock();
    try {
      total = conn->query_i64("SELECT COALESCE(SUM(size_bytes), 0) FROM thumb_lru");
    } catch (const AppError&) {
      // An unreadable total counts as zero, so the function returns before evicting.
      total = 0;
    }
  }
  if (cap_bytes >= total) return 0;
  const std::int64_t excess = total - cap_bytes;

  struct Candidate {
    std::string path;
    std::int64_t size;
  };
  // Unreadable rows are left out; a failing step ends the list.
  const std::vector<Candidate> candidates = db::collect_readable_rows(
      *state.db,
      "SELECT path, size_bytes FROM thumb_lru\n"
      "ORDER BY last_used_at ASC\n"
      "LIMIT 5000",
      [](db::Statement& st) { return Candidate{st.get_text(0), st.get_i64(1)}; });

  std::int64_t evicted = 0;
  std::int64_t freed = 0;
  auto conn = state.db->lock();
  for (const Candidate& c : candidates) {
    if (freed >= excess) break;
    const fs::path file(c.path);
    // A path outside the root keeps its file, but its row is still dropped.
    if (inside_root(state.thumbs_root, file)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    try {
      conn->execute("DELETE FROM thumb_lru WHERE path = ?1", c.path);
    } catch (const AppError&) {
    }
    ++evicted;
    // Saturating: a corrupt size must not wrap the running sum.
    if (c.size > 0 && freed > std::numeric_limits<std::int64_t>::max() - c.size)
      freed = std::numeric_limits<std::int64_t>::max();
    else
      freed += c.size;
  }
  return evicted;
}

void cache_clear(AppState& state) {
  {
    auto conn = state.db->lock();
    conn->execute("DELETE FROM thumb_lru");
  }
  std::error_code ec;
  if (!fs::exists(state.thumbs_root, ec)) return;
  std::error_code first_error;
  thumbnails::delete_cached_images(state.thumbs_root, &first_error);
  // Raised only after the deletion pass has returned, when the rows are already gone.
  if (first_error)
    throw AppError::io(first_error.message() + " (os error " + std::to_string(first_error.value()) + ")");
}

Json disk_usage_json(const DiskUsage& u) {
  Json j = Json::object();
  j["originals_bytes"] = u.originals_bytes;
  j["db_bytes"] = u.db_bytes;
  j["thumbnails_bytes"] = u.thumbnails_bytes;
  j["edits_bytes"] = u.edits_bytes;
  j["previews_bytes"] = u.previews_bytes;
  j["total_app_bytes"] = u.total_app_bytes;
  j["photo_count"] = u.photo_count;
  return j;
}

std::int64_t folder_size(const fs::path& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return 0;
  while (it != end) {
    // Errors on a single entry get their own codes, because ec decides whether the walk goes on.
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (!st_ec && st.type() == fs::file_type::regular) {
      std::error_code size_ec;
      auto size = it->file_size(size_ec);
      if (!size_ec) total += static_cast<std::int64_t>(size);
    }
    it.increment(ec);
    if (ec) {
      // An unreadable entry: step over it rather than give up on the walk.
      ec.clear();
      // A failed increment can leave the iterator at the end, and pop must not be called on an end
      // iterator.
      if (it == end) break;
      it.pop(ec);
      if (ec) break;
    }
  }
  return total;
}

DiskUsage disk_usage(AppState& state) { return disk_usage(state, core::resolve_db_path(), core::resolve_data_dir()); }

DiskUsage disk_usage(AppState& state, const fs::path& db_path, const fs::path& data_dir) {
  DiskUsage u;
  auto conn = state.db->lock();
  try {
    auto st = conn->prepare_cached(
        "SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM photos WHERE deleted_at IS NULL AND is_virtual = 0");
    if (st->step()) {
      u.originals_bytes = st->get_i64(0);
      u.photo_count = st->get_i64(1);
    }
  } catch (const AppError&) {
    // Both are reset, since the first may have been set before reading the second threw.
    u.originals_bytes = 0;
    u.photo_count = 0;
  }
  std::error_code ec;
  auto db_size = fs::file_size(db_path, ec);
  u.db_bytes = ec ? 0 : static_cast<std::int64_t>(db_size);
  u.thumbnails_bytes = folder_size(state.thumbs_root);
  u.previews_bytes = folder_size(state.thumbs_root / std::string(thumbnails::kPreviewFolder));
  u.edits_bytes = folder_size(data_dir / "edits");
  // Previews lie inside the thumbnails root and are already counted there: a database of 10,
  // thumbnails of 100 including 30 of previews, and edits of 5 give 115. Originals are left out.
  u.total_app_bytes = u.db_bytes + u.thumbnails_bytes + u.edits_bytes;
  return u;
}

}  // namespace glimmerdeck::thumbnails
