/*
 * Keeps the root folders of libraries in SQLite, probes whether they can be reached, and assigns
 * photos to them by path. Volume rows are read through one SELECT and one field table, which also
 * shapes the JSON. A probe looks at the disk with no lock held, and its result is then written
 * back under the lock. Path matching exists both in SQL and in path_under_root, and the two must
 * keep the same rule. Roots are compared as text, so add_volume normalises a root before storing
 * it.
 */
#include "volumes/volumes.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <tuple>

#include "file_safety/own_folders.h"
#include "core/error.h"
#include "db/record_reader.h"
#include "util/path_arg.h"
#include "util/record_fields.h"
#include "util/text.h"

namespace glimmerdeck::volumes {
namespace {

namespace fs = std::filesystem;

// The text stops before FROM. A caller appends the rest and must name the table v, because the
// columns and the photo count refer to it. Photos with deleted_at set are not counted.
constexpr const char* kSelectVolumes =
    "SELECT v.id, v.library_id, v.root_path, v.label, v.status,\n"
    "v.capacity_bytes, v.free_bytes, v.is_default,\n"
    "v.last_seen_at, v.created_at,\n"
    "(SELECT COUNT(*) FROM photos p WHERE p.volume_id = v.id AND p.deleted_at IS NULL) AS photo_count\n";

// Exact text comparison with a separator boundary; a trailing '/' on the root
// is ignored so "/" and "/media/x/" behave as roots.
constexpr const char* kMatchClause =
    "(?2 = root_path OR substr(?2, 1, length(rtrim(root_path, '/')) + 1) = rtrim(root_path, '/') || '/')";

using util::Field;

// A volume as listed and answered: the columns of kSelectVolumes, in order.
// The sizes and the last sighting read as none when unreadable.
constexpr std::tuple kVolumeFields{
    Field<&Volume::id, db::required_i64>{"id"},
    Field<&Volume::library_id, db::required_i64>{"library_id"},
    Field<&Volume::root_path, db::required_text>{"root_path"},
    Field<&Volume::label, db::required_text>{"label"},
    Field<&Volume::status, db::required_text>{"status"},
    Field<&Volume::capacity_bytes, db::loose_i64>{"capacity_bytes"},
    Field<&Volume::free_bytes, db::loose_i64>{"free_bytes"},
    Field<&Volume::is_default, db::required_flag>{"is_default"},
    Field<&Volume::last_seen_at, db::loose_text>{"last_seen_at"},
    Field<&Volume::created_at, db::required_text>{"created_at"},
    Field<&Volume::photo_count, db::required_i64>{"photo_count"},
};

// An unreadable required column throws AppError: list_volumes catches it and drops the row, while
// check_volume lets it reach the caller.
Volume read_volume(const db::Statement& st) { return db::read_record<Volume>(st, kVolumeFields); }

// Links are followed, so a dangling link counts as missing. The error_code overload keeps a file
// system error from throwing.
bool exists_entry(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

// Shares its table with read_volume, so a field added there also needs its column at the same
// place in kSelectVolumes.
Json volume_json(const Volume& v) { return util::record_json(v, kVolumeFields); }

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  DiskSpace d;
  // Both block counts are in units of f_frsize. The cast comes before the multiplication so that
  // the product has 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more than 32
  // bits hold.
  d.total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
  d.available = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  return d;
}

std::string status_for(std::optional<DiskSpace> space) {
  // Unknown space counts as online, and so does a total of 0, which would otherwise be a divisor.
  // The limit is strict: 9 free of 1000 is full, 10 of 1000 is online.
  if (space && space->total > 0 &&
      static_cast<double>(space->available) / static_cast<double>(space->total) < 0.01) {
    return "full";
  }
  return "online";
}

Probe probe_root(const std::string& root) {
  Probe p;
  if (!exists_entry(root)) {
    p.status = "offline";
    return p;
  }
  // A root that exists but whose statvfs call fails is still online, with both sizes left empty.
  const auto space = disk_space(root);
  p.status = status_for(space);
  if (space) {
    // The result fields are signed, so a size above INT64_MAX is cut to it instead of turning
    // negative.
    auto clamp = [](std::uint64_t v) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
    };
    p.capacity_bytes = clamp(space->total);
    p.free_bytes = clamp(space->available);
  }
  return p;
}

bool path_under_root(std::string_view path, std::string_view root) {
  if (path == root) return true;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The root "/" is empty by now, and "/x.jpg" matches because its character 0 is '/'. "/media/x/"
  // is cut to 8 characters, so character 8 of the path must be '/'. The size test comes first and
  // keeps that index inside the path.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// The longest root wins: with "/media" and "/media/cam", the path "/media/cam/1.jpg" belongs to
// the second. This works on the caller's connection and takes no lock itself.
std::optional<std::int64_t> volume_for_path(db::Connection& conn, std::int64_t library_id, std::string_view path) {
  auto st = conn.prepare_cached(std::string("SELECT id FROM library_volumes\nWHERE library_id = ?1 AND ") +
                                kMatchClause + "\nORDER BY length(root_path) DESC LIMIT 1");
  st->bind_all(library_id, path);
  if (!st->step()) return std::nullopt;
  return st->get_i64(0);
}

// Adding a root the library already has returns the existing id, and a label that is not empty
// replaces the old one. A new row is not the default and stays 'unknown' until a check.
std::int64_t add_volume(const db::DbHandle& db, std::int64_t library_id, const std::string& root_path,
                        const std::string& label) {
  // Stored in the lexical form, not resolved through symlinks: scanned paths
  // keep the route they were walked by, and a volume must match them.
  const std::string stored = util::normal_path(root_path);
  if (stored.empty()) throw AppError::invalid("a volume root cannot be empty");
  auto conn = db->lock();
  // Comes before the lookup and the insert, so a refused root changes nothing in the table.
  file_safety::refuse_database_root(conn->path(), stored);
  {
    auto st = conn->prepare_cached("SELECT id FROM library_volumes WHERE library_id = ?1 AND root_path = ?2");
    st->bind_all(library_id, stored);
    if (st->step()) {
      const std::int64_t id = st->get_i64(0);
      if (!label.empty()) {
        try {
          conn->execute("UPDATE library_volumes SET label = ?1 WHERE id = ?2", label, id);
        } catch (const AppError&) {
          // Relabelling is a nicety; the volume exists either way.
        }
      }
      return id;
    }
  }
  conn->execute(
      "INSERT INTO library_volumes (library_id, root_path, label, status, is_default)\n"
      "VALUES (?1, ?2, ?3, 'unknown', 0)",
      library_id, stored, label);
  return conn->last_insert_rowid();
}

// The default volume comes first, the others by id. Status and sizes are the stored ones; no disk
// is touched here.
std::vector<Volume> list_volumes(const db::DbHandle& db, std::int64_t library_id) {
  auto conn = db->lock();
  auto st = conn->prepare_cached(std::string(kSelectVolumes) +
                                 "FROM library_volumes v\nWHERE v.library_id = ?1\nORDER BY v.is_default DESC, v.id ASC");
  st->bind(1, library_id);
  std::vector<Volume> out;
  while (st->step()) {
    try {
      out.push_back(read_volume(*st));
    } catch (const AppError&) {
      // An unreadable row is left out of the listing.
    }
  }
  return out;
}

Volume check_volume(const db::DbHandle& db, std::int64_t volume_id) {
  std::string root;
  {
    auto conn = db->lock();
    root = conn->query_opt_text("SELECT root_path FROM library_volumes WHERE id = ?1", volume_id).value_or("");
  }
  // The probe may wait on a sleeping drive: no lock held.
  const Probe p = probe_root(root);
  auto conn = db->lock();
  // last_seen_at moves only on 'online'; 'offline' and 'full' keep the earlier time. An offline
  // probe carries no sizes, so the earlier numbers do not survive it.
  conn->execute(
      "UPDATE library_volumes\n"
      "SET status = ?1, capacity_bytes = ?2, free_bytes = ?3,\n"
      "last_seen_at = CASE WHEN ?1 = 'online' THEN datetime('now') ELSE last_seen_at END\n"
      "WHERE id = ?4",
      p.status, p.capacity_bytes, p.free_bytes, volume_id);
  auto st = conn->prepare_cached(std::string(kSelectVolumes) + "FROM library_volumes v WHERE v.id IN (?)");
  st->bind(1, volume_id);
  // The row can be deleted while the probe runs without the lock. The UPDATE then changes nothing,
  // and this SELECT finds no row.
  if (!st->step()) throw AppError::other("volume vanished");
  return read_volume(*st);
}

void remove_volume(const db::DbHandle& db, std::int64_t volume_id) {
  auto conn = db->lock();
  std::int64_t library_id = 0;
  bool was_default = false;
  {
    auto st = conn->prepare_cached("SELECT library_id, is_default FROM library_volumes WHERE id = ?1");
    st->bind(1, volume_id);
    if (!st->step()) throw AppError::db(std::string(kNoRowsText));
    library_id = st->get_i64(0);
    was_default = st->get_i64(1) != 0;
  }
  // Counted within the volume's own library, so volumes of other libraries do not make the last
  // one removable.
  const std::int64_t count = conn->query_i64("SELECT COUNT(*) FROM library_volumes WHERE library_id = ?1", library_id);
  if (count < 2) throw AppError::invalid("cannot remove the last volume \u2014 add another first");
  conn->execute("DELETE FROM library_volumes WHERE id = ?1", volume_id);
  // Runs after the DELETE so that the subquery sees only the volumes left: of 3 (the default), 5
  // and 8, removing 3 makes 5 the default.
  if (was_default) {
    conn->execute(
        "UPDATE library_volumes\n"
        "SET is_default = 1\n"
        "WHERE id = (SELECT id FROM library_volumes WHERE library_id = ?1 ORDER BY id LIMIT 1)",
        library_id);
  }
}

void set_default_volume(const db::DbHandle& db, std::int64_t volume_id) {
  auto conn = db->lock();
  const std::int64_t library_id = conn->query_i64("SELECT library_id FROM library_volumes WHERE id = ?1", volume_id);
  // Clearing and setting belong together: a failure between them would otherwise leave the library
  // without a default.
  db::Transaction tx(*conn);
  conn->execute("UPDATE library_volumes SET is_default = 0 WHERE library_id = ?1", library_id);
  conn->execute("UPDATE library_volumes SET is_default = 1 WHERE id = ?1", volume_id);
  tx.commit();
}

std::int64_t backfill_volume_ids(const db::DbHandle& db) {
  std::vector<std::int64_t> libraries;
  {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT id FROM libraries");
    while (st->step()) libraries.push_back(st->get_i64(0));
  }
  std::int64_t total = 0;
  // Ids and roots are copied out first, and the lock is taken anew for each UPDATE, so other users
  // of the connection get a turn in between.
  for (const std::int64_t library_id : libraries) {
    std::vector<std::pair<std::int64_t, std::string>> vols;
    {
      auto conn = db->lock();
      auto st = conn->prepare_cached(
          "SELECT id, root_path FROM library_volumes\nWHERE library_id = ?1 ORDER BY length(root_path) DESC");
      st->bind(1, library_id);
      while (st->step()) vols.emplace_back(st->get_i64(0), st->get_text(1));
    }
    for (const auto& [volume_id, root] : vols) {
      auto conn = db->lock();
      // The order by length matters: "/media/cam" claims "/media/cam/1.jpg" before "/media" is
      // tried, and the NULL test then keeps the shorter root from taking it. Photos that already
      // have a volume are left alone.
      total += conn->execute(
          "UPDATE photos\n"
          "SET volume_id = ?1\n"
          "WHERE volume_id IS NULL\n"
          "AND library_id = ?2\n"
          "AND (path = ?3 OR substr(path, 1, length(rtrim(?3, '/')) + 1) = rtrim(?3, '/') || '/')",
          volume_id, library_id, root);
    }
  }
  return total;
}

std::string library_check_online(const db::DbHandle& db, std::int64_t library_id) {
  std::string root;
  {
    auto conn = db->lock();
    root = conn->query_opt_text("SELECT root_path FROM libraries WHERE id = ?1", library_id).value_or("");
  }
  // Only existence is tested, so a nearly full disk is still "online" here, unlike in probe_root.
  const std::string state = exists_entry(root) ? "online" : "offline";
  auto conn = db->lock();
  conn->execute(
      "UPDATE libraries\n"
      "SET online_state = ?1, last_seen_at = CASE WHEN ?1 = 'online' THEN datetime('now') ELSE last_seen_at END\n"
      "WHERE id = ?2",
      state, library_id);
  return state;
}

void library_set_mount_root(const db::DbHandle& db, std::int64_t library_id, const std::string& new_root) {
  auto conn = db->lock();
  file_safety::refuse_library_root(conn->path(), new_root);
  std::string history = "[]";
  try {
    auto st = conn->prepare_cached("SELECT current_root, historic_roots FROM library_mount_aliases WHERE library_id = ?1");
    st->bind(1, library_id);
    if (st->step()) {
      const std::string current = st->opt_text(0).value_or("");
      const std::string stored = st->opt_text(1).value_or("");
      // Setting the same root again keeps the stored history, so the current root is not added to
      // it.
      if (current == new_root) {
        history = stored;
      } else {
        // The list is rebuilt from the strings of the stored array; text that does not parse, or
        // is no array, gives an empty one. With current "/a", stored ["/b"] and new root "/c", it
        // becomes ["/b","/a"].
        nlohmann::json roots = nlohmann::json::array();
        try {
          auto parsed = nlohmann::json::parse(stored);
          if (parsed.is_array()) {
            for (const auto& item : parsed) {
              if (item.is_string()) roots.push_back(item);
            }
          }
        } catch (const nlohmann::json::exception&) {
        }
        // Moving back and forth between roots must not list one twice.
        bool present = false;
        for (const auto& item : roots) {
          if (item.get<std::string>() == current) present = true;
        }
        if (!present) roots.push_back(current);
        history = dump_json(roots);
      }
    }
  } catch (const AppError&) {
    history = "[]";  // an unreadable alias row counts as none
  }
  // A library has one alias row, so a conflict updates it. The old row is overwritten here, which
  // is why the history is worked out first.
  conn->execute(
      "INSERT INTO library_mount_aliases (library_id, current_root, historic_roots, updated_at)\n"
      "VALUES (?1, ?2, ?3, datetime('now'))\n"
      "ON CONFLICT(library_id) DO UPDATE SET\n"
      "current_root = excluded.current_root,\n"
      "historic_roots = excluded.historic_roots,\n"
      "updated_at = datetime('now')",
      library_id, new_root, history);
  // library_check_online probes this column, so it has to follow current_root.
  conn->execute("UPDATE libraries SET root_path = ?1 WHERE id = ?2", new_root, library_id);
}

}  // namespace glimmerdeck::volumes
