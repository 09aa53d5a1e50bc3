/*
 * Holds the steps the sync routes have in common, from working out who is calling to storing what
 * was sent. Caller checks start from a trusted row in sync_devices, derive the pair key from its
 * public key and the local private key, and can then test the request's proof. Received photos go
 * to the inbox first and into the photos table second, under the database lock. The rest reads
 * request bodies and files and shapes replies.
 */
#include "sync/route_helpers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "file_safety/input_file.h"
#include "core/logging.h"
#include "core/paths.h"
#include "privacy/lock_rule.h"
#include "diagnostics/activity.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/proof.h"
#include "util/mime.h"
#include "util/text.h"
#include "util/url.h"

namespace glimmerdeck::sync {

namespace fs = std::filesystem;

namespace {

std::string trim_ws(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  // Peers build these URLs themselves: keys are matched as written, "+" is a
  // literal plus, and the query stops at a second "?".
  const auto query = util::target_query(target, util::QueryEnd::SecondQuestion);
  if (!query) return std::nullopt;
  for (const auto& pair : util::split_query(*query)) {
    if (pair.key != key) continue;
    std::string decoded = util::percent_decode(pair.value, util::UrlForm::Percent);
    // Text that changes under lossy_utf8 was not valid UTF-8. For example, "%FF" decodes to a lone
    // byte FF and gives none. The first pair with the key decides; later ones are not tried.
    if (util::lossy_utf8(decoded) != decoded) return std::nullopt;
    return decoded;
  }
  return std::nullopt;
}

std::optional<AuthedPeer> authenticate_bearer(const lan::LanRequest& req, const db::DbHandle& db) {
  auto value = req.header("Authorization");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // The match is exact: "Bearer abc" looks up "abc", while "bearer abc" is looked up whole as an
  // id.
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  std::string id = trim_ws(v);
  if (id.empty()) return std::nullopt;
  try {
    auto conn = db->lock();
    auto st = conn->prepare_cached(
        "SELECT device_id, public_key FROM sync_devices WHERE device_id = ?1 AND is_trusted = 1 LIMIT 1");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return AuthedPeer{st->get_text(0), st->get_text(1)};
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> peer_shared_key(std::string_view peer_public_key) {
  auto priv = device_private_key();
  if (!priv || priv->empty()) return std::nullopt;
  try {
    return derive_shared_key(*priv, peer_public_key);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool request_proved(const lan::LanRequest& req, const std::string& device_id, std::string_view shared_key,
                    std::string_view body_sha) {
  auto proof = req.header(kProofHeader);
  if (!proof) return false;
  // A successful check records the nonce in the process-wide cache, so a second call for the same
  // request returns false. Call this, or authenticate_bearer_proved, once per request and keep the
  // result.
  return verify_proof(shared_key, *proof, req.method, req.target, body_sha, device_id, util::unix_now(),
                      proof_replay_cache());
}

std::optional<ProvedPeer> authenticate_bearer_proved(const lan::LanRequest& req, const db::DbHandle& db,
                                                     std::string_view body_sha) {
  auto peer = authenticate_bearer(req, db);
  if (!peer) return std::nullopt;
  auto key = peer_shared_key(peer->public_key);
  if (!key) return std::nullopt;
  if (!request_proved(req, peer->device_id, *key, body_sha)) return std::nullopt;
  return ProvedPeer{std::move(*peer), std::move(*key)};
}

std::pair<std::string, std::string> authenticate_device_header(const lan::LanRequest& req, const db::DbHandle& db) {
  auto id = req.header("X-Glimmerdeck-Device");
  if (!id) throw AppError::invalid("missing X-Glimmerdeck-Device");
  std::string public_key;
  std::optional<std::string> priv;
  {
    // The lock covers the row lookup and the private key read, and is released at the end of this
    // block, before the key derivation.
    auto conn = db->lock();
    try {
      auto st = conn->prepare_cached(
          "SELECT public_key FROM sync_devices WHERE device_id = ?1 AND is_trusted = 1 LIMIT 1");
      st->bind(1, *id);
      if (!st->step()) throw AppError::invalid("unknown or untrusted device");
      public_key = st->get_text(0);
    } catch (const AppError& e) {
      // The "unknown or untrusted" error thrown just above lands here too and is passed on; any
      // other kind, such as a database error, is turned into the same answer.
      if (e.kind() == AppError::Kind::Invalid) throw;
      throw AppError::invalid("unknown or untrusted device");
    }
    priv = device_private_key();
    if (!priv || priv->empty()) throw AppError::other("missing local private key");
  }
  return {*id, derive_shared_key(*priv, public_key)};
}

std::optional<std::string> trusted_device_key(const db::DbHandle& db, const std::string& device_id) {
  if (device_id.empty()) return std::nullopt;
  std::optional<std::string> public_key;
  try {
    auto conn = db->lock();
    public_key =
        conn->query_opt_text("SELECT public_key FROM sync_devices WHERE device_id = ?1 AND is_trusted = 1 LIMIT 1",
                             device_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!public_key) return std::nullopt;
  // The connection lock ended with the try block, so the key is derived without holding it.
  return peer_shared_key(*public_key);
}

// Sorting by the lock flag in descending order puts a locked row first, so one row answers for
// all. With two live rows flagged 0 and 1, the 1 is read and the result is Locked. Deleted rows
// are ignored, so a hash held only by those gives None. The alias passed to file_locked_sql must
// match the one in FROM.
HashHolder hash_holder(db::Connection& conn, const std::string& sha) {
  auto st = conn.prepare_cached("SELECT " + privacy::file_locked_sql("p") +
                                " AS l FROM photos p WHERE sha256 = ?1 AND deleted_at IS NULL ORDER BY l DESC LIMIT 1");
  st->bind(1, sha);
  if (!st->step()) return HashHolder::None;
  return st->opt_i64(0).value_or(0) != 0 ? HashHolder::Locked : HashHolder::Visible;
}

std::int64_t default_library_id(db::Connection& conn) {
  try {
    auto st = conn.prepare_cached("SELECT id FROM libraries WHERE is_default = 1 LIMIT 1");
    // Type 1 is SQLITE_INTEGER. No default row, another column type and a database error all end
    // in the fallback.
    if (st->step() && st->column_type(0) == 1) return st->get_i64(0);
  } catch (const AppError&) {
  }
  return 1;
}

std::string stored_extension(std::string_view filename) {
  auto slash = filename.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = last.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension: ".profile" gives "jpg",
  // while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return "jpg";
  std::string_view ext = last.substr(dot + 1);
  // The explicit length 4 is needed to include the NUL, where a plain C string would end.
  if (ext.size() > 16 || ext.find_first_of(std::string_view(":/\\\0", 4)) != std::string_view::npos) return "jpg";
  return std::string(ext);
}

// The file is in place before its row is written, so no row points at a file that was never
// finished. If the insert then throws, the file stays in the inbox. The caller answers for sha256
// and size agreeing with bytes, as neither is derived from them here.
std::string store_received_photo(const db::DbHandle& db, const ReceivedPhoto& photo) {
  InboxFile file(photo.sha256, photo.filename);
  file.write(photo.bytes.data(), photo.bytes.size());
  std::string path = file.commit();
  record_received_photo(db, photo, path);
  return path;
}

void record_received_photo(const db::DbHandle& db, const ReceivedPhoto& photo, const std::string& path) {
  std::string ext = stored_extension(photo.filename);
  std::string mime(util::mime_for_extension(ext));
  auto conn = db->lock();
  std::int64_t library = default_library_id(*conn);
  // When OR IGNORE skips a conflicting row, nothing is reported and the steps below still run, so
  // the bookkeeping cannot assume that a row with this uuid exists.
  conn->execute(
      "INSERT OR IGNORE INTO photos (uuid, library_id, path, filename, extension, mime_type, size_bytes, sha256, "
      "captured_at, orientation, is_video, is_raw, is_live_photo, imported_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0, 0, 0, CURRENT_TIMESTAMP)",
      photo.uuid, library, path, photo.filename, ext, mime, photo.size, photo.sha256, photo.captured_at);
  // Calling an empty std::function would throw, hence the test. The callback runs with the lock
  // held and should use the connection it is given. If it fails with an AppError, the photo row
  // stays.
  if (photo.bookkeeping) {
    try {
      photo.bookkeeping(*conn);
    } catch (const AppError&) {
    }
  }
  try {
    diagnostics::record_activity(*conn, photo.activity_kind, photo.activity_title, std::nullopt);
  } catch (const AppError&) {
  }
}

// Upper case is refused, not folded, so a hash has one spelling in file names and rows.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// `<inbox>/<sha>.<ext>`; the hash is checked first because it names the file.
fs::path inbox_target(std::string_view sha256, std::string_view filename) {
  if (!is_sha256_hex(sha256)) throw AppError::invalid("bad sha256");
  return core::resolve_sync_inbox_dir() / (std::string(sha256) + "." + stored_extension(filename));
}

}  // namespace

// The target is formed before file_ is constructed, so a bad hash throws before a temporary file
// exists.
InboxFile::InboxFile(std::string_view sha256, std::string_view filename) : file_(inbox_target(sha256, filename)) {}

std::optional<std::string> read_file_bytes(const std::string& path, std::string& error) {
  // One descriptor, checked by the opener: the bytes sent are those of the
  // file that was judged a regular file and not the library database.
  try {
    return file_safety::open_input(path, "the photo").read_all();
  } catch (const file_safety::InputOpenError& e) {
    // The path goes through lossy_utf8 because file names may hold bytes that are not UTF-8. On
    // success, error is left untouched.
    error = AppError::from_errno(e.error(), "open " + util::lossy_utf8(path)).printed();
  } catch (const AppError& e) {
    error = e.printed();
  }
  return std::nullopt;
}

PairingBody read_pairing_body(std::string_view body, const PairingKeys& keys) {
  auto j = nlohmann::json::parse(body);
  if (!j.is_object()) throw std::runtime_error("expected a JSON object");
  PairingBody out;
  out.code = j.at("code").get<std::string>();
  out.public_key = j.at(keys.public_key).get<std::string>();
  // In optional mode only an absent or null value is let through as unset; a number, for instance,
  // still makes get throw, as it does in required mode.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!keys.optional_id_and_name) return j.at(key).get<std::string>();
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  out.device_id = text(keys.device_id);
  out.name = text(keys.name);
  return out;
}

lan::LanReply reply_json(int status, std::string json) {
  auto r = lan::LanReply::bytes(status, std::move(json));
  r.add_header("Content-Type: application/json");
  return r;
}

lan::LanReply failure_reply(std::string_view text, std::string_view detail) {
  core::logger("glimmerdeck_lib::sync::routes")->error("lan route failed ({}): {}", text, detail);
  return lan::LanReply::text(500, std::string(text));
}

lan::LanReply reply_error_object(int status, const std::string& printed) {
  nlohmann::json j;
  j["error"] = printed;
  // The replace handler matters because printed errors can quote file names that are not UTF-8, on
  // which dump would otherwise throw.
  return lan::LanReply::text(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace glimmerdeck::sync
