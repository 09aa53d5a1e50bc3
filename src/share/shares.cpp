#include "share/shares.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/error.h"
#include "core/paths.h"
#include "lan/local_ip.h"
#include "privacy/attempt_limiter.h"
#include "privacy/lock_rule.h"
#include "privacy/secret.h"
#include "lan/router.h"
#include "lan/server.h"
#include "share/browser_image.h"
#include "share/password_turns.h"
#include "share/verified_password.h"
#include "util/cores.h"
#include "util/mime.h"
#include "util/text.h"
#include "util/url.h"

namespace glimmerdeck::share {

using lan::FileBody;
using lan::LanReply;
using lan::LanRequest;
using lan::ensure_lan_server;
using lan::local_ipv4;

namespace {

// Ids per statement when reading photos by id, well below SQLite's variable limit.
constexpr std::size_t kIdChunk = 500;
constexpr std::size_t kAccessKeyLen = 16;

struct LanShare {
  std::vector<std::pair<std::int64_t, std::string>> photos;  // (id, path) in query order
  std::optional<std::string> password_hash;
  // Hex of the first half of HMAC-SHA256(password) under a random per-share
  // key: what gallery tiles carry instead of the password.
  std::string access_key;
  // The last `?pw=` text that verified; it lives and dies with this share.
  mutable VerifiedPassword verified;
  db::DbHandle db;  // re-checks photos that were locked after the share was made
};

struct ShareMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const LanShare>, std::less<>> shares;
};

// Never destroyed: the server thread may run past static destructors.
ShareMap& share_map() {
  static auto* m = new ShareMap();
  return *m;
}

std::shared_ptr<const LanShare> find_share(std::string_view token) {
  auto& m = share_map();
  std::lock_guard lock(m.mutex);
  auto it = m.shares.find(token);
  return it == m.shares.end() ? nullptr : it->second;
}

std::string derive_access_key(std::string_view password) {
  std::array<std::uint8_t, 32> secret{};
  util::random_bytes(secret.data(), secret.size());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac.data(), &len) ||
      len < kAccessKeyLen)
    throw AppError::other("share access key: HMAC failed");
  OPENSSL_cleanse(secret.data(), secret.size());
  return util::hex_lower(mac.data(), kAccessKeyLen);
}

bool access_key_matches(std::string_view given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Runs `sql_head` + "(?,?,…)" + `sql_tail` over the ids in chunks and hands each row to `row`.
template <class F>
void each_row_by_ids(db::Connection& conn, std::string_view sql_head, std::string_view sql_tail,
                     const std::vector<std::int64_t>& ids, F&& row) {
  for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
    std::size_t n = std::min(kIdChunk, ids.size() - start);
    std::string sql(sql_head);
    sql += "(";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    sql += sql_tail;
    auto st = conn.prepare(sql);
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
    while (st.step()) row(st);
  }
}

// Ids among `ids` whose photos are locked now (their own row or another of their file).
std::set<std::int64_t> locked_now(const db::DbHandle& db, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  if (ids.empty()) return out;
  auto conn = db->lock();
  each_row_by_ids(*conn, "SELECT p.id FROM photos p WHERE " + privacy::file_locked_sql("p") + " AND p.id IN ", "", ids,
                  [&](db::Statement& st) { out.insert(st.get_i64(0)); });
  return out;
}

// A signed 64-bit decimal: optional "+" or "-", at least one digit, nothing else.
std::optional<std::int64_t> parse_photo_id(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Wrong passwords, limited per address as pairing codes are.
privacy::AttemptLimiter& password_limiter() {
  static auto* limiter = new privacy::AttemptLimiter();
  return *limiter;
}

// Turns at Argon2 across every share: half the cores the process may use
// (one to four), so hashing never takes the whole machine; checks beyond
// that wait their turn, one per address, for at most a few seconds.
constexpr std::size_t kMaxWaitingChecks = 32;
constexpr auto kMaxCheckWait = std::chrono::seconds(5);

PasswordTurns& password_turns() {
  static auto* turns = new PasswordTurns(std::clamp<std::size_t>(util::usable_cores() / 2, 1, 4), kMaxWaitingChecks,
                                         kMaxCheckWait);
  return *turns;
}

#if GLIMMERDECK_TEST_HOOKS
std::mutex g_hashing_hook_mutex;
std::function<void()> g_hashing_hook;

void run_hashing_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hashing_hook_mutex);
    hook = g_hashing_hook;
  }
  if (hook) hook();
}
#else
void run_hashing_hook() {}
#endif

