#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_safety/input_file.h"
#include "backup/backup.h"
#include "backup/relink.h"
#include "backup/snapshot.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/migrations.h"
#include "export/zip_writer.h"
#include "util/text.h"

namespace glimmerdeck::backup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The manifest lists each photo of the library in a few hundred bytes: more
// than this per photo row of the database member, plus this much, is not a
// manifest of that library.
constexpr std::uint64_t kManifestBytesPerPhoto = 4096;
constexpr std::uint64_t kManifestBaseBytes = 1ull << 20;
constexpr const char* kManifestRecord = "struct BackupManifest";
constexpr const char* kEntryRecord = "struct PhotoEntry";

// ---- manifest reading ----

struct ParseError {
  std::string text;
};

std::string kind_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void wrong(const json& v, std::string_view expected) {
  throw ParseError{fmt::format("invalid type: {}, expected {}", kind_text(v), expected)};
}

// The fields of a record given as an object (by key, others ignored) or as
// an array of exactly its fields in order.
std::vector<const json*> record_fields(const json& v, const char* record, std::vector<const char*> names) {
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_array()) {
    if (v.size() != names.size())
      throw ParseError{fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, names.size())};
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) wrong(v, record);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) throw ParseError{fmt::format("missing field `{}`", names[i])};
    out[i] = &*it;
  }
  return out;
}

std::int64_t as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_unsigned()) throw ParseError{fmt::format("invalid value: integer `{}`, expected i64", v.dump())};
  wrong(v, "i64");
}

std::string as_string(const json& v) {
  if (!v.is_string()) wrong(v, "a string");
  return v.get<std::string>();
}

}  // namespace

BackupManifest parse_manifest(std::string_view text) {
  try {
    const json doc = json::parse(text.begin(), text.end());
    const auto f = record_fields(doc, kManifestRecord,
                                 {"version", "created_at", "library_id", "library_name", "library_root", "photo_count",
                                  "photos"});
    BackupManifest m;
    const json& ver = *f[0];
    if (!ver.is_number_integer()) wrong(ver, "u32");
    if (ver.is_number_unsigned() ? ver.get<std::uint64_t>() > UINT32_MAX : ver.get<std::int64_t>() < 0 ||
                                                                                ver.get<std::int64_t>() > UINT32_MAX)
      throw ParseError{fmt::format("invalid value: integer `{}`, expected u32", ver.dump())};
    m.version = static_cast<std::uint32_t>(ver.get<std::int64_t>());
    m.created_at = as_string(*f[1]);
    m.library_id = as_i64(*f[2]);
    m.library_name = as_string(*f[3]);
    m.library_root = as_string(*f[4]);
    m.photo_count = as_i64(*f[5]);
    if (!f[6]->is_array()) wrong(*f[6], "a sequence");
    m.photos.reserve(f[6]->size());
    for (const json& e : *f[6]) {
      const auto g = record_fields(e, kEntryRecord, {"sha256", "relative_path", "size_bytes"});
      m.photos.push_back({as_string(*g[0]), as_string(*g[1]), as_i64(*g[2])});
    }
    return m;
  } catch (const json::exception& e) {
    throw AppError::invalid(fmt::format("manifest parse: {}", e.what()));
  } catch (const ParseError& e) {
    throw AppError::invalid(fmt::format("manifest parse: {}", e.text));
  }
}

