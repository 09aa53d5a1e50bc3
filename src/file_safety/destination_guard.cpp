/*
 * Decides whether a path may be written by comparing it with protected files in two ways: by path,
 * as normalised text and with symlinks resolved, and by device and inode, which sees through hard
 * links. The DestinationGuard constructor works out the forms of folders and inputs once; check()
 * then tests a target against the database, the folders, the photos and the inputs, and throws at
 * the first match. The photo list is kept after its first load, so one guard serves many targets.
 */
#include "file_safety/destination_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/paths.h"
#include "util/path_arg.h"
#include "util/text.h"

namespace glimmerdeck::file_safety {

namespace fs = std::filesystem;

namespace {

// The path with every symlink in its existing part resolved; the lexical
// form when even that fails.
fs::path resolved(const fs::path& p) {
  fs::path at = util::absolute_normal(p);
  std::error_code ec;
  // A dangling link is followed too: writing through it would create the
  // file it names.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) break;
    at = util::absolute_normal(next.is_absolute() ? next : at.parent_path() / next);
  }
  // Resolves the part that exists and appends the rest, so a target not yet created still gets a
  // comparable form: with /l a link to /data, /l/new.jpg becomes /data/new.jpg.
  fs::path c = fs::weakly_canonical(at, ec);
  return ec ? at : c.lexically_normal();
}

// Whether `p` is `folder` or lies anywhere below it.
bool path_within(const fs::path& p, const fs::path& folder) {
  if (folder.empty()) return false;
  auto f = folder.begin();
  auto i = p.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    // Whole components are compared, not characters: /data/lib holds /data/lib/a.jpg but not
    // /data/library/a.jpg. A path that ends before the folder does is not inside it.
    if (i == p.end() || *i != *f) return false;
  }
  return true;
}

// The database file and its companions SQLite or a restore may create.
bool is_database_name(const std::string& name, const std::string& db_name) {
  if (name.compare(0, db_name.size(), db_name) != 0) return false;
  // For library.db, the names library.db-wal and library.db.pre-restore-1 match, library.db2 does
  // not.
  const std::string_view rest = std::string_view(name).substr(db_name.size());
  return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal" ||
         rest.substr(0, std::string_view(".pre-restore-").size()) == ".pre-restore-";
}

}  // namespace

LiveDatabase::LiveDatabase(fs::path database) : database_(std::move(database)) {
  if (!database_.empty()) real_ = resolved(database_);
}

bool LiveDatabase::names(const fs::path& p) const {
  if (real_.empty() || p.empty()) return false;
  const std::string db_name = real_.filename().string();
  const fs::path plain = util::absolute_normal(p);
  for (const fs::path& t : {plain, resolved(p)}) {
    // Name and folder are enough here, so a companion that SQLite has not created yet is matched
    // too.
    if (is_database_name(t.filename().string(), db_name) && resolved(t.parent_path()) == real_.parent_path())
      return true;
  }
  struct stat st {};
  // A hard link under an unrelated name shows itself only by its inode. A missing file fails the
  // stat and matches nothing.
  return ::stat(plain.c_str(), &st) == 0 &&
         is_file(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

bool LiveDatabase::is_file(std::uint64_t dev, std::uint64_t ino) const {
  if (database_.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (::stat((database_.string() + suffix).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
        static_cast<std::uint64_t>(st.st_ino) == ino)
      return true;
  }
  return false;
}

// database_ is built from protect_, not from the moved-from parameter, which relies on the header
// declaring protect_ before database_.
DestinationGuard::DestinationGuard(ProtectedFiles protect, std::vector<std::string> inputs, std::string what)
    : protect_(std::move(protect)), database_(protect_.database), inputs_(std::move(inputs)), what_(std::move(what)) {
  for (const fs::path& f : protect_.folders) {
    if (!f.empty()) folders_.emplace_back(util::absolute_normal(f), resolved(f));
  }
  // Each input's forms once, so checking many targets stays cheap.
  for (const std::string& in : inputs_) {
    const fs::path plain = util::absolute_normal(in), real = resolved(in);
    const std::optional<FileId> id = id_of(plain);
    // Only remembered here; check() does the throwing, so one such input rejects every target.
    input_is_database_ = input_is_database_ || database_.names(plain);
    input_paths_.insert(plain);
    input_paths_.insert(real);
    if (id) input_ids_.insert(*id);
  }
}

std::optional<DestinationGuard::FileId> DestinationGuard::id_of(const fs::path& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void DestinationGuard::check(const fs::path& target) {
  const fs::path plain = util::absolute_normal(target);
  const fs::path real = resolved(target);
  const std::optional<FileId> id = id_of(plain);
  const std::string shown = util::path_text(plain);

  if (database_.names(plain)) throw AppError::invalid(fmt::format("{} names the library database", what_));
  // Reading the live database through a descriptor of our own would, once
  // that descriptor is closed, drop the locks SQLite holds for this process.
  if (input_is_database_) throw AppError::invalid("an input of the request names the library database");

  for (const auto& [f_plain, f_real] : folders_) {
    // Both forms of the target matter: a link inside the folder that points elsewhere is caught by
    // the plain path, a link elsewhere that points into the folder by the resolved one.
    if (path_within(plain, f_plain) || path_within(plain, f_real) || path_within(real, f_plain) ||
        path_within(real, f_real)) {
      throw AppError::invalid(
          fmt::format("{} {} is inside the program's data folder {}", what_, shown, util::path_text(f_plain)));
    }
  }

  // A file that does not exist yet replaces no photo.
  if (id && !library_ && protect_.library_files) {
    library_.emplace();
    for (std::string& f : protect_.library_files()) {
      // A listed file that is gone has no identity and is left out.
      if (auto fid = id_of(f)) library_->emplace(*fid, std::move(f));
    }
  }
  if (id && library_) {
    if (auto it = library_->find(*id); it != library_->end()) {
      throw AppError::invalid(fmt::format("{} {} is the library original {}", what_, shown, util::path_text(it->second)));
    }
  }
  // The paths catch an input that does not exist, the identities one reached through a hard link.
  if (input_paths_.count(plain) || input_paths_.count(real) || (id && input_ids_.count(*id))) {
    throw AppError::invalid(fmt::format("{} names an input of the request", what_));
  }
}

void check_destination(const fs::path& target, const ProtectedFiles& protect, std::vector<std::string> inputs,
                       std::string what) {
  DestinationGuard(protect, std::move(inputs), std::move(what)).check(target);
}

}  // namespace glimmerdeck::file_safety
