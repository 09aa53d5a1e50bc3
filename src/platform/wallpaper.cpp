/*
 * Drives the gsettings command-line tool to change the desktop background. set_desktop_wallpaper
 * checks the image, lists the schema's keys, writes the URI and then reads it back, with a
 * separate child process for each gsettings step. The key listing from the first run is kept,
 * since it decides both whether the desktop is supported and which keys get written. A step that
 * fails throws, so the later ones do not run.
 */
#include "platform/wallpaper.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "platform/process.h"
#include "util/text.h"

namespace glimmerdeck::platform {

namespace fs = std::filesystem;

namespace {

const char* const kNotSupported = "wallpaper: not supported on this desktop";

// A tool that cannot be started throws from run_process, while one that fails or runs past ten
// seconds comes back as a result, so callers must test success().
ProcessResult run_gsettings(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  ProcessOptions opts;
  opts.stdout_mode = ChildOutput::Capture;
  opts.stderr_mode = ChildOutput::Capture;
  opts.timeout = std::chrono::seconds(10);
  return run_process(args, opts);
}

bool has_key(const std::string& listing, std::string_view key) {
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    // Compares the whole trimmed line, because a substring search would find picture-uri inside
    // picture-uri-dark.
    if (util::trim(std::string_view(listing).substr(pos, end - pos)) == key) return true;
    pos = end + 1;
  }
  return false;
}

std::string failure_text(const ProcessResult& r) {
  // Tested first, because a killed child has exit code -1, which would say nothing about the
  // time-out.
  if (r.timed_out) return "gsettings timed out";
  std::string err = util::trim(util::lossy_utf8(r.stderr_text));
  if (!err.empty()) return err;
  return "gsettings exited with status " + std::to_string(r.exit_code);
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F. A space (0x20) becomes
  // %20, and é (C3 A9) becomes %C3%A9.
  for (unsigned char c : absolute_path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void set_desktop_wallpaper(std::string_view path_text, const std::string& gsettings) {
  fs::path path{std::string(path_text)};
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw AppError::not_found(std::string(path_text));

  // Look the schema up before touching it: a missing schema must be a clean
  // "not supported", never a crash of the tool or a silent no-op.
  ProcessResult keys;
  try {
    keys = run_gsettings(gsettings, {"list-keys", kWallpaperSchema});
  } catch (const AppError&) {
    throw AppError::other(kNotSupported);
  }
  if (!keys.success() || !has_key(keys.stdout_text, "picture-uri")) throw AppError::other(kNotSupported);

  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::string uri = file_uri(absolute.lexically_normal().native());

  std::vector<std::string> targets{"picture-uri"};
  if (has_key(keys.stdout_text, "picture-uri-dark")) targets.emplace_back("picture-uri-dark");
  for (const auto& key : targets) {
    ProcessResult set = run_gsettings(gsettings, {"set", kWallpaperSchema, key, uri});
    if (!set.success()) throw AppError::other("wallpaper: " + failure_text(set));
  }
  // The tool exits 0 even when its backend could not store the change (no
  // session bus, read-only database), so read the value back before
  // reporting success.
  ProcessResult got = run_gsettings(gsettings, {"get", kWallpaperSchema, "picture-uri"});
  if (!got.success()) throw AppError::other("wallpaper: " + failure_text(got));
  // gsettings prints a string value in single quotes. The URI itself cannot contain one, as
  // file_uri turns it into %27, so a plain comparison is enough.
  if (util::trim(got.stdout_text) != "'" + uri + "'")
    throw AppError::other("wallpaper: the desktop did not keep the new setting");
}

}  // namespace glimmerdeck::platform
