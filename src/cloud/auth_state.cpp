/*
 * Turns an AuthState into JSON text and back. Writing puts each field under its own key; reading
 * parses the text, checks its overall shape, then takes the two required fields and after them the
 * optional ones. The first problem found ends the reading with an exception, so a caller gets no
 * half-filled state.
 */
#include "cloud/auth_state.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/json_read.h"
#include "util/json.h"
#include "util/tracked_json.h"

namespace glimmerdeck::cloud {

std::string reader_message_without_input(std::string_view message) {
  // Without the marker find() gives npos, and substr() then keeps the whole message.
  std::string m(message.substr(0, message.find("; last read")));
  return m;
}

std::string write_auth_state(const AuthState& s) {
  Json j = Json::object();
  j["access_token"] = s.access_token;
  j["refresh_token"] = opt_json(s.refresh_token);
  j["expires_at"] = s.expires_at;
  j["scope"] = opt_json(s.scope);
  j["account_id"] = opt_json(s.account_id);
  j["account_email"] = opt_json(s.account_email);
  return dump_json(j);
}

AuthState read_auth_state(std::string_view text) {
  util::ParsedJson parsed;
  try {
    // Shallow on purpose: the record has no nested values.
    parsed = util::parse_json_tracking(text, 8);
  } catch (const util::JsonSyntaxError& e) {
    throw std::runtime_error(reader_message_without_input(e.what()));
  }
  const nlohmann::json& obj = parsed.value;
  if (!obj.is_object()) throw std::runtime_error("expected an object");
  // Checked before any field is read, because the parsed object holds just one value per key and
  // no longer shows the repeat.
  if (!parsed.duplicate_keys.empty()) {
    throw std::runtime_error(
        fmt::format("duplicate field `{}`", util::pointer_last_key(parsed.duplicate_keys.front())));
  }
  AuthState s;
  auto at = obj.find("access_token");
  if (at == obj.end()) throw std::runtime_error("missing field `access_token`");
  if (!at->is_string()) throw std::runtime_error("invalid type for `access_token`, expected a string");
  s.access_token = at->get<std::string>();
  auto ex = obj.find("expires_at");
  if (ex == obj.end()) throw std::runtime_error("missing field `expires_at`");
  // The unsigned test must come first, since is_number_integer() is true for unsigned values too.
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 is caught by the
  // limit here, while -5 takes the next branch and 1.5 is refused as a wrong type.
  if (ex->is_number_unsigned()) {
    const auto u = ex->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error("invalid value for `expires_at`, expected i64");
    s.expires_at = static_cast<std::int64_t>(u);
  } else if (ex->is_number_integer()) {
    s.expires_at = ex->get<std::int64_t>();
  } else {
    throw std::runtime_error("invalid type for `expires_at`, expected i64");
  }
  s.refresh_token = jsonr::opt_text(obj, "refresh_token", jsonr::TypeNaming::KeyOnly);
  s.scope = jsonr::opt_text(obj, "scope", jsonr::TypeNaming::KeyOnly);
  s.account_id = jsonr::opt_text(obj, "account_id", jsonr::TypeNaming::KeyOnly);
  s.account_email = jsonr::opt_text(obj, "account_email", jsonr::TypeNaming::KeyOnly);
  return s;
}

}  // namespace glimmerdeck::cloud