namespace {

// ---- the database member ----

std::string sqlite_uri(const fs::path& p) {
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?mode=ro&immutable=1";
}

[[noreturn]] void not_a_library(std::string_view why) {
  throw AppError::invalid(fmt::format("backup database is not a GlimmerDeck library: {}", why));
}

// What every SQLite database file starts with.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// A member may unpack to more than this only at a plausible ratio: a
// database compresses well, but not a thousandfold.
constexpr std::uint64_t kPlainSizeLimit = 64ull << 20;
constexpr std::uint64_t kMaxRatio = 1000;

// Refuses, before it is unpacked, a member that would unpack to more than
// kPlainSizeLimit at an implausible ratio. `what` names it in the message.
void check_member_ratio(const exporting::ZipReader& zip, const std::string& member, std::string_view what) {
  const std::uint64_t declared = zip.declared_size(member);
  const std::uint64_t packed = zip.compressed_size(member);
  // declared > kMaxRatio × packed, without the product overflowing.
  if (declared > kPlainSizeLimit && packed <= (declared - 1) / kMaxRatio) {
    throw AppError::invalid(
        fmt::format("backup {} is refused: it declares {} bytes packed into {} bytes", what, declared, packed));
  }
}

// Refuses, before anything is unpacked, a database member that cannot be a
// database or would unpack to an implausible size.
void check_database_member(const exporting::ZipReader& zip, const std::string& member) {
  check_member_ratio(zip, member, "database member");
  std::string head;
  try {
    head = zip.read_prefix(member, kSqliteHeader.size());
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("copy db: {}", e.text()));
  }
  if (head != kSqliteHeader) not_a_library("the database member does not start with the SQLite header");
}

// Opens the extracted database read-only (no schema code trusted) and checks
// it is a library this program can run on.
std::unique_ptr<db::Connection> open_checked(const fs::path& staging, std::uint32_t live_page_size) {
  std::unique_ptr<db::Connection> c;
  try {
    c = std::make_unique<db::Connection>(fs::path(sqlite_uri(staging)), db::Connection::Flags::ReadOnly);
    sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    {
      db::Statement st = c->prepare("PRAGMA quick_check");
      std::string first;
      int rows = 0;
      while (st.step()) {
        if (rows++ == 0) first = st.opt_text(0).value_or("");
      }
      if (rows != 1 || first != "ok") not_a_library(fmt::format("integrity check failed: {}", first));
    }
    const auto tables = c->query_i64(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('libraries', 'photos', 'settings', 'schema_version')");
    if (tables != 4) not_a_library("tables libraries, photos, settings and schema_version are required");
    const auto version = c->query_i64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    const auto ours = db::migration_table().back().version;
    if (version > ours) not_a_library(fmt::format("schema version {} is newer than this app's {}", version, ours));
    const auto page_size = c->query_i64("PRAGMA page_size");
    if (live_page_size == 0 || page_size != static_cast<std::int64_t>(live_page_size))
      not_a_library(fmt::format("page size {} differs from the library's {}", page_size, live_page_size));
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::Invalid) throw;
    not_a_library(e.text());
  }
  return c;
}

std::string utc_stamp() {
  const auto c = util::civil_from_unix(util::unix_now());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// `glimmerdeck.db.pre-restore-<UTC time>` beside the live database; a second
// restore within the same second gets a counter rather than overwriting.
fs::path keep_copy_path(const fs::path& db_path) {
  const std::string base = db_path.string() + ".pre-restore-" + utc_stamp();
  fs::path p = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(p, ec)); ++n) p = fmt::format("{}-{}", base, n);
  return p;
}

}  // namespace

namespace {

// The manifest, bounded before a byte of it is unpacked: by the ratio rule
// of the database member and by what `photo_rows` photos can need.
BackupManifest read_manifest(const exporting::ZipReader& zip, std::uint64_t photo_rows) {
  const std::string member = "manifest.json";
  check_member_ratio(zip, member, "manifest");
  const std::uint64_t cap = kManifestBaseBytes + kManifestBytesPerPhoto * std::min<std::uint64_t>(photo_rows, 1ull << 40);
  const std::uint64_t declared = zip.declared_size(member);
  if (declared > cap)
    throw AppError::invalid(fmt::format("backup manifest is refused: it declares {} bytes, more than {} for {} photos",
                                        declared, cap, photo_rows));
  std::string text;
  try {
    text = zip.read(member, cap);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("read manifest: {}", e.text()));
  }
  BackupManifest manifest = parse_manifest(text);
  if (manifest.version > kManifestVersion)
    throw AppError::invalid(
        fmt::format("backup version {} is newer than this app supports ({})", manifest.version, kManifestVersion));
  return manifest;
}

}  // namespace

