#include "thumbnails/rotation.h"

#include <optional>
#include <string>

#include "file_safety/input_file.h"
#include "db/rows.h"
#include "core/error.h"
#include "core/logging.h"
#include "imaging/decode.h"
#include "metadata/exif.h"
#include "thumbnails/opener.h"
#include "thumbnails/thumbnails.h"
#include "util/parallel.h"

namespace glimmerdeck::thumbnails {

namespace {

struct DimensionUpdate {
  std::int64_t id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

std::int32_t clamp_i32(std::int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// Writes the updates under one hold of the lock; failures only lower the count.
std::int64_t apply_updates(AppState& state, const std::vector<std::optional<DimensionUpdate>>& updates) {
  std::int64_t count = 0;
  auto conn = state.db->lock();
  for (const auto& u : updates) {
    if (!u) continue;
    try {
      conn->execute("UPDATE photos SET width = ?1, height = ?2 WHERE id = ?3", u->width, u->height, u->id);
      ++count;
    } catch (const AppError&) {
    }
  }
  return count;
}

}  // namespace

std::int32_t next_rotation(std::int64_t old_degrees, std::int32_t delta_degrees) {
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(old_degrees) +
                                             static_cast<std::uint32_t>(delta_degrees));
  std::int32_t r = sum % 360;
  return r < 0 ? r + 360 : r;
}

std::int32_t user_rotation_of_file(db::Connection& conn, const std::filesystem::path& path) {
  // Driven from the few libraries so that each probe is one look-up in the
  // (library, path) index.
  auto st = conn.prepare_cached(
      "SELECT COALESCE(p.orientation, 0) FROM libraries l JOIN photos p ON p.library_id = l.id "
      "WHERE p.path = ?1 AND p.is_virtual = 0 ORDER BY p.deleted_at IS NOT NULL, p.id LIMIT 1");
  st->bind(1, std::string_view(path.native()));
  if (!st->step()) return 0;
  return next_rotation(st->get_i64(0), 0);
}

imaging::UprightOf upright_as_shown(db::DbHandle db) {
  return [db = std::move(db)](const file_safety::InputFile& file) {
    std::int32_t degrees = 0;
    {
      auto conn = db->lock();
      degrees = user_rotation_of_file(*conn, file.path());
    }
    return upright_for(file, degrees);
  };
}

std::int64_t rotate_photos(AppState& state, const std::vector<std::int64_t>& photo_ids, std::int32_t delta_degrees) {
  struct Item {
    std::int64_t id;
    std::int32_t rotation;
    std::string key;
  };
  std::vector<Item> items;
  {
    auto conn = state.db->lock();
    // Every new value comes from the value stored before the command, so an
    // id listed twice turns once.
    for (std::int64_t id : photo_ids) {
      try {
        auto st = conn->prepare_cached("SELECT COALESCE(orientation, 0), COALESCE(sha256, uuid) FROM photos WHERE id = ?1");
        st->bind(1, id);
        if (!st->step()) continue;
        items.push_back({id, next_rotation(st->get_i64(0), delta_degrees), st->get_text(1)});
      } catch (const AppError&) {
      }
    }
    for (const Item& item : items) {
      try {
        conn->execute(
            "UPDATE photos SET orientation = ?1, modified_at = datetime('now'),\n"
            "cache_epoch = cache_epoch + 1\n"
            "WHERE id = ?2",
            item.rotation, item.id);
      } catch (const AppError&) {
      }
    }
  }
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const Item& item : items) keys.push_back(item.key);
  thumbnails::remove_photo_thumbnails(state.thumbs_root, keys);
  return static_cast<std::int64_t>(items.size());
}

std::int64_t backfill_photo_orientations(AppState& state) {
  struct Row {
    std::int64_t id;
    std::string path;
    std::int32_t width;
    std::int32_t height;
  };
  // Unreadable rows are left out; a failing step ends the list.
  const std::vector<Row> rows = db::collect_readable_rows(
      *state.db,
      "SELECT id, path, COALESCE(width, 0), COALESCE(height, 0) FROM photos\n"
      "WHERE deleted_at IS NULL AND is_video = 0 AND width IS NOT NULL AND height IS NOT NULL",
      [](db::Statement& st) {
        return Row{st.get_i64(0), st.get_text(1), clamp_i32(st.get_i64(2)), clamp_i32(st.get_i64(3))};
      });
  std::vector<std::optional<DimensionUpdate>> updates(rows.size());
  util::parallel_each(rows.size(), [&](std::size_t i) {
    const Row& row = rows[i];
    if (row.width == row.height) return;
    // HEIC, HEIF and AVIF come out of their decoder upright (the container
    // carries the turn) and their EXIF code is never applied, by the indexer
    // or the thumbnailer; swapping them would turn a right size wrong.
    if (imaging::heif_family_extension(imaging::lower_extension(row.path))) return;
    std::optional<file_safety::InputFile> input;
    try {
      input.emplace(file_safety::open_input(row.path, "the photo"));
    } catch (const AppError&) {
      return;
    }
    const int code = metadata::read_exif_orientation(*input);
    if (code < 5 || code > 8) return;
    try {
      // Only a size still stored unturned is swapped; one already showing the
      // displayed size is left alone, however often the repair runs.
      imaging::ImageHeader raw = imaging::read_image_header(*input);
      if (static_cast<std::int64_t>(raw.width) != row.width || static_cast<std::int64_t>(raw.height) != row.height)
        return;
    } catch (const AppError&) {
      return;  // without the file's own size there is no telling
    }
    updates[i] = DimensionUpdate{row.id, row.height, row.width};
  });
  const std::int64_t count = apply_updates(state, updates);
  auto log = core::logger("glimmerdeck_lib");
  if (log->should_log(spdlog::level::info)) log->info("backfill_photo_orientations: {} rows updated", count);
  return count;
}

std::int64_t backfill_video_dimensions(AppState& state) {
  struct Row {
    std::int64_t id;
    std::string path;
  };
  // Unreadable rows are left out; a failing step ends the list.
  const std::vector<Row> rows = db::collect_readable_rows(
      *state.db,
      "SELECT id, path FROM photos\n"
      "WHERE deleted_at IS NULL AND (width IS NULL OR height IS NULL)\n"
      "AND (is_video = 1 OR LOWER(extension) IN ('heic','heif','avif'))",
      [](db::Statement& st) { return Row{st.get_i64(0), st.get_text(1)}; });
  std::vector<std::optional<DimensionUpdate>> updates(rows.size());
  util::parallel_each(rows.size(), [&](std::size_t i) {
    try {
      metadata::Dimensions d = metadata::read_dimensions(rows[i].path);
      if (d.width && d.height)
        updates[i] = DimensionUpdate{rows[i].id, clamp_i32(*d.width), clamp_i32(*d.height)};
    } catch (const std::exception&) {
    }
  });
  const std::int64_t count = apply_updates(state, updates);
  auto log = core::logger("glimmerdeck_lib");
  if (log->should_log(spdlog::level::info))
    log->info("backfill_video_dimensions: {}/{} updated", count, rows.size());
  return count;
}

}  // namespace glimmerdeck::thumbnails
