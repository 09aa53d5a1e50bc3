/*
 * Serves the requests that other desktops make over the LAN: this device's identity, its photo
 * list, one photo's bytes, a pushed photo, a pairing, and reading or merging a shared album. Apart
 * from device info and pairing, a handler first identifies the peer from the request, then takes
 * the database lock for itself and returns a finished reply. Photo bytes travel encrypted under
 * the key shared with that peer and move in pieces, out through SealedFileStream and in through
 * open_sealed_body. install_sync_routes puts the handlers into the router's table.
 */
#include "sync/routes.h"

#include <climits>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/paths.h"
#include "lan/router.h"
#include "privacy/lock_rule.h"
#include "sync/album_document.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/route_helpers.h"
#include "util/text.h"

namespace glimmerdeck::sync {

using lan::LanReply;
using lan::LanRequest;

namespace {

// With error_handler_t::replace, bytes that are not UTF-8, as a stored filename may hold, become
// U+FFFD; the default handler would throw out of the route.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json identity_json(const DeviceIdentity& id) {
  nlohmann::ordered_json j;
  j["device_id"] = id.device_id;
  j["device_name"] = id.device_name;
  j["public_key"] = id.public_key;
  return j;
}

LanReply unauthorized() { return LanReply::text(401, "unauthorized"); }

// A photo file sealed while it is sent: ciphertext as the file is read, then
// the tag; nothing of it is held whole in memory.
class SealedFileStream final : public lan::ReplyStream {
 public:
  // left_ is set from the member file_, because the move has already emptied the parameter; this
  // works only while file_ is declared before left_. An empty file starts with left_ at 0, so its
  // first read gives the tag alone.
  SealedFileStream(std::unique_ptr<lan::FileBody> file, std::string_view key)
      : file_(std::move(file)), sealer_(key), left_(file_->size()) {}
  const Nonce12& nonce() const { return sealer_.nonce(); }
  std::uint64_t size() const override { return file_->size() + tag_.size(); }

  // Fills out with as much as fits and returns the count; 0 means the end or a failure. A 100-byte
  // file read with cap 64 gives 64 bytes, then 36 of ciphertext plus the 16 of the tag, then 0,
  // which adds up to the 116 that size() reports.
  std::size_t read(char* out, std::size_t cap) override {
    try {
      std::size_t given = 0;
      while (left_ > 0 && given < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - given, left_));
        const std::size_t n = file_->read_at(out + given, want, offset_);
        if (n == 0) return 0;  // the file shrank or fails: the reply is cut
        sealer_.update(out + given, out + given, n);
        given += n;
        offset_ += n;
        left_ -= n;
      }
      if (left_ == 0 && given < cap) {
        // finish() runs once: given < cap makes n at least 1 on this pass, so tag_given_ is above
        // 0 afterwards. The tag may be split: 100 file bytes with cap 110 send 10 tag bytes now
        // and 6 on the next call.
        if (tag_given_ == 0) tag_ = sealer_.finish();
        const std::size_t n = std::min(cap - given, tag_.size() - tag_given_);
        std::memcpy(out + given, tag_.data() + tag_given_, n);
        tag_given_ += n;
        given += n;
      }
      return given;
    } catch (const AppError&) {
      return 0;
    }
  }

 private:
  std::unique_ptr<lan::FileBody> file_;
  BlobSealer sealer_;
  std::uint64_t left_;
  std::uint64_t offset_ = 0;
  std::array<std::uint8_t, 16> tag_{};
  std::size_t tag_given_ = 0;
};

}  // namespace

LanReply route_device_info(LanRequest&, const db::DbHandle& db) {
  auto conn = db->lock();
  try {
    return reply_json(200, dump(identity_json(load_or_create_identity(*conn))));
  } catch (const AppError&) {
    return LanReply::text(500, "err");
  }
}