// "in 40 seconds", "in 1 second".
std::string in_seconds(std::int64_t seconds) {
  return "in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string password_page(std::string_view token, bool wrong, std::string_view notice = {}) {
  std::string page =
      "<html><body style=\"background:#0a0e1a;color:#fff;font-family:sans-serif;text-align:center;padding:50px\">"
      "\n              <h1>GlimmerDeck</h1><p>Password required</p>";
  if (wrong) page += "<p>Wrong password</p>";
  if (!notice.empty()) {
    page += "<p>";
    page += notice;  // our own text, nothing to escape
    page += "</p>";
  }
  page +=
      "\n              <form><input type=\"password\" name=\"pw\" placeholder=\"Password\">"
      "\n              <input type=\"hidden\" name=\"t\" value=\"";
  page += token;  // an active token: a UUID, nothing to escape
  page += "\"><button type=\"submit\">Open</button></form></body></html>";
  return page;
}

LanReply password_reply(int status, std::string_view token, bool wrong) {
  LanReply reply = LanReply::text(status, password_page(token, wrong));
  reply.add_header("Content-Type: text/html");
  return reply;
}

// A check refused for now: the page and Retry-After say when to try again.
LanReply try_later_reply(std::string_view token, std::string_view why, std::int64_t seconds) {
  LanReply reply = LanReply::text(
      429, password_page(token, false, std::string(why) + " Try again " + in_seconds(seconds) + "."));
  reply.add_header("Content-Type: text/html");
  reply.add_header("Retry-After: " + std::to_string(seconds));
  return reply;
}

constexpr std::string_view kTooManyWrong = "Too many wrong passwords from this device.";
constexpr std::string_view kTooBusy = "Too many people are opening shared albums right now.";

// Whether `pw` is the share's password, for a check from `address` that
// the limiter let through. Argon2 runs only when the text is not the one
// that verified last, and only in a turn (see PasswordTurns); nullopt when
// no turn came.
std::optional<bool> check_password(const LanShare& share, const std::string& pw, const std::string& address) {
  if (share.verified.matches(pw)) return true;
  // The wait for a turn and the hashing hold no handler thread from the
  // other routes.
  lan::HandlerWait wait;
  auto turn = password_turns().take(address);
  if (!turn) return std::nullopt;
  run_hashing_hook();
  // Another check may have verified the same text while this one waited.
  if (share.verified.matches(pw)) return true;
  if (!privacy::verify_secret(pw, *share.password_hash)) return false;
  share.verified.remember(pw);
  return true;
}

std::string gallery_page(std::string_view token, const LanShare& share, const std::set<std::int64_t>& locked) {
  std::string page =
      "<!doctype html><html><head><meta charset=utf-8>\n"
      "<title>GlimmerDeck \xC2\xB7 Shared Album</title>\n"
      "<style>\n"
      "body{background:#0a0e1a;color:#e2e8f0;font-family:Inter,sans-serif;margin:0;padding:20px}\n"
      ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:8px}\n"
      ".t{aspect-ratio:1;background:#111827;border-radius:6px;overflow:hidden}\n"
      ".t img{width:100%;height:100%;object-fit:cover;cursor:pointer}\n"
      "h1{font-size:18px;color:#10b981;letter-spacing:1px}\n"
      "</style></head><body>\n"
      "<h1>\xE2\x97\x88 GLIMMERDECK \xC2\xB7 Shared Album</h1><div class=\"grid\">";
  for (const auto& [id, path] : share.photos) {
    if (locked.count(id)) continue;
    page += "<div class=\"t\"><img src=\"/share/";
    page += token;
    page += "/p/";
    page += std::to_string(id);
    if (share.password_hash) {
      // The tiles carry the derived access key, never the password.
      page += "?k=";
      page += share.access_key;
    }
    page += "\"></div>";
  }
  page += "</div></body></html>";
  return page;
}

