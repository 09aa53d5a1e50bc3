/*
 * Serves one thumbnail on request, or fills the cache for many photos at once. Each call has three
 * stages: under the connection lock it reads the photo's path, cache key and rotation; with the
 * lock released it has ensure_thumbnail find or render the file; then it locks again to note size
 * and time of use in thumb_lru. Rendering can be slow, so holding the lock across it would block
 * other users of the connection. A single request passes lookup and render errors on, while a
 * batch drops them per photo.
 */
#include "thumbnails/service.h"

#include <chrono>
#include <limits>

#include "core/error.h"
#include "util/thread_priority.h"

namespace glimmerdeck::thumbnails {

namespace fs = std::filesystem;

namespace {

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stored rotation outside 32 bits keeps its turn and stays non-zero, so it
// still forces the fresh render that any non-zero rotation does.
std::int32_t rotation_from_column(std::int64_t v) {
  if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(v);
  // The remainder of a negative value is negative, so it is moved up by one turn: -3000000000
  // leaves -120, which becomes 240, while 3000000000 gives 120.
  std::int64_t r = v % 360;
  if (r < 0) r += 360;
  // A whole number of turns, such as 3600000000, becomes 360 rather than 0, because
  // ensure_thumbnail treats 0 as leave to serve the cached file.
  return r == 0 ? 360 : static_cast<std::int32_t>(r);
}

}  // namespace

ThumbSource lookup_thumb_source(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached("SELECT path, COALESCE(sha256, uuid), COALESCE(orientation, 0) FROM photos WHERE id = ?1");
  st->bind(1, photo_id);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  ThumbSource s;
  s.path = st->get_text(0);
  s.key = st->get_text(1);
  s.rotation = rotation_from_column(st->get_i64(2));
  return s;
}

void record_thumbnail_use(db::Connection& conn, const fs::path& file, std::string_view key, std::string_view size_key,
                          std::int64_t now_ms) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // Without a readable size there is nothing useful to record, so the row is left as it was.
  if (ec) return;
  try {
    // The file path identifies the row. On a repeat use created_at is missing from the update
    // list, so it keeps the time of the first insert.
    conn.execute(
        "INSERT INTO thumb_lru (path, sha256, size_key, size_bytes, last_used_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
        "ON CONFLICT(path) DO UPDATE SET sha256 = excluded.sha256, size_key = excluded.size_key, "
        "size_bytes = excluded.size_bytes, last_used_at = excluded.last_used_at",
        file.string(), key, size_key, static_cast<std::int64_t>(size), now_ms);
  } catch (const AppError&) {
    // The cache records are bookkeeping; a failed upsert never fails a thumbnail.
  }
}

fs::path get_thumbnail(AppState& state, std::int64_t photo_id, std::string_view size_key) {
  return get_thumbnail(state, photo_id, size_key, default_render_tools());
}

fs::path get_thumbnail(AppState& state, std::int64_t photo_id, std::string_view size_key, const RenderTools& tools) {
  ThumbSource src;
  {
    auto conn = state.db->lock();
    src = lookup_thumb_source(*conn, photo_id);
  }
  fs::path out = ensure_thumbnail(state.thumbs_root, src.path, src.key, size_key, src.rotation, tools);
  {
    auto conn = state.db->lock();
    record_thumbnail_use(*conn, out, src.key, size_key, now_millis());
  }
  return out;
}

std::int64_t ensure_thumbnails_batch(AppState& state, const std::vector<std::int64_t>& photo_ids,
                                     std::string_view size_key) {
  return ensure_thumbnails_batch(state, photo_ids, size_key, default_render_tools());
}

std::int64_t ensure_thumbnails_batch(AppState& state, const std::vector<std::int64_t>& photo_ids,
                                     std::string_view size_key, const RenderTools& tools) {
  std::vector<ThumbSource> found;
  found.reserve(photo_ids.size());
  {
    auto conn = state.db->lock();
    for (std::int64_t id : photo_ids) {
      try {
        found.push_back(lookup_thumb_source(*conn, id));
      } catch (const AppError&) {
        // Unknown ids are skipped and not counted.
      }
    }
  }
  // Sized before the parallel work so that each worker writes just its own slot and the vector
  // never reallocates. A slot still empty afterwards marks a failed render.
  std::vector<fs::path> rendered(found.size());
  const fs::path root = state.thumbs_root;
  // A batch fills the cache ahead of the grid: it gives way to commands.
  util::background_each(found.size(), [&](std::size_t i) {
    try {
      rendered[i] = ensure_thumbnail(root, found[i].path, found[i].key, size_key, found[i].rotation, tools);
    } catch (const std::exception&) {
      // A failed render leaves nothing behind; the next request tries again.
    }
  });
  {
    auto conn = state.db->lock();
    const std::int64_t now = now_millis();
    try {
      // One transaction covers the whole batch of upserts.
      db::Transaction tx(*conn);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (!rendered[i].empty()) record_thumbnail_use(*conn, rendered[i], found[i].key, size_key, now);
      }
      tx.commit();
    } catch (const AppError&) {
    }
  }
  // Counts photos found, not files rendered: five ids with one unknown and one failed render give
  // 4.
  return static_cast<std::int64_t>(found.size());
}

}  // namespace glimmerdeck::thumbnails
