#pragma once
// The library backup archive and its restore. An archive is a zip with
// `manifest.json` (the chosen library's photos), `db/glimmerdeck.db` (a
// consistent copy of the whole library database, without the device's
// private key), one `xmp/<sha256>.xmp` per photo sidecar and `README.txt`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::exporting {
class ZipWriter;
}

namespace glimmerdeck::backup {

inline constexpr std::uint32_t kManifestVersion = 1;
inline constexpr std::size_t kMissingSampleSize = 20;

struct PhotoEntry {
  std::string sha256;
  std::string relative_path;
  std::int64_t size_bytes = 0;
};

struct BackupManifest {
  std::uint32_t version = kManifestVersion;
  std::string created_at;
  std::int64_t library_id = 0;
  std::string library_name;
  std::string library_root;
  std::int64_t photo_count = 0;
  std::vector<PhotoEntry> photos;
};

struct BackupExportResult {
  std::string path;  // display form of the archive path as given
  std::uint64_t size_bytes = 0;
};

struct BackupImportReport {
  std::int64_t photos_in_manifest = 0;
  std::int64_t originals_found = 0;
  std::int64_t originals_missing = 0;
  std::vector<std::string> missing_sample;
};

// Pretty-printed JSON, two spaces a level, no final line feed.
std::string manifest_json(const BackupManifest& m);
// Reads a manifest strictly (every key required, the array forms accepted).
// Throws AppError Invalid "manifest parse: …".
BackupManifest parse_manifest(std::string_view text);
// The fixed README member.
std::string_view readme_text();
// The sidecar beside a photo: the last extension replaced by "xmp".
std::filesystem::path sidecar_path(const std::string& photo_path);
// Adds to `zip` the sidecar of each photo as "xmp/<sha256>.xmp": `sidecars`
// holds, for each photo, its sidecar file or an empty string when it has none.
// A sidecar that cannot be read is stored empty; one that the archive
// refuses, or whose member name is already in, is left out.
void add_sidecars(exporting::ZipWriter& zip, const std::vector<PhotoEntry>& photos,
                  const std::vector<std::string>& sidecars);
// The last component of a stored path, split on both '/' and '\'.
std::string last_component(std::string_view stored_path);

// Writes the archive of library `library_id` to `dest_zip` (through a
// temporary name and a rename). The main connection's lock covers only the
// checkpoint, the library row and the snapshot; the manifest rows are read
// from the snapshot afterwards. Throws AppError as the failure table says
// ("library {} not found: {}", "zip db: {}", …). `lock_held`, when given,
// receives how long the main connection's lock was held.
BackupExportResult export_backup(db::SharedConnection& conn, const std::filesystem::path& db_path,
                                 std::int64_t library_id, const std::string& dest_zip,
                                 std::chrono::nanoseconds* lock_held = nullptr);

// Replaces the live library database with the archive's database member
// after checking it is a library of ours, keeping a copy of the live database
// beside it, and looks for the manifest's originals (plan_relinks in
// relink.h: a file is an original only when it holds the row's bytes).
// Restored rows whose original was found point where it was found, and the
// library's root becomes `originals_root` when every original that lay under
// the backed-up root was found under it. On any failure before the live
// database is replaced it is unchanged; no staging file remains either way.
BackupImportReport import_backup(const std::string& backup_zip, db::SharedConnection& conn,
                                 const std::filesystem::path& db_path, const std::string& originals_root);

}  // namespace glimmerdeck::backup
