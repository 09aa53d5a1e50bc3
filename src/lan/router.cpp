/*
 * Splits a request's target into segments and sends it to the banner, the share handler or a row
 * of a fixed /sync table. A row's index in that table also finds its handler and its head hook in
 * one shared state guarded by a mutex. Handlers are copied out under the lock and called after it
 * is released. A request head goes through the same matching first: it gets either a body plan or,
 * when nothing would read a body, the full reply at once.
 */
#include "lan/router.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>


namespace glimmerdeck::lan {

namespace {

// Any accepts whatever method was sent, so such a handler has to tell methods apart itself if it
// cares.
enum class Method { Any, Get, Post };

// Caps of the rows that read a body: photos, sealed or signed JSON from a
// paired device, and the JSON of a device not yet paired.
constexpr std::uint64_t kNoBody = 0;
constexpr std::uint64_t kPhotos = kPhotoBodyCap;
constexpr std::uint64_t kJson = kJsonBodyCap;
constexpr std::uint64_t kPairing = kPairingBodyCap;

// One line of the route table. A pattern has at most three segments after "sync"; slots left out
// are empty views, which is how its length is found.
struct RouteRow {
  Method method;
  std::array<std::string_view, 3> pattern;  // after "sync"; "{}" is a parameter, "" ends the pattern
  SyncRoute route;
  std::uint64_t body_cap;  // kNoBody: the row reads no body
};

// Searched from the top, and the first row that fits both method and pattern wins. The order also
// fixes the index shared with RouterState's arrays. Besides limiting the body, body_cap decides
// whether a request is answered from its head and whether a GET counts as only reading.
constexpr RouteRow kSyncRoutes[] = {
    {Method::Any, {"device-info"}, SyncRoute::DeviceInfo, kNoBody},
    {Method::Get, {"manifest"}, SyncRoute::ManifestGet, kNoBody},
    {Method::Post, {"manifest"}, SyncRoute::ManifestPost, kJson},
    {Method::Any, {"photo", "{}"}, SyncRoute::PhotoGet, kNoBody},
    {Method::Post, {"photo"}, SyncRoute::PhotoPost, kPhotos},
    {Method::Any, {"album", "{}"}, SyncRoute::Album, kNoBody},
    {Method::Any, {"album", "{}", "merge"}, SyncRoute::AlbumMerge, kJson},
    {Method::Post, {"pair"}, SyncRoute::Pair, kPairing},
    {Method::Post, {"pair", "complete"}, SyncRoute::PairComplete, kPairing},
    {Method::Post, {"ping"}, SyncRoute::Ping, kJson},
    {Method::Post, {"exists"}, SyncRoute::Exists, kJson},
    {Method::Post, {"search"}, SyncRoute::Search, kJson},
    {Method::Post, {"upload"}, SyncRoute::Upload, kPhotos},
    {Method::Get, {"file", "{}"}, SyncRoute::File, kNoBody},
    {Method::Get, {"thumb", "{}"}, SyncRoute::Thumb, kNoBody},
};
constexpr std::size_t kRouteCount = sizeof kSyncRoutes / sizeof kSyncRoutes[0];

// The mutex guards every other field. `handlers` and `heads` run parallel to kSyncRoutes; an empty
// function means nothing is installed for that row.
struct RouterState {
  std::mutex mutex;
  db::DbHandle sync_db;
  std::array<SyncRouteHandler, kRouteCount> handlers;
  std::array<SyncHeadHandler, kRouteCount> heads;
  ShareRoutesHandler share_routes;
};

// Never destroyed: the server thread may run past static destructors.
RouterState& router_state() {
  static auto* s = new RouterState();
  return *s;
}

// The comparison is exact and case-sensitive. HEAD is not treated as GET, so it matches only rows
// marked Any.
bool method_matches(Method m, std::string_view method) {
  switch (m) {
    case Method::Any: return true;
    case Method::Get: return method == "GET";
    case Method::Post: return method == "POST";
  }
  return false;
}

// Matches the segments after "sync"; sets `param` to the {} segment.
bool pattern_matches(const RouteRow& row, const std::vector<std::string_view>& segs, std::string_view& param) {
  std::size_t n = 0;
  while (n < row.pattern.size() && !row.pattern[n].empty()) ++n;
  // segs[0] is "sync", hence the extra one. {"album", "{}", "merge"} has n = 3 and needs four
  // segments, as in /sync/album/x/merge. Equal lengths also keep segs[i + 1] in range below.
  if (segs.size() != n + 1) return false;
  std::string_view p;
  for (std::size_t i = 0; i < n; ++i) {
    if (row.pattern[i] == "{}") {
      p = segs[i + 1];
    } else if (row.pattern[i] != segs[i + 1]) {
      return false;
    }
  }
  // Written only on a full match, so a row that fails halfway leaves the caller's value alone.
  param = p;
  return true;
}

// The row a /sync request matches, and its parameter segment.
std::optional<std::size_t> match_sync_row(const LanRequest& req, const std::vector<std::string_view>& segs,
                                          std::string& param) {
  // A bare /sync names no row. `segs` must not be empty here.
  if (segs.size() == 1) return std::nullopt;
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    const auto& row = kSyncRoutes[i];
    std::string_view p;
    if (!method_matches(row.method, req.method) || !pattern_matches(row, segs, p)) continue;
    // The parameter must outlive the vector of views into the target.
    param = std::string(p);
    return i;
  }
  return std::nullopt;
}

// The missing database is checked first, so even an unknown /sync path answers 503 until the
// context is set. A known path with the wrong method is a 404, like an unknown one.
LanReply route_sync(LanRequest& req, const std::vector<std::string_view>& segs, const db::DbHandle& sync_db) {
  if (!sync_db) return LanReply::text(503, "sync not initialized");
  std::string param;
  auto row = match_sync_row(req, segs, param);
  if (!row) return LanReply::text(404, "Not Found");
  SyncRouteHandler handler;
  {
    auto& s = router_state();
    std::lock_guard lock(s.mutex);
    // Copied so the call below runs without the lock: the mutex is not recursive, and a handler
    // that called sync_context() under it would deadlock. A slow handler does not hold up other
    // requests either.
    handler = s.handlers[*row];
  }
  if (!handler) return LanReply::text(503, "not available yet");
  return handler(req, sync_db, param);
}

bool handler_installed(std::size_t row) {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  return static_cast<bool>(s.handlers[row]);
}


}  // namespace