LanReply serve_photo(const LanShare& share, std::string_view id_text) {
  auto id = parse_photo_id(id_text);
  if (!id) return LanReply::text(400, "bad id");
  auto it = std::find_if(share.photos.begin(), share.photos.end(), [&](const auto& p) { return p.first == *id; });
  if (it == share.photos.end()) return LanReply::text(404, "not in share");
  // Read now, in one statement: a photo locked since the share was made is
  // no longer part of it, and one turned since is sent turned.
  bool locked = false;
  std::int32_t degrees = 0;
  std::int64_t epoch = 0;
  try {
    static const std::string kSql = "SELECT " + privacy::file_locked_sql("p") +
                                    ", COALESCE(p.orientation, 0), COALESCE(p.cache_epoch, 0) FROM photos p "
                                    "WHERE p.id = ?1";
    auto conn = share.db->lock();
    auto st = conn->prepare_cached(kSql);
    st->bind(1, *id);
    if (st->step()) {
      locked = st->get_i64(0) != 0;
      degrees = static_cast<std::int32_t>((st->get_i64(1) % 360 + 360) % 360);
      epoch = st->get_i64(2);
    }
  } catch (const AppError&) {
    // Answered as the lock check alone would (its error, or a locked
    // photo's 404), else as a failed read of the rotation.
    if (!locked_now(share.db, {*id}).empty()) return LanReply::text(404, "not in share");
    return LanReply::text(500, "db");
  }
  if (locked) return LanReply::text(404, "not in share");
  // Opened once: what is sent (or rendered) is the file that was checked.
  std::optional<BrowserImage> image;
  try {
    image.emplace(browser_image(it->second, *id, degrees, epoch, core::thumbs_root_global() / "preview"));
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::NotFound) return LanReply::text(404, "file gone");
    return LanReply::text(500, "render failed");
  }
  LanReply reply = LanReply::file(std::make_unique<FileBody>(std::move(image->file)));
  reply.add_header("Content-Type: " + image->content_type);
  return reply;
}

}  // namespace

Json share_info_json(const ShareInfo& info) {
  Json j = Json::object();
  j["token"] = info.token;
  j["url"] = info.url;
  j["local_ip"] = info.local_ip;
  j["port"] = info.port;
  return j;
}

Json share_list_json(const std::vector<std::pair<std::string, std::string>>& rows) {
  Json out = Json::array();
  for (const auto& [token, ids] : rows) out.push_back(Json::array({token, ids}));
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  // The password form is sent by a browser, so the query is HTML form data:
  // "+" is a space, and a "?" inside a value is part of it.
  const auto query = util::target_query(target, util::QueryEnd::End);
  if (!query) return std::nullopt;
  for (const auto& pair : util::split_query(*query)) {
    if (pair.key.empty() && !pair.has_value) continue;
    if (util::lossy_utf8(util::percent_decode(pair.key, util::UrlForm::Form)) != name) continue;
    return util::lossy_utf8(util::percent_decode(pair.value, util::UrlForm::Form));
  }
  return std::nullopt;
}

ShareInfo create_share(const db::DbHandle& db, const std::vector<std::int64_t>& photo_ids,
                       const std::optional<std::string>& password) {
  auto share = std::make_shared<LanShare>();
  share->db = db;
  // Hashing is slow on purpose; it needs no database and runs before the lock.
  if (password) {
    share->password_hash = privacy::hash_secret(*password);
    share->access_key = derive_access_key(*password);
  }
  auto conn = db->lock();
  std::uint16_t port = ensure_lan_server();
  std::string ip = local_ipv4();
  std::string token = util::uuid_v4();
  // Missing ids and locked photos are left out alike; trashed ones stay.
  each_row_by_ids(*conn, "SELECT p.id, p.path FROM photos p WHERE NOT " + privacy::file_locked_sql("p") + " AND p.id IN ",
                  "", photo_ids,
                  [&](db::Statement& st) {
                    try {
                      share->photos.emplace_back(st.get_i64(0), st.get_text(1));
                    } catch (const AppError&) {
                      // An unreadable row is left out.
                    }
                  });
  nlohmann::json ids = photo_ids;
  conn->execute("INSERT INTO lan_shares (token, photo_ids, password) VALUES (?1, ?2, ?3)", token, ids.dump(),
                share->password_hash);
  {
    // Database lock first, then the map's: the order every path keeps.
    auto& m = share_map();
    std::lock_guard lock(m.mutex);
    m.shares[token] = share;
  }
  ShareInfo info;
  info.url = "http://" + ip + ":" + std::to_string(port) + "/share/" + token;
  info.token = std::move(token);
  info.local_ip = std::move(ip);
  info.port = port;
  return info;
}

