#include "backup/relink.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "util/sha256.h"

namespace glimmerdeck::backup {
namespace fs = std::filesystem;

// Named, not anonymous: the core is compiled in unity batches, where a
// neighbour's file-local names would clash.
namespace relink_detail {

// The components of `path` below `root`, compared component by component;
// nothing when `path` is not under `root` or a component would climb out.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  if (root.empty() || !root.is_absolute() || !path.is_absolute()) return std::nullopt;
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") continue;
    if (*p == "..") return std::nullopt;
    rest /= *p;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Why an original was not linked, weakest first: a later candidate's reason
// replaces an earlier one only when it says more.
enum class Why { NotFound, Unreadable, NotRegular, DifferentBytes, Taken, PathHeld, NoChecksum };

const char* why_text(Why w) {
  switch (w) {
    case Why::NotFound: return "not found";
    case Why::Unreadable: return "cannot be read";
    case Why::NotRegular: return "not a regular file";
    case Why::DifferentBytes: return "different bytes";
    case Why::Taken: return "its file is linked to another photo";
    case Why::PathHeld: return "its file's path belongs to another photo";
    case Why::NoChecksum: return "no checksum recorded";
  }
  return "not found";
}

struct Original {
  std::string path;  // as stored
  std::string sha256;
  std::int64_t size = 0;
  std::optional<fs::path> relative;  // below the backed-up root
  std::optional<std::string> found;  // where its bytes are
  Why why = Why::NotFound;
};

using FileId = std::pair<dev_t, ino_t>;

class Finder {
 public:
  explicit Finder(const fs::path& db_path) : db_path_(db_path) {}

  // True when `candidate` holds `o`'s bytes and no other original took it;
  // the file is then taken for `o`.
  bool try_candidate(Original& o, const fs::path& candidate) {
    Why why = Why::NotFound;
    if (check(o, candidate, why)) {
      o.found = candidate.string();
      return true;
    }
    if (why > o.why) o.why = why;
    return false;
  }

 private:
  bool check(const Original& o, const fs::path& candidate, Why& why) {
    std::optional<file_safety::InputFile> file;
    try {
      file.emplace(file_safety::open_input(candidate, "the original", file_safety::kStreamedInput, db_path_));
    } catch (const file_safety::InputOpenError& e) {
      why = e.error() == ENOENT || e.error() == ENOTDIR ? Why::NotFound : Why::Unreadable;
      return false;
    } catch (const AppError&) {
      why = Why::NotRegular;  // a folder, a device, the library database
      return false;
    }
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) {
      why = Why::Unreadable;
      return false;
    }
    const FileId id{st.st_dev, st.st_ino};
    if (taken_.count(id)) {
      why = Why::Taken;
      return false;
    }
    if (o.size < 0 || file->size() != static_cast<std::uint64_t>(o.size)) {
      why = Why::DifferentBytes;
      return false;
    }
    std::string digest;
    try {
      digest = util::sha256_of_descriptor(file->fd());
    } catch (const AppError&) {
      why = Why::Unreadable;
      return false;
    }
    if (!same_hex(digest, o.sha256)) {
      why = Why::DifferentBytes;
      return false;
    }
    taken_.insert(id);
    return true;
  }

  fs::path db_path_;
  std::set<FileId> taken_;
};

}  // namespace relink_detail