// The pieces are views into `target`, which must outlive them. "/sync//photo/ab?x=1" gives "sync",
// "photo" and "ab"; "/" gives none.
std::vector<std::string_view> path_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void set_sync_route(SyncRoute route, SyncRouteHandler handler) {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  // Goes through the whole table and copies the handler rather than moving it, so several rows
  // could share one route. An empty handler uninstalls the row, which then answers 503.
  for (std::size_t i = 0; i < kRouteCount; ++i)
    if (kSyncRoutes[i].route == route) s.handlers[i] = handler;
}

void set_sync_route_head(SyncRoute route, SyncHeadHandler handler) {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < kRouteCount; ++i)
    if (kSyncRoutes[i].route == route) s.heads[i] = handler;
}

void set_sync_context(db::DbHandle db) {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  // Only an unset context is filled; a later handle is dropped without a word to the caller.
  if (!s.sync_db) s.sync_db = std::move(db);
}

db::DbHandle sync_context() {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  return s.sync_db;
}

#if GLIMMERDECK_TEST_HOOKS
void reset_sync_context_for_tests() {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  s.sync_db.reset();
}
#endif

void set_share_routes(ShareRoutesHandler handler) {
  auto& s = router_state();
  std::lock_guard lock(s.mutex);
  s.share_routes = std::move(handler);
}

// Only the first segment picks the branch, and it is compared exactly. The share handler gets all
// segments, "share" included, and until it is installed its paths answer 404.
LanReply route_lan_request(LanRequest& req, const db::DbHandle& sync_db) {
  auto segs = path_segments(req.target);
  if (segs.empty()) return LanReply::text(200, "GlimmerDeck LAN");
  if (segs[0] == "share") {
    ShareRoutesHandler share;
    {
      auto& s = router_state();
      std::lock_guard lock(s.mutex);
      share = s.share_routes;
    }
    if (!share) return LanReply::text(404, "Not Found");
    return share(req, segs);
  }
  if (segs[0] == "sync") return route_sync(req, segs, sync_db);
  return LanReply::text(404, "Not Found");
}

LanReply handle_lan_request(LanRequest& req) { return route_lan_request(req, sync_context()); }

// Gives either a finished reply or a plan for reading the body. The row is matched here only to
// learn its cap and hook; route_lan_request matches again when it has to answer.
HeadVerdict route_lan_head(LanRequest& req, const db::DbHandle& sync_db) {
  HeadVerdict verdict;
  auto segs = path_segments(req.target);
  std::optional<std::size_t> row;
  std::string param;
  // Without a database no row is looked up, so a /sync request falls into the branch below and
  // gets its 503 there.
  if (segs.size() > 1 && segs[0] == "sync" && sync_db) row = match_sync_row(req, segs, param);
  if (!row || kSyncRoutes[*row].body_cap == kNoBody || !handler_installed(*row)) {
    // Nothing here reads a body: the answer is the one it would get with
    // its body, given before a byte of it is read.
    verdict.reply = route_lan_request(req, sync_db);
    return verdict;
  }
  verdict.plan.cap = kSyncRoutes[*row].body_cap;
  SyncHeadHandler head;
  {
    auto& s = router_state();
    std::lock_guard lock(s.mutex);
    head = s.heads[*row];
  }
  // The hook's verdict is returned whole, so the cap set above does not carry over to it.
  if (head) return head(req, sync_db, param);
  return verdict;
}

HeadVerdict head_lan_request(LanRequest& req) { return route_lan_head(req, sync_context()); }

bool lan_request_only_reads(const LanRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  auto segs = path_segments(req.target);
  if (segs.empty() || segs[0] != "sync") return true;
  // A row that takes a body may change the library whatever the method.
  std::string param;
  auto row = match_sync_row(req, segs, param);
  // GET /sync/album/x matches a row without a body and counts as reading; GET /sync/album/x/merge
  // matches one with a JSON cap and does not. An unmatched path reaches no handler, so it counts
  // as reading too.
  return !row || kSyncRoutes[*row].body_cap == kNoBody;
}

}  // namespace glimmerdeck::lan