void revoke_share(db::Connection& conn, std::string_view token) {
  {
    auto& m = share_map();
    std::lock_guard lock(m.mutex);
    auto it = m.shares.find(token);
    if (it != m.shares.end()) m.shares.erase(it);
  }
  conn.execute("DELETE FROM lan_shares WHERE token = ?1", token);
}

std::vector<std::pair<std::string, std::string>> list_shares(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = conn.prepare_cached("SELECT token, photo_ids FROM lan_shares ORDER BY created_at DESC, id DESC");
  while (st->step()) {
    try {
      out.emplace_back(st->get_text(0), st->get_text(1));
    } catch (const AppError&) {
      // Rows that are not two texts are left out.
    }
  }
  return out;
}

std::size_t active_share_count() {
  auto& m = share_map();
  std::lock_guard lock(m.mutex);
  return m.shares.size();
}

LanReply handle_share_request(LanRequest& req, const std::vector<std::string_view>& segs) {
  if (req.method != "GET" && req.method != "HEAD") {
    // Pages and photos are only ever read.
    LanReply reply = LanReply::text(405, "Method Not Allowed");
    reply.add_header("Allow: GET, HEAD");
    return reply;
  }
  if (segs.size() < 2) return LanReply::text(404, "Not Found");
  std::string_view token = segs[1];
  auto share = find_share(token);
  if (!share) return LanReply::text(404, "Invalid token");
  if (share->password_hash) {
    bool ok = false;
    if (auto k = query_param(req.target, "k")) ok = access_key_matches(*k, share->access_key);
    if (!ok) {
      // Without a password nothing is checked (or counted): the form is shown.
      const auto pw = query_param(req.target, "pw");
      if (!pw) return password_reply(401, token, false);
      // An address that guessed too often is refused before anything is
      // compared, the remembered password included.
      const std::string address = req.remote ? req.remote->ip : std::string();
      auto& limiter = password_limiter();
      if (!limiter.begin(address, util::unix_now()))
        return try_later_reply(token, kTooManyWrong, limiter.retry_after(address, util::unix_now()));
      try {
        const auto checked = check_password(*share, *pw, address);
        if (!checked) {
          // No turn came: nothing was checked, so nothing is counted.
          limiter.end(address, util::unix_now(), false);
          return try_later_reply(token, kTooBusy, password_turns().retry_seconds());
        }
        ok = *checked;
      } catch (const AppError&) {
        ok = false;  // a hash we wrote ourselves always parses; fail closed regardless
      } catch (...) {
        limiter.end(address, util::unix_now(), false);
        throw;
      }
      limiter.end(address, util::unix_now(), !ok);
      if (!ok) return password_reply(401, token, true);
    }
  }
  if (segs.size() == 2) {
    std::vector<std::int64_t> ids;
    ids.reserve(share->photos.size());
    for (const auto& p : share->photos) ids.push_back(p.first);
    LanReply reply = LanReply::text(200, gallery_page(token, *share, locked_now(share->db, ids)));
    reply.add_header("Content-Type: text/html; charset=utf-8");
    return reply;
  }
  if (segs.size() == 4 && segs[2] == "p") return serve_photo(*share, segs[3]);
  return LanReply::text(404, "Not Found");
}

#if GLIMMERDECK_TEST_HOOKS
namespace testing {
void set_hashing_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hashing_hook_mutex);
  g_hashing_hook = std::move(hook);
}
std::size_t password_checks_waiting() { return password_turns().waiting(); }
}  // namespace testing
#endif

// Share pages are served by the LAN server, which routes /share/... here.
const bool kShareRoutesInstalled = [] {
  lan::set_share_routes(handle_share_request);
  return true;
}();

}  // namespace glimmerdeck::share
