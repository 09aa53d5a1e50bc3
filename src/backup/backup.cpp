#include "backup/backup.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include <fmt/format.h>

#include "file_safety/input_file.h"
#include "backup/snapshot.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "export/zip_writer.h"
#include "util/json_writer.h"
#include "util/parallel.h"
#include "util/text.h"

namespace glimmerdeck::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadme =
    "GlimmerDeck library backup\n"
    "==========================\n"
    "\n"
    "This archive contains your library DATABASE (albums, tags, edits,\n"
    "people, all metadata) but NOT the original photo files.\n"
    "\n"
    "To restore on a new machine:\n"
    "\n"
    "  1. Install GlimmerDeck.\n"
    "  2. Copy your photos folder onto the new drive.\n"
    "  3. In GlimmerDeck: Settings \u2192 Backup \u2192 Restore from backup.\n"
    "  4. Pick this ZIP and point at the photos folder.\n"
    "\n"
    "Manifest version 1.\n";

std::string json_string(std::string_view s) {
  std::string out;
  util::append_json_string(out, s);
  return out;
}

std::string other_with(std::string_view prefix, const AppError& e) { return fmt::format("{}: {}", prefix, e.text()); }

}  // namespace

std::string_view readme_text() { return kReadme; }


namespace {

// The manifest text in parts: the head, the photo entries in blocks
// formatted in parallel, the tail.
std::vector<std::string> manifest_parts(const BackupManifest& m) {
  std::string head;
  head += "{\n";
  head += fmt::format("  \"version\": {},\n", m.version);
  head += fmt::format("  \"created_at\": {},\n", json_string(m.created_at));
  head += fmt::format("  \"library_id\": {},\n", m.library_id);
  head += fmt::format("  \"library_name\": {},\n", json_string(m.library_name));
  head += fmt::format("  \"library_root\": {},\n", json_string(m.library_root));
  head += fmt::format("  \"photo_count\": {},\n", m.photo_count);
  if (m.photos.empty()) {
    head += "  \"photos\": []\n}";
    return {std::move(head)};
  }
  head += "  \"photos\": [\n";
  constexpr std::size_t kBlock = 4096;
  const std::size_t n = m.photos.size();
  std::vector<std::string> parts((n + kBlock - 1) / kBlock + 2);
  parts.front() = std::move(head);
  util::parallel_each(parts.size() - 2, [&](std::size_t b) {
    std::string& text = parts[b + 1];
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    text.reserve((end - b * kBlock) * 176);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const PhotoEntry& p = m.photos[i];
      text += "    {\n      \"sha256\": ";
      util::append_json_string(text, p.sha256);
      text += ",\n      \"relative_path\": ";
      util::append_json_string(text, p.relative_path);
      text += ",\n      \"size_bytes\": ";
      util::append_json_integer(text, p.size_bytes);
      text += i + 1 < n ? "\n    },\n" : "\n    }\n";
    }
  });
  parts.back() = "  ]\n}";
  return parts;
}

bool exists_here(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A name whose look-up could find an entry that the folder's listing does
// not show under a name equal to it up to ASCII letter case: non-ASCII
// (Unicode folding, normalisation) or a short-name alias ("~").
bool needs_own_lookup(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '~') return true;
  return false;
}

// sidecar_path() as text, without building a path for the common names (a
// last component that is not empty and does not start with a dot).
std::string sidecar_text(const std::string& photo_path) {
  const auto slash = photo_path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (start == photo_path.size() || photo_path[start] == '.') return sidecar_path(photo_path).string();
  const auto dot = photo_path.rfind('.');
  const std::size_t stem_end = dot != std::string::npos && dot > start ? dot : photo_path.size();
  std::string out;
  out.reserve(stem_end + 4);
  out.append(photo_path, 0, stem_end);
  out += ".xmp";
  return out;
}

// For each photo: its sidecar path when something exists there (as lstat
// sees it) and its hash makes a safe member name, else empty. Paths are
// grouped by folder and each folder is listed once, in parallel: a folder
// that does not exist holds nothing; a name missing from the listing, even
// with ASCII letter case ignored, does not exist; any other name (and every
// name of a folder that cannot be listed or lists a non-ASCII name) is looked
// up itself, so the answer is the look-up's on any file system.
std::vector<std::string> sidecars_present(const std::vector<PhotoEntry>& photos) {
  const std::size_t n = photos.size();
  std::vector<std::string> side(n);
  util::parallel_each(n, [&](std::size_t i) {
    const PhotoEntry& p = photos[i];
    // A hash that is not a plain name would make a member the restore refuses.
    if (p.sha256.find_first_of("/\\") != std::string::npos || exporting::unsafe_member_name("xmp/" + p.sha256 + ".xmp"))
      return;
    side[i] = sidecar_text(p.relative_path);
  });
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < n; ++i) {
    if (side[i].empty()) continue;
    const auto cut = side[i].rfind('/');
    const std::string_view folder =
        cut == std::string::npos ? std::string_view(".") : std::string_view(side[i]).substr(0, cut == 0 ? 1 : cut);
    by_folder[folder].push_back(i);
  }
  std::vector<std::pair<std::string_view, std::vector<std::size_t>*>> folders;
  folders.reserve(by_folder.size());
  for (auto& [folder, members] : by_folder) folders.emplace_back(folder, &members);

  std::vector<char> present(n, 0);
  util::parallel_each(folders.size(), [&](std::size_t f) {
    const std::string folder(folders[f].first);
    const std::vector<std::size_t>& members = *folders[f].second;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // nothing can be in it
      for (const std::size_t i : members) present[i] = exists_here(side[i]) ? 1 : 0;
      return;
    }
    std::unordered_set<std::string> listed;
    bool listable = true;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (needs_own_lookup(e->d_name)) listable = false;
      listed.insert(util::ascii_lower(e->d_name));
    }
    if (errno != 0) listable = false;
    ::closedir(dir);
    for (const std::size_t i : members) {
      const std::string_view name = std::string_view(side[i]).substr(side[i].rfind('/') + 1);  // npos + 1 == 0
      if (listable && !needs_own_lookup(name) && listed.count(util::ascii_lower(std::string(name))) == 0) continue;
      present[i] = exists_here(side[i]) ? 1 : 0;
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (!present[i]) side[i].clear();
  return side;
}

}  // namespace

