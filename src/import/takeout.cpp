/*
 * Brings in an exported photo folder in two passes: the folder scan creates the rows of the media
 * files, then a walk over the JSON side files puts back what those hold and groups the matched
 * photos into albums named after their parent folders. A side file is read, checked, tied to a
 * media file beside it and from there to a row by its stored path, so the scan has to come first.
 * One that fails a step on the way is passed over and the walk goes on.
 */
#include "import/takeout.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "core/logging.h"
#include "import/foreign.h"
#include "import/import_folder.h"
#include "queries/libraries.h"
#include "util/text.h"
#include "util/tracked_json.h"

namespace glimmerdeck::import {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Nesting limit given to the JSON parser; the members read here sit no deeper than an object
// inside the root object.
constexpr std::size_t kSidecarDepth = 64;

// Relies on the lossy conversion changing only malformed bytes, so any difference means the input
// was not UTF-8.
bool valid_utf8(std::string_view s) { return util::lossy_utf8(s) == s; }

// Folds only A to Z, so 'J' (74) becomes 'j' (106), and compares other bytes exactly, whatever the
// locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The text after the last "."; none when there is no dot or the only one leads the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name that ends in a dot gives an empty extension, not an absent one.
  return name.substr(dot + 1);
}

// A member that is absent or null gives nothing; one of another type throws.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Thrown by the typed readers below and caught in parse_sidecar, so one member of the wrong type
// discards the whole side file, not just that field.
struct Unusable {};

// The timestamp is read through here too, so it must be quoted: "1500000000" is taken, a bare
// 1500000000 throws.
std::optional<std::string> text_member(const nlohmann::json& obj, const char* key) {
  const auto* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Unusable{};
  return v->get<std::string>();
}

std::optional<double> number_member(const nlohmann::json& obj, const char* key) {
  const auto* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw Unusable{};
  return v->get<double>();
}

void emit(core::EventSink& events, std::string_view phase, std::uint64_t processed, std::uint64_t total,
          std::string current) {
  OJson p;
  p["phase"] = phase;
  p["processed"] = processed;
  p["total"] = total;
  p["current"] = std::move(current);
  try {
    events.emit("takeout-progress", p);
  } catch (...) {
    // A failed emission does not stop the import.
  }
}

// Entries under `folder`, recursively, links not followed, unreadable ones passed over.
template <class F>
void walk(const fs::path& folder, F&& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  // Stepping with an error code keeps the walk from throwing; an error ends it, and the entries
  // already visited stand.
  for (; !ec && it != end; it.increment(ec)) visit(*it);
}

