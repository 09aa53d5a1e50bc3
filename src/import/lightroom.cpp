/*
 * Scans the photos root into the library, then copies each catalogue image's rating, pick state
 * and caption onto the row holding its file's path. The catalogue is opened before the scan
 * because it may have to supply the root. Its image query is prepared only after the scan, so an
 * unfamiliar layout is reported once the photos are already in. Rows that match no photo are
 * passed over.
 */
#include "import/lightroom.h"

#include <sqlite3.h>

#include <string>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "db/foreign.h"
#include "import/foreign.h"
#include "queries/libraries.h"
#include "util/numeric.h"
#include "util/path_arg.h"
#include "util/text.h"

namespace glimmerdeck::import {

namespace fs = std::filesystem;

namespace {

// The catalogue's first root folder, in the form a path argument takes; none
// when it cannot be read or is empty (an empty root would name the current
// directory).
std::optional<fs::path> catalog_root(db::Connection& catalog) {
  // A missing table, like any other failure here, reads as "no root", which is fatal only when the
  // caller gave none.
  try {
    auto st = catalog.prepare("SELECT absolutePath FROM AgLibraryRootFolder LIMIT 1");
    if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
    const std::string text = st.get_text(0);
    if (text.empty()) return std::nullopt;
    return fs::path(util::normal_path(text));
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// The import loop reads these columns by position: 0 file name, 1 folder, 2 rating, 4 pick, 5
// caption. A file with several image rows comes back once for each, and the row read last decides
// the photo's values.
constexpr const char* kImagesQuery =
    "SELECT\n"
    "f.idx_filename,\n"
    "fol.pathFromRoot,\n"
    "i.rating,\n"
    "i.colorLabels,\n"
    "i.pick,\n"
    "i.caption\n"
    "FROM AgLibraryFile f\n"
    "JOIN AgLibraryFolder fol ON fol.id_local = f.folder\n"
    "JOIN Adobe_images i ON i.rootFile = f.id_local";

}  // namespace

nlohmann::ordered_json LightroomImportResult::to_json() const {
  nlohmann::ordered_json j;
  j["photos_imported"] = photos_imported;
  j["ratings_set"] = ratings_set;
  j["flags_set"] = flags_set;
  j["keywords_imported"] = keywords_imported;
  return j;
}

LightroomImportResult import_lightroom_catalog(core::EventSink& events, const db::DbHandle& db,
                                               std::int64_t library_id, const fs::path& catalog_path,
                                               const std::optional<fs::path>& photos_root, const ScanHooks& hooks) {
  {
    // Released before the scan, which locks the same handle itself.
    auto conn = db->lock();
    queries::require_library(*conn, library_id);
  }
  std::error_code ec;
  const auto status = fs::status(catalog_path, ec);
  if (ec || !fs::exists(status)) throw AppError::not_found("Catalog not found: " + util::path_text(catalog_path));

  std::unique_ptr<db::Connection> catalog;
  // Opened once and checked (a link to the live database or a FIFO is
  // refused); SQLite then reads that very file.
  try {
    const file_safety::InputFile input = file_safety::open_input(catalog_path, "the catalog");
    catalog = db::open_foreign_descriptor(input.fd());
  } catch (const AppError& e) {
    // Refusals of the file pass through unchanged; the rest are wrapped with the step that failed.
    if (e.kind() == AppError::Kind::Invalid) throw;
    throw AppError::other("open Lightroom catalog: " + e.text());
  }
  const auto own_root = catalog_root(*catalog);
  // The caller's root wins even when the catalogue names one.
  const std::optional<fs::path> root = photos_root ? photos_root : own_root;
  if (!root) throw AppError::invalid("Could not determine photos root from catalog");

  LightroomImportResult result;
  // The scan stores paths that begin with this root as it is written, so the same value must be
  // used for the look-ups below.
  result.photos_imported = scan_folder(events, db, library_id, *root, hooks);

  auto conn = db->lock();
  std::optional<db::Statement> images;
  try {
    images.emplace(catalog->prepare(kImagesQuery));
  } catch (const AppError& e) {
    throw AppError::other("LR schema mismatch: " + e.text());
  }
  // A read error here is not caught: it ends the import, and updates already made are not undone
  // by this function.
  while (images->step()) {
    if (images->column_type(0) != SQLITE_TEXT) continue;
    const std::string filename = images->get_text(0);
    const std::string folder = images->column_type(1) == SQLITE_TEXT ? images->get_text(1) : std::string();
    // With root "/photos", folder "2024/05/" and file "a.jpg" this gives "/photos/2024/05/a.jpg".
    // A folder that is not text counts as empty, placing the file directly in the root.
    const auto path = foreign_media_path(*root, folder, filename);
    if (!path) continue;
    const auto id = photo_at_path(*conn, library_id, *path);
    if (!id) continue;

    // SQLite types each value, not the column, so a rating may arrive as 3 or 3.0; both are stored
    // as 3. NULL or text leaves the photo's rating alone and is not counted.
    std::optional<std::int64_t> rating;
    if (images->column_type(2) == SQLITE_INTEGER) rating = images->get_i64(2);
    else if (images->column_type(2) == SQLITE_FLOAT) rating = util::saturate_cast<std::int64_t>(images->get_f64(2));
    if (rating) {
      conn->execute("UPDATE photos SET rating = ?1 WHERE id = ?2", *rating, *id);
      ++result.ratings_set;
    }
    if (images->column_type(4) == SQLITE_INTEGER) {
      // Written as it stands, 0 included, so an image with no pick replaces a flag the photo
      // already had and still counts.
      conn->execute("UPDATE photos SET flag = ?1 WHERE id = ?2", images->get_i64(4), *id);
      ++result.flags_set;
    }
    if (images->column_type(5) == SQLITE_TEXT) {
      const std::string caption = images->get_text(5);
      // An empty caption does not erase the photo's own, and captions have no count in the result.
      if (!caption.empty()) conn->execute("UPDATE photos SET caption = ?1 WHERE id = ?2", caption, *id);
    }
  }
  return result;
}

}  // namespace glimmerdeck::import
