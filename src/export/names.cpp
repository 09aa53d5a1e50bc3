/*
 * Builds the relative output name of each exported photo and keeps the names of one run apart.
 * output_name checks the pattern, expands it or falls back to the stem, appends the extension and
 * then examines the finished path, since substituted text may add what the pattern alone did not
 * show. The caller passes that result to UniqueNames, which holds the only state here: the
 * lower-cased names handed out so far. The other functions depend on their arguments alone.
 */
#include "export/names.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::exporting {
namespace {

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), value);
    // Searching resumes after the inserted value, so a value that contains the token itself cannot
    // keep the loop running.
    at += value.size();
  }
}

// The width is a minimum: 7 at width 3 gives "007", while 1234 at width 3 stays "1234".
std::string padded(std::uint32_t n, int width) { return fmt::format("{:0{}}", n, width); }

}  // namespace

std::string file_stem(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // Only the last full stop counts, so "a.tar.gz" has the stem "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(filename);
  return std::string(filename.substr(0, dot));
}

std::string sanitize_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string output_extension(std::string_view kind, std::string_view source_path) {
  if (kind == "original") {
    const std::string name = std::filesystem::path(source_path).filename().string();
    const auto dot = name.rfind('.');
    // With nothing usable after a full stop, as in "photo" or "photo.", the name falls back to
    // "jpg". Otherwise the source's own spelling is kept: "A.CR2" gives "CR2".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "jpg";
    return name.substr(dot + 1);
  }
  if (kind == "webp") return "webp";
  if (kind == "png") return "png";
  return "jpg";
}

std::string expand_pattern(std::string_view pattern, std::string_view base, std::uint32_t n,
                           std::string_view camera, const std::optional<std::string>& captured_at) {
  std::string text(pattern);
  // Only substituted values are sanitised. A slash written in the pattern itself stays a path
  // separator, while one in a stem or camera name becomes '_'.
  replace_all(text, "{name}", sanitize_name_part(base));
  replace_all(text, "{n}", fmt::format("{}", n));
  // The braces belong to the token, so the "{n}" pass above cannot match inside "{nn}".
  replace_all(text, "{nn}", padded(n, 2));
  replace_all(text, "{nnn}", padded(n, 3));
  replace_all(text, "{nnnn}", padded(n, 4));
  replace_all(text, "{camera}", sanitize_name_part(camera));
  if (!captured_at) {
    // An undated photo is named as such rather than with the tokens' own text.
    replace_all(text, "{date:YYYY-MM-DD}", "undated");
    replace_all(text, "{date:YYYYMMDD}", "undated");
  } else if (auto t = util::parse_iso_strict(*captured_at)) {
    replace_all(text, "{date:YYYY-MM-DD}", fmt::format("{:04}-{:02}-{:02}", t->year, t->month, t->day));
    replace_all(text, "{date:YYYYMMDD}", fmt::format("{:04}{:02}{:02}", t->year, t->month, t->day));
    replace_all(text, "{time:HHMM}", fmt::format("{:02}{:02}", t->hour, t->minute));
  }
  return text;
}

void check_rename_pattern(const std::optional<std::string>& pattern) {
  if (!pattern) return;
  if (pattern->find('\0') != std::string::npos)
    throw AppError::invalid("the rename pattern must not contain a NUL character");
  if (pattern->find("..") != std::string::npos)
    throw AppError::invalid(fmt::format("the rename pattern \"{}\" must not contain \"..\"", util::lossy_utf8(*pattern)));
}

std::string output_name(const std::optional<std::string>& pattern, std::string_view filename, std::uint32_t n,
                        std::string_view camera, const std::optional<std::string>& captured_at,
                        std::string_view extension) {
  const std::string base = file_stem(filename);
  check_rename_pattern(pattern);
  std::string name;
  if (pattern && !pattern->empty()) {
    name = expand_pattern(*pattern, base, n, camera, captured_at);
  } else {
    name = base;
  }
  name += '.';
  name += extension;
  const std::filesystem::path rel(name);
  bool refused = rel.is_absolute() || rel.has_root_directory() || rel.has_root_name() ||
                 name.find('\0') != std::string::npos;
  // Only a whole component equal to ".." is refused here, so a stem such as "a..b" still passes
  // when no pattern is given.
  for (const auto& part : rel) {
    if (part == "..") refused = true;
  }
  if (refused) {
    throw AppError::invalid(fmt::format("the rename pattern gives \"{}\", which leaves the destination folder", name));
  }
  return name;
}

std::string UniqueNames::claim(const std::string& name) {
  auto key = [](const std::string& s) { return util::ascii_lower(s); };
  // The insert both tests and reserves the name. Only the key is lower-cased; the caller gets its
  // own spelling back.
  if (taken_.insert(key(name)).second) return name;
  const auto slash = name.find_last_of('/');
  const auto dot = name.rfind('.');
  // The full stop must lie in the last component, and not right after its slash, so "a.b/c" gets
  // its suffix at the end: "a.b/c_2".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string base = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (std::uint64_t i = 2;; ++i) {
    std::string candidate = fmt::format("{}_{}{}", base, i, ext);
    // Suffixed names are reserved too. After "IMG.jpg" twice, the second is "IMG_2.jpg", and a
    // later photo really called "IMG_2.jpg" becomes "IMG_2_2.jpg".
    if (taken_.insert(key(candidate)).second) return candidate;
  }
}

}  // namespace glimmerdeck::exporting
