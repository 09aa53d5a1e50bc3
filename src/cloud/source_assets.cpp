/*
 * Stores what a provider lists as album and asset rows, queues the assets for download, gives the
 * downloads a folder and file names, and afterwards ties asset rows to library photos by path.
 * Rows are keyed by source and remote id, so listing the same item again refreshes its row instead
 * of adding a second one. Each database function takes the lock for its own duration, so two calls
 * in a row are not one atomic step.
 */
#include "cloud/source_assets.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "cloud/sources.h"
#include "core/error.h"
#include "core/paths.h"
#include "cloud/token_store.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace fs = std::filesystem;

LoadedSource load_source(const db::DbHandle& db, std::int64_t source_id) {
  auto conn = db->lock();
  auto st = conn->prepare_cached(
      "SELECT uuid, provider, sync_mode, COALESCE(filters_json, '{}') FROM sources WHERE id = ?1");
  st->bind(1, source_id);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  LoadedSource s;
  s.uuid = st->get_text(0);
  s.provider = st->get_text(1);
  s.sync_mode = st->get_text(2);
  if (auto f = parse_sync_filters(st->get_text(3))) s.filters = std::move(*f);
  return s;
}

void upsert_source_album(const db::DbHandle& db, std::int64_t source_id, const RemoteAlbum& a) {
  auto conn = db->lock();
  conn->execute(
      "INSERT INTO source_albums (source_id, remote_id, name, asset_count, cover_remote_id)"
      " VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT(source_id, remote_id) DO UPDATE SET name = excluded.name, asset_count = excluded.asset_count,"
      " cover_remote_id = excluded.cover_remote_id",
      source_id, a.remote_id, a.name, a.asset_count.value_or(0), a.cover_remote_id);
}

std::int64_t upsert_source_asset(const db::DbHandle& db, std::int64_t source_id, const RemoteItem& it) {
  auto conn = db->lock();
  conn->execute(
      "INSERT INTO source_assets (source_id, remote_id, remote_path, filename, size_bytes, modified_at,"
      " album_remote_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
      " ON CONFLICT(source_id, remote_id) DO UPDATE SET filename = excluded.filename,"
      " size_bytes = excluded.size_bytes, modified_at = excluded.modified_at,"
      " album_remote_id = excluded.album_remote_id",
      source_id, it.remote_id, it.remote_path, it.filename, it.size_bytes, it.modified_at, it.album_remote_id);
  // Read back by its key, because the statement above may have updated an old row, and the last
  // inserted row id would then belong to something else.
  const std::int64_t id =
      conn->query_i64("SELECT id FROM source_assets WHERE source_id = ?1 AND remote_id = ?2", source_id, it.remote_id);
  // An existing queue row keeps its state, so a later listing does not put an asset already dealt
  // with back to 'queued'.
  conn->execute(
      "INSERT INTO download_queue (source_asset_id, state) VALUES (?1, 'queued')"
      " ON CONFLICT(source_asset_id) DO NOTHING",
      id);
  return id;
}