std::string manifest_json(const BackupManifest& m) {
  const std::vector<std::string> parts = manifest_parts(m);
  std::size_t size = 0;
  for (const std::string& part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string& part : parts) out += part;
  return out;
}

fs::path sidecar_path(const std::string& photo_path) { return fs::path(photo_path).replace_extension("xmp"); }

void add_sidecars(exporting::ZipWriter& zip, const std::vector<PhotoEntry>& photos,
                  const std::vector<std::string>& sidecars) {
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (sidecars[i].empty()) continue;
    const fs::path side(sidecars[i]);
    std::string bytes;
    try {
      // Never the library database, nor a FIFO that would hang the backup.
      bytes = file_safety::open_input(side, "the sidecar", file_safety::kSideFileCap).read_all();
    } catch (const AppError&) {
    }
    try {
      zip.add_bytes("xmp/" + photos[i].sha256 + ".xmp", bytes);  // false: a member of that name is already in
    } catch (const AppError&) {
      // A sidecar that cannot be added is left out; the backup goes on.
    }
  }
}

std::string last_component(std::string_view stored_path) {
  const auto cut = stored_path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? stored_path : stored_path.substr(cut + 1));
}

BackupExportResult export_backup(db::SharedConnection& conn, const fs::path& db_path, std::int64_t library_id,
                                 const std::string& dest_zip, std::chrono::nanoseconds* lock_held) {
  BackupManifest manifest;
  manifest.library_id = library_id;
  const fs::path folder = db_path.parent_path();
  Snapshot snapshot(folder, "glimmerdeck-backup-snapshot.db");
  snapshot.open_scratch();
  {
    auto live = conn.lock();
    const auto locked_at = std::chrono::steady_clock::now();
    {
      db::Statement cp = live->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      cp.step();  // one row (busy, frames, checkpointed); none of it is needed
    }
    try {
      db::Statement st = live->prepare("SELECT name, root_path FROM libraries WHERE id = ?1");
      st.bind(1, library_id);
      if (!st.step()) throw AppError::db(std::string(kNoRowsText));
      manifest.library_name = st.get_text(0);
      manifest.library_root = st.get_text(1);
    } catch (const AppError& e) {
      throw AppError::other(fmt::format("library {} not found: {}", library_id, e.text()));
    }
    snapshot.copy_from(live.get());
    if (lock_held) *lock_held = std::chrono::steady_clock::now() - locked_at;
  }

  // The snapshot is the same state the lock saw: its rows make the manifest.
  {
    snapshot.leave_wal();
    db::Connection& snap = snapshot.connection();
    // The device's private key never leaves the machine (it lives in the
    // credential store; an old row is dropped and its page wiped).
    snap.execute_batch("PRAGMA secure_delete = ON; DELETE FROM settings WHERE key = 'sync.private_key';");
    db::Statement st = snap.prepare(
        "SELECT COALESCE(sha256, ''), path, size_bytes\n"
        "FROM photos\n"
        "WHERE library_id = ?1 AND deleted_at IS NULL");
    st.bind(1, library_id);
    db::each_readable_row(
        st, [&] { manifest.photos.push_back({st.get_text(0), st.get_text(1), st.get_i64(2)}); },
        db::StepFailure::Throws);
    snapshot.close();
  }
  manifest.photo_count = static_cast<std::int64_t>(manifest.photos.size());
  const std::vector<std::string> sidecars = sidecars_present(manifest.photos);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  manifest.created_at = util::rfc3339_utc(secs.count(), static_cast<std::uint32_t>((now - secs).count() %
                                                                              1000000000));  // ns clock on Linux

  const fs::path dest(dest_zip);
  std::optional<exporting::ZipWriter> zip;
  try {
    zip.emplace(dest);
  } catch (const AppError& e) {
    throw AppError::other(other_with("create backup zip", e));
  }
  using Step = exporting::ZipMemberError::Step;
  try {
    zip->add_parts("manifest.json", manifest_parts(manifest));
  } catch (const exporting::ZipMemberError& e) {
    throw AppError::other(other_with(e.step() == Step::Start ? "zip manifest" : "zip write manifest", e));
  }
  try {
    zip->add_file("db/glimmerdeck.db", snapshot.path());
  } catch (const exporting::ZipMemberError& e) {
    const char* prefix = e.step() == Step::Start  ? "zip db"
                         : e.step() == Step::Open ? "open db"
                         : e.step() == Step::Read ? "read db"
                                                  : "zip write db";
    throw AppError::other(other_with(prefix, e));
  }
  add_sidecars(*zip, manifest.photos, sidecars);
  try {
    zip->add_bytes("README.txt", std::string(kReadme));
  } catch (const AppError& e) {
    throw AppError::other(other_with("zip readme", e));
  }
  try {
    zip->finish();
  } catch (const AppError& e) {
    throw AppError::other(other_with("zip finalize", e));
  }
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  return {util::path_text(dest), ec ? 0 : static_cast<std::uint64_t>(size)};
}

}  // namespace glimmerdeck::backup