// The two stages fail differently: a query that cannot be prepared gives a 500, one that breaks
// off midway gives a 200 with a shorter list. A uuid absent from the list is therefore no proof
// that the photo is gone.
LanReply route_manifest(LanRequest& req, const db::DbHandle& db) {
  if (!authenticate_bearer_proved(req, db, "")) return unauthorized();
  auto list = nlohmann::ordered_json::array();
  {
    auto conn = db->lock();
    std::optional<db::Statement> st;
    try {
      // Locked photos never leave this device.
      st.emplace(conn->prepare(
          "SELECT uuid, sha256, captured_at, size_bytes, filename FROM photos p "
          "WHERE deleted_at IS NULL AND is_virtual = 0 AND NOT " + privacy::file_locked_sql("p")));
    } catch (const AppError& e) {
      core::logger("glimmerdeck_lib::sync::routes")->error("lan route failed (manifest): {}", e.printed());
      return reply_error_object(500, "Database error");
    }
    try {
      while (st->step()) {
        // A row whose uuid, size or filename does not have the type read below is left out whole;
        // sha256 and captured_at may be missing and go out as null.
        if (st->column_type(0) != 3 || st->column_type(3) != 1 || st->column_type(4) != 3) continue;
        nlohmann::ordered_json e;
        e["uuid"] = st->get_text(0);
        e["sha256"] = st->column_type(1) == 3 ? nlohmann::ordered_json(st->get_text(1)) : nullptr;
        e["captured_at"] = st->column_type(2) == 3 ? nlohmann::ordered_json(st->get_text(2)) : nullptr;
        e["size_bytes"] = st->get_i64(3);
        e["filename"] = st->get_text(4);
        list.push_back(std::move(e));
      }
    } catch (const AppError&) {
      // The rows read so far are sent.
    }
  }
  return reply_json(200, dump(list));
}

// The database lock is released before the file is opened. The reply "not found" covers unknown,
// deleted and locked photos and a failed query; "file gone" means the row exists but its file does
// not open.
LanReply route_photo_get(LanRequest& req, const db::DbHandle& db, std::string_view sha) {
  auto peer = authenticate_bearer_proved(req, db, "");
  if (!peer) return unauthorized();
  std::string path;
  {
    auto conn = db->lock();
    try {
      // A hash held by a locked photo is refused even when another live row
      // holds the same bytes.
      auto st = conn->prepare_cached(
          "SELECT path, (SELECT COUNT(*) FROM photos p WHERE sha256 = ?1 AND deleted_at IS NULL AND " +
          privacy::file_locked_sql("p") + ") FROM photos WHERE sha256 = ?1 AND deleted_at IS NULL LIMIT 1");
      st->bind(1, sha);
      // The count looks at every live row with this hash, while LIMIT picks one path. With one
      // open and one locked row the count is 1, so the reply is 404 whichever path was picked.
      if (!st->step() || st->get_i64(1) != 0) return LanReply::text(404, "not found");
      path = st->get_text(0);
    } catch (const AppError&) {
      return LanReply::text(404, "not found");
    }
  }
  auto file = lan::FileBody::open(path);
  if (!file) return LanReply::text(404, "file gone");
  // One sealing call's limit, as for any sealed body.
  if (file->size() > static_cast<std::uint64_t>(INT32_MAX)) return LanReply::text(500, "seal");
  std::unique_ptr<SealedFileStream> sealed;
  try {
    sealed = std::make_unique<SealedFileStream>(std::move(file), peer->shared_key);
  } catch (const AppError&) {
    return LanReply::text(500, "seal");
  }
  // The receiver needs the nonce to open the body, which holds only ciphertext and tag. It is read
  // here because the next line moves the stream away.
  const std::string nonce = nonce_hex(sealed->nonce());
  auto r = LanReply::stream(std::move(sealed));
  r.add_header("Content-Type: application/octet-stream");
  r.add_header("X-Nonce: " + nonce);
  return r;
}

namespace {

// What the desktop push needs of its head: a trusted peer and a nonce.
std::optional<LanReply> check_photo_push_head(const LanRequest& req, const db::DbHandle& db) {
  if (!authenticate_bearer(req, db)) return unauthorized();
  if (!parse_nonce_hex(req.header("X-Nonce").value_or(""))) return LanReply::text(400, "bad nonce");
  return std::nullopt;
}

// Opens the sealed body a piece at a time, handing each plaintext piece to
// `sink`; false when it does not open (wrong key, tampered, too short).
bool open_sealed_body(const lan::SpooledBody& body, std::string_view key, const Nonce12& nonce,
                      const std::function<void(std::string_view)>& sink) {
  try {
    BlobOpener opener(key, nonce);
    constexpr std::size_t kPiece = 1 << 20;
    std::string in(kPiece, '\0'), out(kPiece, '\0');
    for (std::uint64_t at = 0; at < body.size();) {
      std::size_t n = body.read_at(in.data(), kPiece, at);
      std::size_t m = opener.update(in.data(), n, out.data());
      if (m > 0) sink(std::string_view(out.data(), m));
      at += n;
    }
    return opener.finish();
  } catch (const AppError&) {
    return false;
  }
}

}  // namespace

// Decides on the headers alone. Cap and spool folder are the ones route_photo_post hands to
// spooled_body, so change them in both places together.
lan::HeadVerdict route_photo_post_head(LanRequest& req, const db::DbHandle& db) {
  lan::HeadVerdict verdict;
  verdict.reply = check_photo_push_head(req, db);
  verdict.plan.cap = lan::kPhotoBodyCap;
  verdict.plan.spool_dir = core::resolve_sync_inbox_dir();
  return verdict;
}

