#pragma once
// The /sync routes of the LAN server: installs the desktop routes (device
// info, manifest, photo fetch and push, pairing, shared albums) into the
// router's table.
#include <string_view>

#include "db/connection.h"
#include "share/lan_http.h"

namespace glimmerdeck::sync {

// Installs every /sync handler built here (idempotent).
void install_sync_routes();

// The desktop handlers, exposed for tests that call them without a server.
share::LanReply route_device_info(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_manifest(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_photo_get(share::LanRequest& req, const db::DbHandle& db, std::string_view sha);
share::LanReply route_photo_post(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_pair(share::LanRequest& req, const db::DbHandle& db);
share::LanReply route_album_get(share::LanRequest& req, const db::DbHandle& db, std::string_view uuid);
share::LanReply route_album_merge(share::LanRequest& req, const db::DbHandle& db, std::string_view uuid);

}  // namespace glimmerdeck::sync
