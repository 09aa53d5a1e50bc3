#pragma once
// The token store: each cloud source's AuthState, keyed by the source's uuid,
// in the OS credential store (service "glimmerdeck.cloud"), or, when
// GLIMMERDECK_DISABLE_KEYRING switches that off, in one protected file per
// source. Nothing here logs; no text it produces quotes a token.
#include <filesystem>
#include <optional>
#include <string_view>

#include "cloud/auth_state.h"

namespace glimmerdeck::cloud {

inline constexpr const char* kTokenService = "glimmerdeck.cloud";

// True when GLIMMERDECK_DISABLE_KEYRING is exactly "1" or "true" in any case.
// Read afresh by every call.
bool keyring_disabled();

// <local data>/glimmerdeck/auth_fallback/<key>.json; creates the two folders
// (0700). Throws AppError Other "invalid token key" unless the key is a
// 36-character lower-case UUID, so no key ever names another path.
std::filesystem::path auth_fallback_path(std::string_view key);

// Each throws AppError Other with "serialize auth: …", "auth file write: …",
// "keyring init: …", "keyring write: …", "auth file read: …", "keyring read: …"
// or "deserialize auth: …".
void save_auth(std::string_view key, const AuthState& auth);
// None when nothing is stored for the key.
std::optional<AuthState> load_auth(std::string_view key);
// A missing entry or file is no error.
void delete_auth(std::string_view key);

// Whether `key` has the form of a source uuid (36 characters, lower-case hex
// and hyphens at 8-4-4-4-12).
bool is_source_uuid(std::string_view key);

}  // namespace glimmerdeck::cloud
