#pragma once
// Where the originals of a restored library are now. A backed-up original is
// taken to be a file only when the file holds its bytes: the same size and
// the same SHA-256 as its row. Names alone are no proof (two folders of a
// camera both hold IMG_0001.JPG; a file at the old place may be another
// photo), and one file is linked to one original at most.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "db/connection.h"

namespace glimmerdeck::backup {

// The outcome of looking for a manifest's originals.
struct RelinkPlan {
  // Stored path -> the file found for it (only where they differ). No two
  // share a target, and no target is the path of a row that stays put.
  std::vector<std::pair<std::string, std::string>> moves;
  // `originals_root`, when every original that lay under the backed-up
  // library root was found; none otherwise (or when none lay under it).
  std::optional<std::string> new_root;
  // Per manifest entry: found or missing; the sample lists the first missing
  // ones as "<stored path> (<why>)".
  std::int64_t found = 0;
  std::int64_t missing = 0;
  std::vector<std::string> missing_sample;
};

// Looks for each original of `manifest`. Entries that share a stored path
// (a photo and its virtual copies) are one original. An original that lay
// under the manifest's library root is looked for under `originals_root` at
// its path relative to that root, then by its file name. One that lay
// outside it (a Takeout folder, say) is first checked where it is recorded
// and keeps that path when its bytes are there, else is looked for by name
// under `originals_root`. Every candidate is opened once through the input
// opener (the library database `db_path` and anything but a regular file
// are refused) and that descriptor is what is measured and hashed.
// `restored` is the restored database: a target held by one of its rows
// that does not move is not used. Throws AppError Db from `restored`.
RelinkPlan plan_relinks(const BackupManifest& manifest, const std::string& originals_root,
                        const std::filesystem::path& db_path, db::Connection& restored);

// Applies `plan` to library `library_id` in one transaction: every row at a
// stored path moves to its target (rows may trade places), and the
// library's root becomes plan.new_root when given. A conflict fails the
// whole transaction (AppError Db); nothing is skipped silently.
void relink(db::Connection& conn, std::int64_t library_id, const RelinkPlan& plan);

}  // namespace glimmerdeck::backup
