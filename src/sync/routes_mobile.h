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
#include "share/lan_http.h"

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

share::LanReply route_ping(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_exists(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_search(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_mobile_manifest(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_pair_complete(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_upload(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_file(share::LanRequest& req, const db::DbHandle& db, std::string_view sha);
share::LanReply route_thumb(share::LanRequest& req, const db::DbHandle& db, std::string_view sha);

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::int64_t unix_nanos);

}  // namespace glimmerdeck::sync
