/*
 * Runs the folder scan first, then reads the Apple library's own SQLite database and copies its
 * marks onto the photo rows, matching each asset to its row by the path the scan stored. The scan
 * must come first, since an asset without a row is passed over. Two connections are in play: the
 * foreign one is only queried, and the writes go through the shared handle. Assets must be
 * readable or the import fails, while albums, handled last, are best effort.
 */
#include "import/apple_photos.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "db/foreign.h"
#include "import/foreign.h"
#include "queries/libraries.h"
#include "util/text.h"

namespace glimmerdeck::import {

namespace fs = std::filesystem;

namespace {

// Text columns count only when they hold text.
std::optional<std::string> text_at(db::Statement& st, int col) {
  // SQLite would hand back a number as its text, so the type is checked, and checked first,
  // because it is no longer reliable once a value has been converted.
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.get_text(col);
}

// The photo of the asset whose file lies at originals/<directory>/<file name>.
std::optional<std::int64_t> asset_photo(db::Connection& conn, std::int64_t library_id, const fs::path& originals,
                                        const std::optional<std::string>& directory, const std::string& filename) {
  // A missing directory counts as an empty one, so the file is then sought directly in originals.
  auto path = foreign_media_path(originals, directory.value_or(""), filename);
  if (!path) return std::nullopt;
  return photo_at_path(conn, library_id, *path);
}

// Album membership tables of the layouts known; the first that prepares is used.
constexpr const char* kMemberTables[] = {"Z_31ASSETS", "Z_28ASSETS", "Z_30ASSETS"};

std::optional<db::Statement> membership_query(db::Connection& foreign) {
  for (const char* table : kMemberTables) {
    try {
      // Preparing throws when the table or one of its columns is absent, which moves the loop on
      // to the next name.
      return foreign.prepare(std::string("SELECT a.ZDIRECTORY, a.ZFILENAME FROM ") + table +
                             " jt JOIN ZASSET a ON a.Z_PK = jt.Z_3ASSETS WHERE jt.Z_28ALBUMS = ?1");
    } catch (const AppError&) {
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json AppleImportResult::to_json() const {
  nlohmann::ordered_json j;
  j["photos_imported"] = photos_imported;
  j["albums_created"] = albums_created;
  j["favorites_marked"] = favorites_marked;
  j["captions_set"] = captions_set;
  return j;
}

AppleImportResult import_apple_photos_library(core::EventSink& events, const db::DbHandle& db,
                                              std::int64_t library_id, const fs::path& library,
                                              const ScanHooks& hooks) {
  {
    // The lock is held for this check alone; scan_folder takes it again by itself.
    auto conn = db->lock();
    queries::require_library(*conn, library_id);
  }
  const fs::path originals = library / "originals";
  std::error_code ec;
  const auto status = fs::status(originals, ec);
  // A status that cannot be read is reported like a missing folder, before anything is written.
  if (ec || !fs::exists(status))
    throw AppError::not_found(util::path_text(library) +
                              "/originals not found \u2014 is this an Apple Photos library?");

  AppleImportResult result;
  result.photos_imported = scan_folder(events, db, library_id, originals, hooks);

  const fs::path database = library / "database" / "Photos.sqlite";
  // Without a database the import is a plain folder scan: the other three counts stay 0.
  if (!fs::exists(database, ec)) return result;

  std::unique_ptr<db::Connection> foreign;
  // Opened once and checked (a link to the live database or a FIFO is
  // refused); SQLite then reads that very file.
  try {
    const file_safety::InputFile input = file_safety::open_input(database, "the Apple library database");
    foreign = db::open_foreign_descriptor(input.fd());
  } catch (const AppError& e) {
    // A refusal of the file keeps its kind and text; other failures become Other with the step
    // named.
    if (e.kind() == AppError::Kind::Invalid) throw;
    throw AppError::other("open Apple library: " + e.text());
  }
  std::optional<db::Statement> assets;
  try {
    // The loop below reads these columns by position, 0 to 4. The scan has already committed its
    // rows, so a failure here leaves the photos in the library.
    assets.emplace(foreign->prepare("SELECT ZDIRECTORY, ZFILENAME, ZFAVORITE, ZTITLE, ZCAPTION FROM ZASSET"));
  } catch (const AppError&) {
    throw AppError::other("Apple library schema not recognized (this version of Photos may use a different layout)");
  }

  // Held until the function returns, so the photo and album writes below run under one lock.
  auto conn = db->lock();
  // Album rows and members that cannot be read end their list, as a list
  // that cannot be queried leaves the albums out or empty.
  auto next = [](db::Statement& st) {
    try {
      return st.step();
    } catch (const AppError&) {
      return false;
    }
  };
  // Stepped directly rather than through `next`: a read error among the assets ends the import
  // with that error instead of passing for the end of the list.
  while (assets->step()) {
    const auto filename = text_at(*assets, 1);
    if (!filename) continue;
    const auto id = asset_photo(*conn, library_id, originals, text_at(*assets, 0), *filename);
    if (!id) continue;
    // The mark is only ever added: a 0 leaves a photo that is already a favourite as it is. The
    // count is of marked assets matched, so a second import counts them again.
    if (assets->column_type(2) == SQLITE_INTEGER && assets->get_i64(2) != 0) {
      conn->execute("UPDATE photos SET favorite = 1 WHERE id = ?1", *id);
      ++result.favorites_marked;
    }
    if (auto title = text_at(*assets, 3); title && !title->empty())
      conn->execute("UPDATE photos SET title = ?1 WHERE id = ?2", *title, *id);
    // An empty caption never overwrites the photo's own, and the same holds for the title above,
    // which has no count.
    if (auto caption = text_at(*assets, 4); caption && !caption->empty()) {
      conn->execute("UPDATE photos SET caption = ?1 WHERE id = ?2", *caption, *id);
      ++result.captions_set;
    }
  }
  assets.reset();

  std::optional<db::Statement> albums;
  try {
    albums.emplace(foreign->prepare("SELECT Z_PK, ZTITLE FROM ZGENERICALBUM WHERE ZTITLE IS NOT NULL"));
  } catch (const AppError&) {
    return result;
  }
  // One statement serves all albums, bound anew for each. Without it the albums are still created,
  // but empty.
  auto members = membership_query(*foreign);
  while (next(*albums)) {
    if (albums->column_type(0) != SQLITE_INTEGER) continue;
    const std::int64_t album_pk = albums->get_i64(0);
    const auto title = text_at(*albums, 1);
    if (!title) continue;
    {
      // Compared with the name of every album. A title already present is skipped together with
      // its members, so a repeated import does not double albums, and of two Apple albums called
      // "Trip" only the first is taken.
      auto exists = conn->prepare_cached("SELECT 1 FROM albums WHERE name = ?1");
      exists->bind_all(*title);
      if (exists->step()) continue;
    }
    conn->execute("INSERT INTO albums (uuid, name, type) VALUES (?1, ?2, 'manual')", util::uuid_v4(), *title);
    // Read straight after the insert, since a later insert on this connection would replace the
    // value.
    const std::int64_t album_id = conn->last_insert_rowid();
    ++result.albums_created;
    if (!members) continue;
    try {
      // SQLite refuses to bind a statement that has been stepped and not reset, as this one was
      // for the previous album.
      members->reset();
      members->bind(1, album_pk);
    } catch (const AppError&) {
      continue;
    }
    while (next(*members)) {
      const auto filename = text_at(*members, 1);
      if (!filename) continue;
      const auto id = asset_photo(*conn, library_id, originals, text_at(*members, 0), *filename);
      if (!id) continue;
      // A pair that breaks a uniqueness rule is dropped instead of throwing, so a repeated member
      // does not stop the import.
      conn->execute("INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?1, ?2)", album_id, *id);
    }
  }
  return result;
}

}  // namespace glimmerdeck::import
