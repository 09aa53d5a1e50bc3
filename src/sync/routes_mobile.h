#pragma once
// The mobile companion's /sync routes: sealed ping, exists, search and photo
// pages, pairing by code, the multipart upload and the file and thumbnail
// downloads. The wire protocol is written down in sync/PROTOCOL.md.
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "queries/filter.h"
#include "queries/photo.h"
#include "lan/lan_http.h"

namespace glimmerdeck::sync {

// Readers of PhotoFilter and PhotoCursor JSON values; the command layer owns
// them and installs them here (they throw std::exception on bad input).
struct PhotoRecordReaders {
  std::function<queries::PhotoFilter(const nlohmann::json&)> filter;
  std::function<queries::PhotoCursor(const nlohmann::json&)> cursor;
};
void set_photo_record_readers(PhotoRecordReaders readers);

// Installs the mobile routes (idempotent).
void install_mobile_routes();

lan::LanReply route_ping(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_exists(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_search(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_mobile_manifest(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_pair_complete(lan::LanRequest& req, const db::DbHandle& db);
// The upload's head check: device, trust, the proof's method, target, time
// and nonce, and the boundary, all before a body byte is read; the body is
// then kept in the inbox folder and hashed while it arrives.
lan::HeadVerdict route_upload_head(lan::LanRequest& req, const db::DbHandle& db);
// Without a head check before it (a direct call), it runs that check itself.
lan::LanReply route_upload(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_file(lan::LanRequest& req, const db::DbHandle& db, std::string_view sha);
lan::LanReply route_thumb(lan::LanRequest& req, const db::DbHandle& db, std::string_view sha);

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::int64_t unix_nanos);

}  // namespace glimmerdeck::sync