LanReply route_photo_post(LanRequest& req, const db::DbHandle& db) {
  // The sealed body is the proof of the pair key: the Bearer names the peer
  // whose key must open it.
  if (auto refused = check_photo_push_head(req, db)) return std::move(*refused);
  auto peer = authenticate_bearer(req, db);
  if (!peer) return unauthorized();
  std::string photo_uuid = req.header("X-Photo-Uuid").value_or("");
  auto filename_header = req.header("X-Filename");
  std::string filename = filename_header ? *filename_header : photo_uuid + ".jpg";
  auto captured = req.header("X-Captured-At");
  auto nonce = parse_nonce_hex(req.header("X-Nonce").value_or(""));
  if (!nonce) return LanReply::text(400, "bad nonce");
  // Kept in the inbox folder as it arrived, and opened twice from there: once
  // to check it and learn its hash, once into the file that hash names.
  // Memory does not grow with the photo.
  auto body = lan::spooled_body(req, lan::kPhotoBodyCap, core::resolve_sync_inbox_dir());
  if (!body) return LanReply::text(400, "read err");
  auto key = peer_shared_key(peer->public_key);
  if (!key) return LanReply::text(500, "no key");
  Sha256 hash;
  std::uint64_t size = 0;
  // First pass: it writes nothing and yields the hash and length of the plaintext, which may be
  // used only after it has returned true.
  if (!open_sealed_body(*body, *key, *nonce, [&](std::string_view piece) {
        hash.update(piece);
        size += piece.size();
      }))
    return LanReply::text(400, "decrypt");
  std::string sha = hash.hex();
  std::string row_uuid = photo_uuid.empty() ? util::uuid_v4() : photo_uuid;
  ReceivedPhoto rp;
  rp.sha256 = sha;
  rp.filename = filename;
  rp.captured_at = captured;
  rp.uuid = row_uuid;
  rp.size = static_cast<std::int64_t>(size);
  rp.activity_kind = "sync";
  rp.activity_title = "Received " + filename + " from " + peer->device_id;
  std::string device = peer->device_id;
  // Holds row_uuid and device by reference, so rp must not be kept beyond this call.
  rp.bookkeeping = [&](db::Connection& conn) {
    conn.execute(
        "INSERT OR REPLACE INTO sync_state (photo_uuid, device_id, last_synced_at, lamport_ts) "
        "VALUES (?1, ?2, CURRENT_TIMESTAMP, 0)",
        row_uuid, device);
  };
  try {
    InboxFile file(sha, filename);
    // The second pass uses the same body, key and nonce as the first. If it fails, the return
    // below comes before commit() and record_received_photo, so no row is written.
    bool again = open_sealed_body(*body, *key, *nonce, [&](std::string_view piece) { file.write(piece.data(), piece.size()); });
    if (!again) return LanReply::text(500, "write");
    // commit() is evaluated as an argument, before the recording starts: if it throws, no row is
    // recorded for an uncommitted file.
    record_received_photo(db, rp, file.commit());
  } catch (const AppError&) {
    return LanReply::text(500, "write");
  }
  return reply_json(200, "{\"received\":" + std::to_string(size) + ",\"sha\":\"" + sha + "\"}");
}

// The peer is not paired yet, so the code in the body takes the place of the Bearer and the proof
// used by the other routes.
LanReply route_pair(LanRequest& req, const db::DbHandle& db) {
  auto body = lan::read_whole_body(req, lan::kJsonBodyCap);
  if (!body) return LanReply::text(400, "read err");
  PeerDescription peer;
  std::string code;
  try {
    auto b = read_pairing_body(*body, {"peer_device_id", "peer_name", "peer_public_key", false});
    code = std::move(b.code);
    // Both are dereferenced without a test, so read_pairing_body must have filled them or thrown.
    // route_pair_complete passes true instead and handles both as absent.
    peer.device_id = std::move(*b.device_id);
    peer.name = std::move(*b.name);
    peer.public_key = std::move(b.public_key);
  } catch (const std::exception&) {
    return LanReply::text(400, "bad body");
  }
  peer.address = req.remote ? req.remote->ip : std::string();
  auto conn = db->lock();
  try {
    complete_pairing_limited(*conn, code, peer, pairing_limiter());
  } catch (const AppError& e) {
    return reply_error_object(400, e.printed());
  }
  try {
    return reply_json(200, dump(identity_json(load_or_create_identity(*conn))));
  } catch (const AppError&) {
    // The pairing is stored; a reply without an identity would leave the
    // peer with an unusable key, so the failure is reported.
    return LanReply::text(500, "err");
  }
}

