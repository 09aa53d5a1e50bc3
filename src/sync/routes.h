#pragma once
// The /sync routes of the LAN server: installs the desktop routes (device
// info, manifest, photo fetch and push, pairing, shared albums) into the
// router's table.
#include <string_view>

#include "db/connection.h"
#include "lan/lan_http.h"

namespace glimmerdeck::sync {

// Installs every /sync handler built here (idempotent).
void install_sync_routes();

// The desktop handlers, exposed for tests that call them without a server.
lan::LanReply route_device_info(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_manifest(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_photo_get(lan::LanRequest& req, const db::DbHandle& db, std::string_view sha);
// The push's head check (a trusted Bearer and a nonce) before a body byte is
// read; the sealed body is then kept in the inbox folder, not in memory.
lan::HeadVerdict route_photo_post_head(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_photo_post(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_pair(lan::LanRequest& req, const db::DbHandle& db);
lan::LanReply route_album_get(lan::LanRequest& req, const db::DbHandle& db, std::string_view uuid);
lan::LanReply route_album_merge(lan::LanRequest& req, const db::DbHandle& db, std::string_view uuid);

}  // namespace glimmerdeck::sync