BackupImportReport import_backup(const std::string& backup_zip, db::SharedConnection& conn, const fs::path& db_path,
                                 const std::string& originals_root) {
  // Opened once, checked (never the live database, nothing but a regular
  // file), and handed to libzip as that very file.
  std::optional<file_safety::InputFile> archive;
  try {
    archive.emplace(file_safety::open_input(backup_zip, "the backup", file_safety::kStreamedInput, db_path));
  } catch (const file_safety::InputOpenError& e) {
    throw AppError::other(fmt::format("open backup: {}", std::strerror(e.error())));
  }
  std::optional<exporting::ZipReader> zip;
  try {
    zip.emplace(fs::path(archive->fd_path()));
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::Io) throw AppError::other(fmt::format("open backup: {}", e.text()));
    throw AppError::other(fmt::format("read zip: {}", e.text()));
  }
  for (const auto& name : zip->names()) {
    if (exporting::unsafe_member_name(name))
      throw AppError::invalid(fmt::format("backup archive member has an unsafe name: {}", util::lossy_utf8(name)));
  }
  if (!zip->contains("manifest.json")) throw AppError::invalid("backup missing manifest.json");
  const std::string member = "db/glimmerdeck.db";
  // Without a database member the manifest is bounded as for no photos, and
  // still read first, so its own faults are the ones reported.
  if (!zip->contains(member)) {
    read_manifest(*zip, 0);
    throw AppError::invalid("backup missing db/glimmerdeck.db");
  }
  check_database_member(*zip, member);
  // The live file is read only through its connection: another descriptor
  // of it, once closed, would drop the locks SQLite holds for this process.
  std::uint32_t live_page_size = 0;
  {
    auto live = conn.lock();
    live_page_size = static_cast<std::uint32_t>(live->query_i64("PRAGMA page_size"));
  }
  const fs::path folder = db_path.parent_path();
  Snapshot staged(folder, "glimmerdeck-restore.db");
  try {
    const std::uint64_t declared = zip->declared_size(member);
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) == 0 && static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize < declared)
      throw AppError::io(fmt::format("{} bytes do not fit in the free space of {}", declared, util::path_text(folder)));
    zip->extract(member, staged.path());
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("copy db: {}", e.text()));
  }
  std::unique_ptr<db::Connection> source = open_checked(staged.path(), live_page_size);
  const BackupManifest manifest =
      read_manifest(*zip, static_cast<std::uint64_t>(source->query_i64("SELECT COUNT(*) FROM photos")));
  zip.reset();
  archive.reset();

  // Hashing the candidates is the slow part: it runs before the live
  // database is locked.
  const RelinkPlan plan = plan_relinks(manifest, originals_root, db_path, *source);
  BackupImportReport report;
  report.photos_in_manifest = static_cast<std::int64_t>(manifest.photos.size());
  report.originals_found = plan.found;
  report.originals_missing = plan.missing;
  report.missing_sample = plan.missing_sample;

  {
    auto live = conn.lock();
    const fs::path keep_path = keep_copy_path(db_path);
    try {
      // Written under a temporary name and renamed when whole: a kill
      // half-way leaves no torn copy under the name a user would trust.
      Snapshot keep(keep_path);
      keep.copy_from(live.get());
      keep.leave_wal();
      keep.commit();
    } catch (const AppError& e) {
      throw AppError::other(fmt::format("write live db: keeping a copy of the library failed: {}", e.text()));
    }
    try {
      copy_database(*source, live.get());
    } catch (const AppError& e) {
      throw AppError::other(fmt::format("write live db: {}", e.text()));
    }
    try {
      relink(live.get(), manifest.library_id, plan);
    } catch (const AppError& e) {
      throw AppError::other(fmt::format("write live db: {}", e.text()));
    }
    core::logger("glimmerdeck_lib::backup")
        ->info("library database restored from {} (previous database kept as {}); restart the app to load it",
               util::path_text(backup_zip), util::path_text(keep_path));
  }
  source.reset();
  return report;
}

}  // namespace glimmerdeck::backup