// Nothing for a side file that cannot be read, is too large or is not text.
// The opener refuses the library database and special files before any
// descriptor of them exists, however the side file links to them.
std::optional<std::string> read_sidecar(const fs::path& p) {
  std::string text;
  try {
    text = file_safety::open_input(p, "the side file", kMaxSidecarBytes).read_all();
  } catch (const AppError& e) {
    core::logger("glimmerdeck_lib::importer::takeout")->warn("side file passed over: {}", e.printed());
    return std::nullopt;
  }
  // Turned away before parsing, so titles and descriptions taken from the file are valid text when
  // they reach the database.
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// All or nothing: absent or null members leave their fields empty, but a malformed member yields
// no result at all.
std::optional<SidecarPhoto> parse_sidecar(std::string_view text) {
  try {
    auto parsed = util::parse_json_tracking(text, kSidecarDepth);
    // A repeated key would leave it open which value counts, so such a file is refused.
    if (!parsed.duplicate_keys.empty() || !parsed.value.is_object()) return std::nullopt;
    const auto& j = parsed.value;
    SidecarPhoto s;
    s.title = text_member(j, "title");
    s.description = text_member(j, "description");
    if (const auto* t = member(j, "photoTakenTime")) {
      if (!t->is_object()) throw Unusable{};
      s.timestamp = text_member(*t, "timestamp");
    }
    if (const auto* g = member(j, "geoData")) {
      if (!g->is_object()) throw Unusable{};
      s.latitude = number_member(*g, "latitude");
      s.longitude = number_member(*g, "longitude");
    }
    if (const auto* f = member(j, "favorited")) {
      if (!f->is_boolean()) throw Unusable{};
      s.favorited = f->get<bool>();
    }
    return s;
  } catch (const Unusable&) {
    // Unusable has no std::exception base, so the handler below would not catch it.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes an optional sign followed by digits only: "+5" is 5 seconds, while "", "-", " 5" and "5.0"
// give nothing.
std::optional<std::string> takeout_time_text(std::string_view ts) {
  std::string_view digits = ts;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  // from_chars accepts a minus but no plus, which is why the sign was stripped and only "-" put
  // back.
  std::int64_t secs = 0;
  auto [ptr, err] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), secs);
  // A value beyond 64 bits, such as 9223372036854775808, ends here with a range error.
  if (err != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  if (secs < util::kIsoMinUnix || secs > util::kIsoMaxUnix) return std::nullopt;
  return util::iso_text(util::civil_from_unix(secs));
}

OJson TakeoutImportResult::to_json() const {
  OJson j;
  j["photos_imported"] = photos_imported;
  j["metadata_recovered"] = metadata_recovered;
  j["albums_detected"] = albums_detected;
  return j;
}

// "a.jpg.supplemental-meta" gives "a.jpg", and so does "a.jpg.s"; "a.jpg" gives nothing because
// "jpg" does not begin the word.
std::optional<std::string> without_supplemental_suffix(std::string_view stem) {
  // Newer exports name the side file "<file>.supplemental-metadata.json" and
  // cut the whole name at a length limit, so any non-empty leading part of
  // the word may be what is left of it.
  constexpr std::string_view kWord = "supplemental-metadata";
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view tail = stem.substr(dot + 1);
  if (tail.empty() || tail.size() > kWord.size() || kWord.substr(0, tail.size()) != tail) return std::nullopt;
  return std::string(stem.substr(0, dot));
}

// Photos are matched by path whether or not this run created them, so a repeated import recovers
// metadata again and metadata_recovered can exceed photos_imported.
TakeoutImportResult import_takeout_folder(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                                          const fs::path& folder, const ScanHooks& hooks) {
  {
    // Held for the two checks only and released at the closing brace, before scan_folder is given
    // the same handle.
    auto conn = db->lock();
    queries::require_library(*conn, library_id);
    require_folder(*conn, folder);
  }
  TakeoutImportResult result;
  emit(events, "scanning", 0, 0, util::path_text(folder));
  result.photos_imported = scan_folder(events, db, library_id, folder, hooks);
  emit(events, "recovering", 0, 0, "");

  // Counted in a walk of its own so that progress has a total; side files without a matching photo
  // count here but not in `applied`, which may therefore end lower.
  std::uint64_t total = 0;
  walk(folder, [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().native();
    auto ext = extension_of(name);
    if (ext && valid_utf8(*ext) && ascii_iequals(*ext, "json")) ++total;
  });

  std::map<std::string, std::vector<std::int64_t>> albums;
  std::uint64_t applied = 0;
  CompanionFinder companions;
  // Held until the function returns. The events below are emitted meanwhile, so a sink must not
  // wait for this handle.
  auto conn = db->lock();
  {
    walk(folder, [&](const fs::directory_entry& e) {
      std::error_code ec;
      if (!e.is_regular_file(ec)) return;
      const fs::path& sidecar_path = e.path();
      const std::string name = sidecar_path.filename().native();
      auto ext = extension_of(name);
      if (!ext || !ascii_iequals(*ext, "json")) return;
      auto text = read_sidecar(sidecar_path);
      if (!text) return;
      auto sidecar = parse_sidecar(*text);
      if (!sidecar) return;
      // The stem keeps its bytes, as file names do in the library.
      const std::string stem = name.substr(0, name.size() - ext->size() - 1);
      const fs::path dir = sidecar_path.parent_path();
      std::optional<fs::path> media;
      std::vector<std::string> stems{stem};
      if (auto bare = without_supplemental_suffix(stem)) stems.push_back(*bare);
      for (const std::string& base : stems) {
        // The bare name goes first, for stems that already carry the media extension; "a.json"
        // moves on to "a.jpg" and so on. The shortened stem is tried only after every suffix has
        // failed on the full one.
        for (const char* suffix : {"", ".jpg", ".HEIC", ".png", ".mp4"}) {
          if (base.empty() && *suffix == '\0') continue;  // that would name the folder itself
          if (auto found = companions.find(dir, base + suffix)) {
            // Formed from the sidecar's own path, exactly as the scan's walk forms it.
            media = sidecar_path;
            media->replace_filename(found->filename());
            break;
          }
        }
        if (media) break;
      }
      if (!media) return;
      // Found by the bytes the scan stored; the event shows the display text.
      const auto found = photo_at_path(*conn, library_id, *media);
      if (!found) return;
      const std::int64_t id = *found;
      // Empty text leaves the value the row already has.
      if (sidecar->title && !sidecar->title->empty())
        conn->execute("UPDATE photos SET title = ?1 WHERE id = ?2", *sidecar->title, id);
      if (sidecar->description && !sidecar->description->empty())
        conn->execute("UPDATE photos SET description = ?1 WHERE id = ?2", *sidecar->description, id);
      if (sidecar->timestamp) {
        if (auto when = takeout_time_text(*sidecar->timestamp))
          conn->execute("UPDATE photos SET captured_at = ?1 WHERE id = ?2", *when, id);
      }
      // A pair of exact zeros counts as no position; latitude 0 with longitude 10 is kept.
      if (sidecar->latitude && sidecar->longitude && !(*sidecar->latitude == 0.0 && *sidecar->longitude == 0.0)) {
        // The update needs a row to act on; an existing one keeps its other columns.
        conn->execute("INSERT OR IGNORE INTO exif (photo_id) VALUES (?1)", id);
        conn->execute("UPDATE exif SET gps_lat = ?1, gps_lng = ?2 WHERE photo_id = ?3", *sidecar->latitude,
                      *sidecar->longitude, id);
      }
      // Only ever sets the mark: false or absent does not clear a favourite.
      if (sidecar->favorited.value_or(false)) conn->execute("UPDATE photos SET favorite = 1 WHERE id = ?1", id);
      const std::string folder_name = dir.filename().native();
      // Keyed by the last folder name alone, so "x/Trip" and "y/Trip" fill one album.
      if (!folder_name.empty() && valid_utf8(folder_name)) albums[folder_name].push_back(id);
      ++applied;
      if (applied % 50 == 0) emit(events, "recovering", applied, total, util::path_text(*media));
    });

    emit(events, "albums", 0, albums.size(), "");
    for (const auto& [album_name, ids] : albums) {
      // Photos in these folders keep their recovered metadata but get no album.
      if (ascii_iequals(album_name, "archive") || ascii_iequals(album_name, "trash") ||
          ascii_iequals(album_name, "Photos from your Trash"))
        continue;
      // An album of that name is reused, so importing again adds to it instead of creating a
      // second.
      std::optional<std::int64_t> album_id;
      try {
        auto st = conn->prepare_cached("SELECT id FROM albums WHERE name = ?1");
        st->bind_all(album_name);
        if (st->step()) album_id = st->get_i64(0);
      } catch (const AppError&) {
      }
      if (!album_id) {
        conn->execute("INSERT INTO albums (uuid, name, type) VALUES (?1, ?2, 'manual')", util::uuid_v4(), album_name);
        album_id = conn->last_insert_rowid();
      }
      // Two side files can lead to one photo, and a reused album may already hold it; such pairs
      // are ignored.
      for (auto pid : ids)
        conn->execute("INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?1, ?2)", *album_id, pid);
    }
  }
  emit(events, "done", applied, total, "");
  result.metadata_recovered = applied;
  result.albums_detected = albums.size();
  return result;
}

}  // namespace glimmerdeck::import