LanReply route_album_get(LanRequest& req, const db::DbHandle& db, std::string_view uuid) {
  if (!authenticate_bearer_proved(req, db, "")) return unauthorized();
  std::string bytes;
  {
    auto conn = db->lock();
    try {
      auto st = conn->prepare_cached("SELECT crdt_state FROM shared_albums WHERE uuid = ?1");
      st->bind(1, uuid);
      if (!st->step()) return LanReply::text(404, "not found");
      auto blob = st->get_blob(0);
      bytes.assign(blob.begin(), blob.end());
    } catch (const AppError&) {
      return LanReply::text(404, "not found");
    }
  }
  auto r = LanReply::bytes(200, std::move(bytes));
  r.add_header("Content-Type: application/octet-stream");
  return r;
}

// The proof covers the body's hash, which fixes the order: peer, body, proof, and only then the
// database.
LanReply route_album_merge(LanRequest& req, const db::DbHandle& db, std::string_view uuid) {
  auto peer = authenticate_bearer(req, db);
  if (!peer) return unauthorized();
  auto body = lan::read_whole_body(req, lan::kJsonBodyCap);
  if (!body) {
    return LanReply::text(400, "read err");
  }
  auto key = peer_shared_key(peer->public_key);
  if (!key || !request_proved(req, peer->device_id, *key, sha256_hex(*body))) return unauthorized();
  // Held from reading the old state to writing the merged one; if it were released in between, a
  // second merge could start from the same state and one of the two would be lost.
  auto conn = db->lock();
  std::optional<std::string> stored;
  try {
    auto st = conn->prepare_cached("SELECT crdt_state FROM shared_albums WHERE uuid = ?1");
    st->bind(1, uuid);
    if (st->step()) {
      auto blob = st->get_blob(0);
      stored.emplace(blob.begin(), blob.end());
    }
  } catch (const AppError&) {
    stored.reset();
  }
  auto merged = merge_album_document(stored, *body);
  if (!merged) return LanReply::text(400, "bad document");
  try {
    // For a uuid already stored only crdt_state and updated_at change, so the row keeps its
    // owner_device.
    auto st = conn->prepare_cached(
        "INSERT INTO shared_albums (uuid, crdt_state, owner_device, updated_at) VALUES (?1, ?2, '', CURRENT_TIMESTAMP) "
        "ON CONFLICT(uuid) DO UPDATE SET crdt_state = excluded.crdt_state, updated_at = CURRENT_TIMESTAMP");
    st->bind(1, uuid);
    st->bind_blob(2, merged->data(), merged->size());
    st->exec();
  } catch (const AppError&) {
    return LanReply::text(500, "write");
  }
  return LanReply::text(200, "ok");
}

// The lambdas bring the handlers to the router's three-argument form; those without a path
// parameter simply drop it.
void install_sync_routes() {
  using lan::SyncRoute;
  lan::set_sync_route(SyncRoute::DeviceInfo,
                        [](LanRequest& r, const db::DbHandle& db, std::string_view) { return route_device_info(r, db); });
  lan::set_sync_route(SyncRoute::ManifestGet,
                        [](LanRequest& r, const db::DbHandle& db, std::string_view) { return route_manifest(r, db); });
  lan::set_sync_route(SyncRoute::PhotoGet, [](LanRequest& r, const db::DbHandle& db, std::string_view p) {
    return route_photo_get(r, db, p);
  });
  lan::set_sync_route(SyncRoute::PhotoPost,
                        [](LanRequest& r, const db::DbHandle& db, std::string_view) { return route_photo_post(r, db); });
  lan::set_sync_route_head(SyncRoute::PhotoPost, [](LanRequest& r, const db::DbHandle& db, std::string_view) {
    return route_photo_post_head(r, db);
  });
  lan::set_sync_route(SyncRoute::Pair,
                        [](LanRequest& r, const db::DbHandle& db, std::string_view) { return route_pair(r, db); });
  lan::set_sync_route(SyncRoute::Album, [](LanRequest& r, const db::DbHandle& db, std::string_view p) {
    return route_album_get(r, db, p);
  });
  lan::set_sync_route(SyncRoute::AlbumMerge, [](LanRequest& r, const db::DbHandle& db, std::string_view p) {
    return route_album_merge(r, db, p);
  });
  // Checks the Bearer only: the proof needs the body's hash, which route_album_merge computes
  // after reading the body.
  lan::set_sync_route_head(SyncRoute::AlbumMerge, [](LanRequest& r, const db::DbHandle& db, std::string_view) {
    lan::HeadVerdict verdict;
    if (!authenticate_bearer(r, db)) verdict.reply = unauthorized();
    return verdict;
  });
}

}  // namespace glimmerdeck::sync
