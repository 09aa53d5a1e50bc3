#pragma once
// The token state of one cloud source and its stored JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::cloud {

struct AuthState {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // UNIX seconds
  std::optional<std::string> scope;
  std::optional<std::string> account_id;
  std::optional<std::string> account_email;

  bool operator==(const AuthState&) const = default;
};

// Compact JSON, all six keys in order, absent values as null.
std::string write_auth_state(const AuthState& state);

// Strict reading: an object; unknown keys ignored; a repeated key, a missing
// `access_token` or `expires_at`, a value of the wrong type or anything but
// blanks after the closing brace is an error. Throws std::runtime_error whose
// text names the key or the position, never a value: the text is a secret.
AuthState read_auth_state(std::string_view text);

// A JSON reader's message with the quoted input ("; last read: '…'") cut
// off, so that a message about a secret document holds no part of it.
std::string reader_message_without_input(std::string_view message);

}  // namespace glimmerdeck::cloud
