// POST /sync/upload. Everything a stranger could fake is checked from the
// head, before a body byte is read: the device, its trust and the proof of
// the pair key for this method, target and time (with a fresh nonce). The
// body then goes to an unnamed file in the inbox folder while it is hashed,
// and the proof's body digest is compared once it is whole. The photo part
// is hashed and copied out of that file into its place: memory does not
// grow with the upload.
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "lan/router.h"
#include "sync/envelope.h"
#include "sync/multipart.h"
#include "sync/proof.h"
#include "sync/route_helpers.h"
#include "sync/routes_mobile.h"
#include "util/text.h"

namespace glimmerdeck::sync {

using lan::LanReply;
using lan::LanRequest;

namespace {

// What the head check found, for the handler.
struct UploadGate final : lan::RouteState {
  std::string boundary;
  std::string claimed_body_sha;  // the proof's "b"
  Sha256 body_hash;              // fed while the body arrives
  bool hashing = false;
};

// The head checks, in the order their failures answer.
std::variant<LanReply, std::shared_ptr<UploadGate>> check_head(const LanRequest& req, const db::DbHandle& db) {
  auto device = req.header("X-Glimmerdeck-Device");
  if (!device) return LanReply::text(401, "missing device header");
  auto key = trusted_device_key(db, *device);
  if (!key) return LanReply::text(401, "unauthorized");
  auto gate = std::make_shared<UploadGate>();
  auto proof = req.header(kProofHeader);
  std::optional<std::string> claimed;
  if (proof)
    claimed = open_proof(*key, *proof, req.method, req.target, *device, util::unix_now(), proof_replay_cache());
  if (!claimed) return LanReply::text(401, "unauthorized");
  gate->claimed_body_sha = std::move(*claimed);
  auto boundary = multipart_boundary(req.header("Content-Type").value_or(""));
  if (!boundary) return LanReply::text(400, "no multipart boundary");
  gate->boundary = std::move(*boundary);
  return gate;
}

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A small form field's bytes (at most 64 KiB are read; no field is longer).
std::optional<std::string> field_text(const lan::SpooledBody& body, const MultipartRange* part) {
  if (!part) return std::nullopt;
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(part->length, 64 * 1024)), '\0');
  out.resize(body.read_at(out.data(), out.size(), part->offset));
  return out;
}

}  // namespace

lan::HeadVerdict route_upload_head(LanRequest& req, const db::DbHandle& db) {
  lan::HeadVerdict verdict;
  auto checked = check_head(req, db);
  if (auto* reply = std::get_if<LanReply>(&checked)) {
    verdict.reply = std::move(*reply);
    return verdict;
  }
  auto gate = std::get<std::shared_ptr<UploadGate>>(std::move(checked));
  gate->hashing = true;
  verdict.plan.cap = lan::kPhotoBodyCap;
  verdict.plan.spool_dir = core::resolve_sync_inbox_dir();
  verdict.plan.on_piece = [gate = gate.get()](std::string_view piece) { gate->body_hash.update(piece); };
  verdict.state = std::move(gate);
  return verdict;
}

LanReply route_upload(LanRequest& req, const db::DbHandle& db) {
  auto gate = std::dynamic_pointer_cast<UploadGate>(req.route_state);
  if (!gate) {
    auto checked = check_head(req, db);
    if (auto* reply = std::get_if<LanReply>(&checked)) return std::move(*reply);
    gate = std::get<std::shared_ptr<UploadGate>>(std::move(checked));
  }
  auto body = lan::spooled_body(req, lan::kPhotoBodyCap, core::resolve_sync_inbox_dir());
  if (!body) return LanReply::text(400, "read err");
  constexpr std::size_t kPiece = 1 << 20;
  std::string piece(kPiece, '\0');
  if (!gate->hashing) {
    // Not hashed on arrival (called directly): hashed now, a piece at a time.
    for (std::uint64_t at = 0; at < body->size();) {
      std::size_t n = body->read_at(piece.data(), kPiece, at);
      gate->body_hash.update(std::string_view(piece.data(), n));
      at += n;
    }
  }
  if (gate->body_hash.hex() != gate->claimed_body_sha) return LanReply::text(401, "unauthorized");

  std::vector<MultipartRange> parts;
  try {
    parts = parse_multipart(*body, "--" + gate->boundary);
  } catch (const AppError&) {
    return LanReply::text(400, "read err");
  }
  const MultipartRange *photo = nullptr, *sha = nullptr, *filename = nullptr, *captured = nullptr;
  for (const auto& p : parts) {
    if (p.name == "photo" && !photo) photo = &p;
    if (p.name == "sha256" && !sha) sha = &p;
    if (p.name == "filename" && !filename) filename = &p;
    if (p.name == "captured_at" && !captured) captured = &p;
  }
  if (!photo) return LanReply::text(400, "missing photo part");
  std::string sent_sha = sha && sha->length == 64 ? *field_text(*body, sha) : std::string();
  if (sent_sha.size() != 64) return LanReply::text(400, "bad sha256");
  // Stored hashes are lower-case hex: anything else cannot match.
  if (!is_sha256_hex(sent_sha)) return LanReply::text(400, "sha mismatch");
  auto utf8 = [](const std::optional<std::string>& v) { return v && util::lossy_utf8(*v) == *v; };
  auto name_field = field_text(*body, filename);
  auto captured_field = field_text(*body, captured);
  std::string name = utf8(name_field) ? *name_field : "upload.jpg";

  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["sha"] = sent_sha;
  try {
    // Hashed while it is copied into place; kept only when it matches.
    InboxFile file(sent_sha, name);
    Sha256 photo_hash;
    for (std::uint64_t at = 0; at < photo->length;) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, photo->length - at));
      std::size_t n = body->read_at(piece.data(), want, photo->offset + at);
      if (n == 0) throw AppError::io("short upload body");
      photo_hash.update(std::string_view(piece.data(), n));
      file.write(piece.data(), n);
      at += n;
    }
    if (photo_hash.hex() != sent_sha) return LanReply::text(400, "sha mismatch");
    {
      // The phone uploads what /sync/exists denied; a locked photo's bytes
      // are taken as already stored, so no visible copy of them is made.
      auto conn = db->lock();
      if (hash_holder(*conn, sent_sha) == HashHolder::Locked) return reply_json(200, compact(reply));
    }
    ReceivedPhoto rp;
    rp.sha256 = sent_sha;
    rp.filename = name;
    if (utf8(captured_field)) rp.captured_at = *captured_field;
    rp.uuid = util::uuid_v4();
    rp.size = static_cast<std::int64_t>(photo->length);
    rp.activity_kind = "sync.mobile";
    rp.activity_title = "Received " + name + " from mobile";
    record_received_photo(db, rp, file.commit());
  } catch (const AppError& e) {
    return failure_reply("write failed", e.printed());
  }
  return reply_json(200, compact(reply));
}

}  // namespace glimmerdeck::sync
