/*
 * Builds new photo names from a pattern and stores them in the database. For each id the batch
 * function reads the old name, date and camera, splits the name, renders the pattern and writes
 * the result back. Reading and rendering errors skip a photo, while a failed write ends the batch.
 */
#include "metadata/rename.h"

#include <fmt/format.h>

namespace glimmerdeck::metadata {

// Stem plus suffix always gives the name back unchanged: "a.tar.gz" splits into "a.tar" and ".gz".
NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

namespace {

// The token must not be empty, or the search would never advance. Inserted values are not searched
// again for the same token, so a value that contains it cannot loop.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  if (text.find(token) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(token, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(value);
    from = at + token.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string render_name(std::string_view pattern, const RenameInputs& in) {
  std::string text(pattern);
  replace_all(text, "{name}", in.stem);
  // Padding widens to at least the given digits and never truncates.
  replace_all(text, "{n}", fmt::format("{}", in.number));
  // 7 becomes 07 here and 123 stays 123. The closing brace keeps {n} from matching inside {nn}.
  replace_all(text, "{nn}", fmt::format("{:02}", in.number));
  replace_all(text, "{nnn}", fmt::format("{:03}", in.number));
  replace_all(text, "{nnnn}", fmt::format("{:04}", in.number));
  replace_all(text, "{camera}", in.camera);
  if (in.captured) {
    const auto& c = *in.captured;
    replace_all(text, "{date:YYYY-MM-DD}", fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day));
    replace_all(text, "{date:YYYYMMDD}", fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day));
    replace_all(text, "{time:HHMM}", fmt::format("{:02}{:02}", c.hour, c.minute));
    replace_all(text, "{time:HHMMSS}", fmt::format("{:02}{:02}{:02}", c.hour, c.minute, c.second));
  }
  // The size test keeps the subtraction from wrapping. The comparison is case-sensitive, and an
  // empty suffix matches any text, so nothing is added.
  const bool has_suffix = text.size() >= in.suffix.size() &&
                          std::string_view(text).substr(text.size() - in.suffix.size()) == in.suffix;
  if (!has_suffix) text += in.suffix;
  return text;
}

std::int64_t rename_photos_by_pattern(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                      std::string_view pattern) {
  std::int32_t counter = 1;
  std::int64_t renamed = 0;
  // An id listed twice is renamed twice, the second time from its new name: with "{name}_{n}",
  // a.jpg becomes a_1.jpg and then a_1_2.jpg.
  for (std::int64_t id : ids) {
    std::string new_name;
    try {
      auto st = conn.prepare_cached(
          "SELECT p.filename, p.captured_at,\n"
          "                    COALESCE(e.camera_model, e.camera_make, '') AS camera\n"
          "             FROM photos p LEFT JOIN exif e ON e.photo_id = p.id\n"
          "             WHERE p.id = ?1");
      st->bind(1, id);
      if (!st->step()) continue;
      const std::string old_name = st->get_text(0);
      const auto captured_at = st->opt_text(1);
      RenameInputs in;
      auto parts = split_file_name(old_name);
      in.stem = std::move(parts.stem);
      in.suffix = std::move(parts.suffix);
      in.number = counter;
      in.camera = st->get_text(2);
      // Left unset for a photo without a capture time.
      if (captured_at) in.captured = util::parse_iso_strict(*captured_at);
      new_name = render_name(pattern, in);
    } catch (const AppError&) {
      continue;  // unreadable inputs: skipped, no number used up
    }
    // Kept outside the try block, so a failed update reaches the caller instead of counting as a
    // skip.
    conn.execute("UPDATE photos SET filename = ?1 WHERE id = ?2", new_name, id);
    // Wraps like the signed 32-bit counter it is, without undefined behaviour.
    counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
    ++renamed;
  }
  return renamed;
}

}  // namespace glimmerdeck::metadata
