/*
 * Turns an AuthState into JSON text and back, and keeps that text in one of two places: an entry
 * of the credential store, or a file named after the key. Saving, loading and deleting each ask
 * keyring_disabled() again, so a token saved under one setting is not looked for under the other.
 * On the file path the JSON goes through protect_for_user before writing and through
 * unprotect_for_user after reading, while the credential entry receives the JSON itself. Failures
 * are rethrown as AppError with a prefix that names the failed stage.
 */
#include "cloud/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/error.h"
#include "core/known_folders.h"
#include "cloud/credential_backend.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace fs = std::filesystem;

bool is_source_uuid(std::string_view key) { return util::is_uuid_text(key); }

bool keyring_disabled() {
  const char* v = std::getenv("GLIMMERDECK_DISABLE_KEYRING");
  if (!v) return false;
  std::string_view s(v);
  if (s == "1") return true;
  // The length test runs first, so only four-character values are copied and lower-cased; "TRUE"
  // counts, while an empty value or "yes" does not.
  return s.size() == 4 && util::ascii_lower(std::string(s)) == "true";
}

fs::path auth_fallback_path(std::string_view key) {
  if (!is_source_uuid(key)) throw AppError::other("invalid token key");
  fs::path base;
  if (auto local = core::data_home()) base = *local;
  else base = core::temp_dir();
  fs::path dir = base / "glimmerdeck" / "auth_fallback";
  std::error_code ec;
  // The error_code overload keeps a failure from throwing, so the path is returned even when the
  // folder could not be made.
  fs::create_directories(dir, ec);
  // Only this user may list or open the token files.
  ::chmod((base / "glimmerdeck").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir / (std::string(key) + ".json");
}

namespace {

// The failing component's own text (an AppError without its prefix).
std::string component_text(const std::exception& e) {
  if (const auto* a = dynamic_cast<const AppError*>(&e)) return a->text();
  return e.what();
}

// Reads errno at the moment of the call, so nothing that may change errno can run between the
// failed operation and this.
std::string errno_text() { return std::strerror(errno); }

// Always 0600; the failure's text is the system's alone.
void write_private_file(const fs::path& path, const std::string& bytes) {
  try {
    file_safety::write_file_atomic(path, bytes, {.mode = 0600});
  } catch (const file_safety::AtomicFileError& e) {
    throw std::runtime_error(std::strerror(e.error()));
  }
}

// The credential-store entry of a source's token; a store that cannot be
// opened is "keyring init: {}".
std::unique_ptr<CredentialEntry> open_token_entry(std::string_view key) {
  try {
    return open_credential_entry(kTokenService, key);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("keyring init: {}", component_text(e)));
  }
}

}  // namespace

void save_auth(std::string_view key, const AuthState& auth) {
  std::string json;
  try {
    json = write_auth_state(auth);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("serialize auth: {}", component_text(e)));
  }
  if (keyring_disabled()) {
    try {
      // The path is built inside the try, so a bad key comes out as "auth file write: invalid
      // token key"; load_auth builds it outside and lets the text through without a prefix.
      const fs::path path = auth_fallback_path(key);
      write_private_file(path, protect_for_user(json));
    } catch (const std::exception& e) {
      throw AppError::other(fmt::format("auth file write: {}", component_text(e)));
    }
    return;
  }
  const auto entry = open_token_entry(key);
  try {
    entry->set(json);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("keyring write: {}", component_text(e)));
  }
}

std::optional<AuthState> load_auth(std::string_view key) {
  std::string text;
  if (keyring_disabled()) {
    const fs::path path = auth_fallback_path(key);
    struct stat sb;
    // Checked before opening, so that a missing file gives an empty result while a file that
    // exists but cannot be opened is an error.
    if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw AppError::other(fmt::format("auth file read: {}", errno_text()));
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) throw AppError::other("auth file read: read failed");
    }
    // Content that starts with '{' is taken as JSON as it stands; anything else, an empty file
    // included, goes through unprotect_for_user.
    if (!bytes.empty() && bytes.front() == '{') {
      text = std::move(bytes);
    } else {
      try {
        text = unprotect_for_user(bytes);
      } catch (const std::exception& e) {
        throw AppError::other(fmt::format("auth file read: {}", component_text(e)));
      }
    }
    // Text that the lossy conversion changes held invalid UTF-8, so the comparison finds it before
    // the JSON is parsed.
    if (util::lossy_utf8(text) != text) throw AppError::other("auth file read: stream did not contain valid UTF-8");
  } else {
    const auto entry = open_token_entry(key);
    std::optional<std::string> secret;
    try {
      secret = entry->get();
    } catch (const std::exception& e) {
      throw AppError::other(fmt::format("keyring read: {}", component_text(e)));
    }
    if (!secret) return std::nullopt;
    text = std::move(*secret);
  }
  try {
    return read_auth_state(text);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("deserialize auth: {}", component_text(e)));
  }
}

void delete_auth(std::string_view key) {
  if (keyring_disabled()) {
    try {
      const fs::path path = auth_fallback_path(key);
      std::error_code ec;
      fs::remove(path, ec);
    } catch (const AppError&) {
      // A key that names no file has nothing to remove.
    }
    return;
  }
  // Opened outside the try: a store that cannot be opened still throws "keyring init: …", while a
  // failed removal is swallowed.
  const auto entry = open_token_entry(key);
  try {
    entry->remove();
  } catch (const std::exception&) {
  }
}

}  // namespace glimmerdeck::cloud
