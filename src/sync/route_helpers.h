#pragma once
// What every /sync route shares: query parameters, who is calling (Bearer
// device, device header, the pair-key proof), the pair key, the default
// library and the one procedure that stores a photo received from elsewhere.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "lan/lan_http.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::sync {

// The decoded value of the first `key` pair of the query string; none when
// absent or when its decoded bytes are not UTF-8.
std::optional<std::string> query_param(std::string_view target, std::string_view key);

// A trusted peer named by a request.
struct AuthedPeer {
  std::string device_id;
  std::string public_key;
};
// "Authorization: Bearer <id>" naming a trusted device (whole value when the
// prefix is not exactly "Bearer "; trimmed). Names only: proves nothing.
std::optional<AuthedPeer> authenticate_bearer(const lan::LanRequest& req, const db::DbHandle& db);

// This device's private key and the peer's public key → pair key; none on any failure.
std::optional<std::string> peer_shared_key(std::string_view peer_public_key);

// A Bearer peer that also proved the pair key with X-Sync-Proof over this
// request (`body_sha`: hex SHA-256 of the body read, "" for none). Returns
// the peer and the pair key, or none.
struct ProvedPeer {
  AuthedPeer peer;
  std::string shared_key;
};
std::optional<ProvedPeer> authenticate_bearer_proved(const lan::LanRequest& req, const db::DbHandle& db,
                                                     std::string_view body_sha);

// The mobile device header: (device id, pair key). Throws Invalid "missing
// X-Glimmerdeck-Device", "unknown or untrusted device", Other "missing local
// private key", or the key derivation's error.
std::pair<std::string, std::string> authenticate_device_header(const lan::LanRequest& req, const db::DbHandle& db);
// The pair key of a trusted device; none when the id is empty, names no
// trusted device, or no key can be derived.
std::optional<std::string> trusted_device_key(const db::DbHandle& db, const std::string& device_id);

// Which live rows hold a content hash, as a peer may learn it. A hash held
// by a row that is locked for sharing (privacy/lock_rule.h) is never
// revealed, even when another live row holds the same bytes.
enum class HashHolder { None, Visible, Locked };
HashHolder hash_holder(db::Connection& conn, const std::string& sha);

// Checks X-Sync-Proof for a device whose pair key is known.
bool request_proved(const lan::LanRequest& req, const std::string& device_id, std::string_view shared_key,
                    std::string_view body_sha);

// The default library's id, else 1.
std::int64_t default_library_id(db::Connection& conn);

// The extension a received photo is stored with: the text after the last "."
// of the name's last component (split at "/" and "\"), case kept; none, or one
// holding ":", "/", "\", NUL or longer than 16 bytes, gives "jpg".
std::string stored_extension(std::string_view filename);

struct ReceivedPhoto {
  std::string_view bytes;
  std::string sha256;
  std::string filename;
  std::optional<std::string> captured_at;
  std::string uuid;
  std::int64_t size = 0;
  std::string activity_kind;
  std::string activity_title;
  // The caller's bookkeeping, run under the lock after the photo row.
  std::function<void(db::Connection&)> bookkeeping;
};
// Writes `<inbox>/<sha>.<ext>` (temporary name, then rename), then under the
// lock inserts the photo row (INSERT OR IGNORE; orientation 0), runs the
// bookkeeping and records the activity. Throws on a file write error and on
// a real insert error; the bookkeeping's and activity's errors are ignored.
// Returns the stored path.
std::string store_received_photo(const db::DbHandle& db, const ReceivedPhoto& photo);

// Writes the row and the rest of a received photo whose file is already in
// place at `path` (as store_received_photo does after its write).
void record_received_photo(const db::DbHandle& db, const ReceivedPhoto& photo, const std::string& path);

// A content hash as the library stores it: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

// A received photo written to the inbox while it arrives: a temporary name
// beside its final name `<inbox>/<sha>.<ext>`, renamed into place by commit()
// so that no reader ever sees half a photo under the final name, and a
// transfer cut short leaves nothing there; removed when dropped before that.
class InboxFile {
 public:
  // Throws AppError Invalid for a hash that is not is_sha256_hex (the name
  // is formed from it before its bytes are checked), AppError Io when the
  // temporary file cannot be created.
  InboxFile(std::string_view sha256, std::string_view filename);
  // Throws AppError Io on a write error.
  void write(const char* data, std::size_t size) { file_.write(std::string_view(data, size)); }
  // Closes and renames into place; returns the final path. Throws AppError Io.
  std::string commit() {
    file_.commit();
    return file_.target().string();
  }

 private:
  file_safety::AtomicFile file_;
};

// The whole file, read in one pass from the one descriptor the input opener
// checked; none (with the system's text, or the opener's refusal of the
// library database or a file that is not regular, in `error`) when it cannot
// be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path, std::string& error);

// The body of a pairing request, desktop or mobile: the same record under
// different key names. Each key names a text; `code` and the public key are
// required, the device id and name too unless `optional_id_and_name` (then
// absent or null leaves them unset). Throws std::exception with the JSON
// reader's message.
struct PairingKeys {
  const char* device_id;
  const char* name;
  const char* public_key;
  bool optional_id_and_name;
};
struct PairingBody {
  std::string code;
  std::string public_key;
  std::optional<std::string> device_id;
  std::optional<std::string> name;
};
PairingBody read_pairing_body(std::string_view body, const PairingKeys& keys);

// Reply helpers.
lan::LanReply reply_json(int status, std::string json);
// {"error": printed} as a plain-text reply.
lan::LanReply reply_error_object(int status, const std::string& printed);
// A route's own failure: `detail` (which can name local paths and tables)
// goes to the log, the peer gets 500 with the route's fixed `text`.
lan::LanReply failure_reply(std::string_view text, std::string_view detail);

}  // namespace glimmerdeck::sync
