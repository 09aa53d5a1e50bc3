/*
 * Turns the folder and file names of a foreign library into a path and looks up the photo stored
 * under it. The two steps depend on each other: the look-up compares bytes, so the join must spell
 * the path just as the scan did.
 */
#include "import/foreign.h"

namespace glimmerdeck::import {

namespace fs = std::filesystem;

std::optional<fs::path> foreign_media_path(const fs::path& base, std::string_view folder, std::string_view file) {
  auto dot_name = [](std::string_view s) { return s == "." || s == ".."; };
  if (file.empty() || dot_name(file) || file.find('/') != std::string_view::npos) return std::nullopt;
  fs::path out = base;
  // Takes one component per turn: "2024//05/" yields "2024", an empty part that is skipped, and
  // "05", after which nothing is left.
  while (!folder.empty()) {
    const auto slash = folder.find('/');
    const std::string_view part = folder.substr(0, slash);
    if (dot_name(part)) return std::nullopt;
    if (!part.empty()) out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
  out /= fs::path(std::string(file));
  return out;
}

std::optional<std::int64_t> photo_at_path(db::Connection& conn, std::int64_t library_id, const fs::path& path) {
  try {
    auto st = conn.prepare_cached("SELECT id FROM photos WHERE library_id = ?1 AND path = ?2 AND is_virtual = 0");
    st->bind_all(library_id, std::string_view(path.native()));
    if (!st->step()) return std::nullopt;
    return st->get_i64(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace glimmerdeck::import