RelinkPlan plan_relinks(const BackupManifest& manifest, const std::string& originals_root, const fs::path& db_path,
                        db::Connection& restored) {
  using namespace relink_detail;
  // One original per stored path, in manifest order; `entry_of[i]` is the
  // original of manifest entry i.
  std::vector<Original> originals;
  std::vector<std::size_t> entry_of;
  entry_of.reserve(manifest.photos.size());
  {
    std::unordered_map<std::string, std::size_t> index;
    for (const PhotoEntry& p : manifest.photos) {
      auto [it, fresh] = index.emplace(p.relative_path, originals.size());
      if (fresh) {
        Original o;
        o.path = p.relative_path;
        o.relative = below(fs::path(manifest.library_root), fs::path(p.relative_path));
        originals.push_back(std::move(o));
      }
      Original& o = originals[it->second];
      // A copy without a checksum does not stand for the file.
      if (o.sha256.empty() && !p.sha256.empty()) {
        o.sha256 = p.sha256;
        o.size = p.size_bytes;
      }
      entry_of.push_back(it->second);
    }
  }

  Finder finder(db_path);
  const fs::path root(originals_root);
  auto pending = [](const Original& o) { return !o.found && o.why != Why::NoChecksum; };
  for (Original& o : originals)
    if (o.sha256.empty()) o.why = Why::NoChecksum;
  // Exact places first, so a file in its own place is never taken by
  // another original of the same name found by name.
  for (Original& o : originals)
    if (pending(o) && !o.relative && fs::path(o.path).is_absolute()) finder.try_candidate(o, fs::path(o.path));
  if (!originals_root.empty()) {
    for (Original& o : originals)
      if (pending(o) && o.relative) finder.try_candidate(o, root / *o.relative);
    for (Original& o : originals) {
      if (!pending(o)) continue;
      const std::string name = last_component(o.path);
      // Only a plain name looks inside the folder ("..", "." or nothing would not).
      if (name.empty() || name == "." || name == "..") continue;
      const fs::path at = root / name;
      if (o.relative && at == root / *o.relative) continue;  // already tried
      finder.try_candidate(o, at);
    }
  }

  // A target that is the path of a row that stays where it is cannot be
  // used; dropping one move may strand another, so this runs until stable.
  // (Targets held by rows that move away are fine: relink trades places.)
  std::unordered_map<std::string, bool> held;
  auto path_held = [&](const std::string& p) {
    auto it = held.find(p);
    if (it != held.end()) return it->second;
    const bool h = restored.query_i64("SELECT COUNT(*) FROM photos WHERE library_id = ?1 AND path = ?2 AND "
                                      "is_virtual = 0",
                                      manifest.library_id, p) > 0;
    held.emplace(p, h);
    return h;
  };
  for (bool changed = true; changed;) {
    changed = false;
    std::unordered_set<std::string> moving_away;
    for (const Original& o : originals)
      if (o.found && *o.found != o.path) moving_away.insert(o.path);
    for (Original& o : originals) {
      if (!o.found || *o.found == o.path) continue;
      if (!moving_away.count(*o.found) && path_held(*o.found)) {
        o.found.reset();
        o.why = Why::PathHeld;
        changed = true;
      }
    }
  }

  RelinkPlan plan;
  bool inside = false;
  bool inside_all_found = true;
  for (const Original& o : originals) {
    if (o.relative) {
      inside = true;
      if (!o.found) inside_all_found = false;
    }
    if (o.found && *o.found != o.path) plan.moves.emplace_back(o.path, *o.found);
  }
  for (std::size_t i : entry_of) {
    const Original& o = originals[i];
    if (o.found) {
      ++plan.found;
    } else {
      ++plan.missing;
      if (plan.missing_sample.size() < kMissingSampleSize)
        plan.missing_sample.push_back(fmt::format("{} ({})", o.path, why_text(o.why)));
    }
  }
  if (inside && inside_all_found && !originals_root.empty()) plan.new_root = originals_root;
  return plan;
}

void relink(db::Connection& conn, std::int64_t library_id, const RelinkPlan& plan) {
  db::Transaction tx(conn);
  // Rows may trade places (a's file found at b's old path and b's at a's),
  // so every moving row first steps aside to a name no stored path has, and
  // only then takes its target. A row that cannot take its target fails the
  // whole relink instead of being passed over.
  auto aside = [](std::size_t i) { return fmt::format("\x01relinking\x01{}", i); };
  for (std::size_t i = 0; i < plan.moves.size(); ++i)
    conn.execute("UPDATE photos SET path = ?1 WHERE library_id = ?2 AND path = ?3", aside(i), library_id,
                 plan.moves[i].first);
  for (std::size_t i = 0; i < plan.moves.size(); ++i)
    conn.execute("UPDATE photos SET path = ?1 WHERE library_id = ?2 AND path = ?3", plan.moves[i].second, library_id,
                 aside(i));
  if (plan.new_root) conn.execute("UPDATE libraries SET root_path = ?1 WHERE id = ?2", *plan.new_root, library_id);
  tx.commit();
}

}  // namespace glimmerdeck::backup