// A missing row, a NULL cursor and a database error all give the same answer, none; the caller
// cannot tell them apart.
std::optional<std::string> get_delta_cursor(const db::DbHandle& db, std::int64_t source_id) {
  try {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT delta_cursor FROM sources WHERE id = ?1");
    st->bind(1, source_id);
    if (!st->step()) return std::nullopt;
    return st->opt_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Also stamps last_synced_at, even when the cursor is the same as before.
void save_delta_cursor(const db::DbHandle& db, std::int64_t source_id, const std::optional<std::string>& cursor) {
  auto conn = db->lock();
  conn->execute("UPDATE sources SET delta_cursor = ?1, last_synced_at = CURRENT_TIMESTAMP WHERE id = ?2", cursor,
                source_id);
}

void set_source_error(const db::DbHandle& db, std::int64_t source_id, std::string_view text) {
  auto conn = db->lock();
  conn->execute("UPDATE sources SET last_error = ?1 WHERE id = ?2", text, source_id);
}

std::string sanitize_remote_name(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, do not compare as negative and
  // fall under the control character test.
  for (unsigned char c : filename) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) out.push_back('_');
    else out.push_back(static_cast<char>(c));
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

namespace {

// "<stem> (<digits>)": the form the id tag gives a name.
bool ends_with_id_tag(std::string_view stem) {
  if (stem.size() < 4 || stem.back() != ')') return false;
  // Walks back over the digits to just after the "(". For "IMG (7)" i goes from 6 to 5, with "("
  // at 4 and the space at 3.
  std::size_t i = stem.size() - 1;
  while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
  const std::size_t digits = stem.size() - 1 - i;
  return digits > 0 && i >= 2 && stem[i - 1] == '(' && stem[i - 2] == ' ';
}

}  // namespace

std::string local_file_name(std::int64_t asset_id, std::string_view filename, bool repeated) {
  // Longest name kept, so that "<name> (<id>).<ext>.part" still fits a file name.
  constexpr std::size_t kMaxName = 200;
  std::string safe = sanitize_remote_name(filename);
  // A name that had to be altered gets the id tag even when not repeated, since two remote names
  // can sanitise to the same text: "a/b.jpg" and "a_b.jpg" both give "a_b.jpg".
  const bool changed = safe != filename;
  // The extension is a short run of letters and digits after the last dot;
  // anything else stays part of the stem.
  std::string stem = safe, ext;
  // A dot in first place or at the very end starts no extension, so ".jpg" is all stem and its tag
  // goes at the end: ".jpg (5)".
  if (auto dot = safe.rfind('.'); dot != std::string::npos && dot > 0 && safe.size() - dot - 1 >= 1 &&
                                  safe.size() - dot - 1 <= 16) {
    const bool plain = std::all_of(safe.begin() + static_cast<std::ptrdiff_t>(dot) + 1, safe.end(), [](unsigned char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (plain) {
      stem = safe.substr(0, dot);
      ext = safe.substr(dot);
    }
  }
  // A name kept as it is never has the form of a tagged name: a remote
  // "IMG (7).jpg" would otherwise take the place of asset 7's second "IMG.jpg".
  if (!changed && !repeated && !ends_with_id_tag(stem) && safe.size() <= kMaxName) return safe;
  const std::string tag = fmt::format(" ({})", asset_id);
  if (stem.size() + tag.size() + ext.size() > kMaxName) {
    // Only the stem is shortened, so the id that keeps names apart survives: with " (42)" and
    // ".jpg", 200 - 5 - 4 leaves 191 bytes. The subtraction cannot wrap, as a tag has at most 23
    // bytes and an extension 17 with its dot.
    std::size_t keep = kMaxName - tag.size() - ext.size();
    // Cut on a UTF-8 character boundary.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  // For asset 7, a repeated "IMG.jpg" becomes "IMG (7).jpg".
  return stem + tag + ext;
}

fs::path source_import_dir(const fs::path& thumbs_root, std::string_view uuid, std::string_view file_name) {
  // Checked before the uuid becomes part of a path and a folder is created from it.
  if (!cloud::is_source_uuid(uuid)) throw AppError::other("invalid source uuid");
  const fs::path dir = core::imports_dir(thumbs_root, uuid);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (file_name.empty()) return dir;
  // A name that sanitising would change is refused, not repaired: "../x" would turn into ".._x",
  // so it throws.
  if (sanitize_remote_name(file_name) != file_name) throw AppError::other("invalid download file name");
  return dir / std::string(file_name);
}

std::int64_t link_source_assets(const db::DbHandle& db, std::int64_t library_id,
                                const std::vector<std::pair<std::int64_t, std::string>>& downloaded) {
  if (downloaded.empty()) return 0;
  std::int64_t linked = 0;
  try {
    auto conn = db->lock();
    db::Transaction tx(*conn);
    for (const auto& [asset_id, path] : downloaded) {
      // The EXISTS test keeps an asset without a matching photo out of the update; otherwise it
      // would be set to NULL and still counted. An asset already linked keeps its photo, and among
      // several photos with the path the latest import is taken.
      linked += conn->execute(
          "UPDATE source_assets SET photo_id = (SELECT p.id FROM photos p WHERE p.library_id = ?2 AND p.path = ?3"
          " AND p.is_virtual = 0 ORDER BY p.imported_at DESC LIMIT 1)"
          " WHERE id = ?1 AND photo_id IS NULL AND EXISTS (SELECT 1 FROM photos p WHERE p.library_id = ?2"
          " AND p.path = ?3 AND p.is_virtual = 0)",
          asset_id, library_id, path);
    }
    tx.commit();
  } catch (const AppError&) {
    // An unlinked asset is linked by a later run.
    return 0;
  }
  return linked;
}

}  // namespace glimmerdeck::cloud
