#pragma once
// The LAN request router: the root banner, the share routes and the /sync
// route table. The /sync handlers are installed by the sync feature through
// set_sync_route; a row without a handler answers 503 "not available yet".
#include <functional>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "lan/lan_http.h"

namespace glimmerdeck::lan {

// The rows of the /sync route table.
enum class SyncRoute {
  DeviceInfo,    // any  /sync/device-info
  ManifestGet,   // GET  /sync/manifest
  ManifestPost,  // POST /sync/manifest
  PhotoGet,      // any  /sync/photo/{sha256}
  PhotoPost,     // POST /sync/photo
  Album,         // any  /sync/album/{uuid}
  AlbumMerge,    // any  /sync/album/{uuid}/merge
  Pair,          // POST /sync/pair
  PairComplete,  // POST /sync/pair/complete
  Ping,          // POST /sync/ping
  Exists,        // POST /sync/exists
  Search,        // POST /sync/search
  Upload,        // POST /sync/upload
  File,          // GET  /sync/file/{sha256}
  Thumb,         // GET  /sync/thumb/{sha256}
};

// A /sync handler: the request, the main connection of `sync_context` and the
// row's {parameter} segment as sent (empty for rows without one).
using SyncRouteHandler = std::function<LanReply(LanRequest& req, const db::DbHandle& db, std::string_view param)>;

// Installs the handler of one row (replacing an earlier one).
void set_sync_route(SyncRoute route, SyncRouteHandler handler);

// A /sync row's look at a request head, before any body byte is read: a
// reply at once, or the plan for the body (see HeadVerdict). Rows without
// one take a body up to their cap: kPhotoBodyCap for the photo uploads,
// kPairingBodyCap for pairing, kJsonBodyCap for the rest. A hook sets its
// own plan.
using SyncHeadHandler = std::function<HeadVerdict(LanRequest& req, const db::DbHandle& db, std::string_view param)>;
void set_sync_route_head(SyncRoute route, SyncHeadHandler handler);

// The /share/... handler: the request and its path segments. The share-link
// module installs it when it is loaded, so the server never includes it.
using ShareRoutesHandler = std::function<LanReply(LanRequest& req, const std::vector<std::string_view>& segs)>;
void set_share_routes(ShareRoutesHandler handler);

// The shared handle to the main connection the /sync routes work on. Set at
// every start (a second call keeps the first value); until then every /sync
// path answers 503 "sync not initialized".
void set_sync_context(db::DbHandle db);
db::DbHandle sync_context();
#if GLIMMERDECK_TEST_HOOKS
// Tests: forgets the context, so that the next set takes effect again.
void reset_sync_context_for_tests();
#endif

// Routes one request of the LAN server and returns its reply.
LanReply handle_lan_request(LanRequest& req);
// Routes a request head (one that carries a body) to its row's head check.
// Every request that reaches nothing reading a body (an unknown path or
// method, the banner, the share pages, a row that reads none) is answered
// from its head.
HeadVerdict head_lan_request(LanRequest& req);
HeadVerdict route_lan_head(LanRequest& req, const db::DbHandle& sync_db);
// The same with the sync context given explicitly (null: not initialized).
LanReply route_lan_request(LanRequest& req, const db::DbHandle& sync_db);

// Whether a request only reads (LanService::only_reads): a GET or HEAD of
// the banner, a share page or photo, or a /sync row that reads no body.
bool lan_request_only_reads(const LanRequest& req);

// The path's segments: the target up to the first "?", split at "/", empty
// pieces dropped, nothing decoded.
std::vector<std::string_view> path_segments(std::string_view target);

}  // namespace glimmerdeck::lan
