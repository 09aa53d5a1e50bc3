/*
 * Answers the phone companion's requests. Ping, exists, search and the photo page share one path:
 * open_request identifies the device, reads the body and opens the envelope into JSON, the handler
 * works on that, and sealed_reply encrypts the answer with the same key. File and thumbnail
 * downloads instead prove the pair key on the request and return the file itself, while pairing
 * takes plain JSON because there is no key yet. The state shared between requests is the pair of
 * JSON readers, kept under a mutex; until they are installed, the photo page refuses a filter or
 * cursor.
 */
#include "sync/routes_mobile.h"

#include <chrono>
#include <mutex>

#include "ai/registry/models.h"
#include "ai/search/semantic.h"
#include "queries/listing.h"
#include "lan/router.h"
#include "privacy/lock_rule.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/route_helpers.h"
#include "thumbnails/thumbnails.h"
#include "util/text.h"

namespace glimmerdeck::sync {

using lan::LanReply;
using lan::LanRequest;

namespace {

// Guards g_readers, which may be replaced while a request is being answered.
std::mutex g_readers_mu;
PhotoRecordReaders g_readers;

// sealed_reply catches AppError only, so it counts on invalid UTF-8 being replaced here and not
// thrown as a JSON exception.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The common steps of an envelope route: device, body, open. On failure the
// reply to send is set instead.
struct Opened {
  std::string device_id;
  std::string key;
  nlohmann::json request;
  // Test this first: when it is set, key may be empty and request may be null or not an object.
  std::optional<LanReply> failure;
};

// The device header comes first because it yields the key that opens the envelope, and because an
// unknown device is then refused with 401 before its body is read. Later failures are 400.
Opened open_request(LanRequest& req, const db::DbHandle& db) {
  Opened o;
  try {
    auto [id, key] = authenticate_device_header(req, db);
    o.device_id = std::move(id);
    o.key = std::move(key);
  } catch (const AppError& e) {
    o.failure = LanReply::text(401, e.printed());
    return o;
  }
  auto body = lan::read_whole_body(req, lan::kJsonBodyCap);
  if (!body) {
    o.failure = LanReply::text(400, "read err");
    return o;
  }
  // The two are equal only if lossy_utf8 had nothing to change, which is how a body that is not
  // valid UTF-8 is told apart; such a body goes on as an empty text.
  std::string text = util::lossy_utf8(*body) == *body ? *body : std::string();
  try {
    std::string plain = open_envelope_text(o.key, text);
    try {
      o.request = nlohmann::json::parse(plain);
    } catch (const nlohmann::json::exception& e) {
      throw AppError::other(std::string("deser: ") + e.what());
    }
    // find() on an array or a number reports a missing field instead of failing, so without this a
    // ping holding just 5 would be answered as good.
    if (!o.request.is_object()) throw AppError::other("deser: the request is not an object");
  } catch (const AppError& e) {
    o.failure = LanReply::text(400, "envelope: " + e.printed());
  }
  return o;
}

LanReply envelope_error(const std::string& what) {
  return LanReply::text(400, "envelope: " + AppError::other("deser: " + what).printed());
}

LanReply sealed_reply(const std::string& key, const nlohmann::ordered_json& reply) {
  try {
    return LanReply::text(200, seal_envelope_text(key, dump(reply)));
  } catch (const AppError&) {
    // Never a 200 without a body: the phone could not tell it from success.
    return LanReply::text(500, "seal");
  }
}

// Ids of the given photos that are locked (never shown to companions).
template <class Items>
void drop_locked(const db::DbHandle& db, Items& items) {
  if (items.empty()) return;
  auto conn = db->lock();
  auto st = conn->prepare_cached("SELECT " + privacy::file_locked_sql("p") + " FROM photos p WHERE id = ?1");
  std::erase_if(items, [&](const queries::PhotoMini& p) {
    st->reset();
    st->bind(1, p.id);
    return !st->step() || st->opt_i64(0).value_or(0) != 0;
  });
}

// An envelope row's look at the head: a body is only read from a paired device.
lan::HeadVerdict envelope_head(LanRequest& req, const db::DbHandle& db) {
  lan::HeadVerdict verdict;
  try {
    authenticate_device_header(req, db);
  } catch (const AppError& e) {
    verdict.reply = LanReply::text(401, e.printed());
  }
  return verdict;
}

// A trusted device that proved the pair key over this request.
bool device_proved(const LanRequest& req, const db::DbHandle& db, const std::string& id, std::string_view body_sha) {
  auto key = trusted_device_key(db, id);
  return key && request_proved(req, id, *key, body_sha);
}

}  // namespace

void set_photo_record_readers(PhotoRecordReaders readers) {
  std::lock_guard lock(g_readers_mu);
  g_readers = std::move(readers);
}

// Integer division rounds toward zero, so a time before 1970 leaves a negative fraction. -1 gives
// secs 0 and frac -1, corrected to secs -1 and frac 999999999; without that the cast to uint32_t
// would make it a huge number.
std::string rfc3339_utc(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t frac = unix_nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return util::rfc3339_utc(secs, static_cast<std::uint32_t>(frac));
}

LanReply route_ping(LanRequest& req, const db::DbHandle& db) {
  auto o = open_request(req, db);
  if (o.failure) return std::move(*o.failure);
  if (auto it = o.request.find("client_time"); it != o.request.end() && !it->is_string() && !it->is_null())
    return envelope_error("client_time must be a string");
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  reply["serverTime"] = rfc3339_utc(now.count());
  return sealed_reply(o.key, reply);
}

LanReply route_exists(LanRequest& req, const db::DbHandle& db) {
  auto o = open_request(req, db);
  if (o.failure) return std::move(*o.failure);
  auto it = o.request.find("sha256");
  if (it == o.request.end() || !it->is_string()) return envelope_error("missing field `sha256`");
  bool exists = false;
  try {
    auto conn = db->lock();
    // True means a visible holder; another kind of holder and a failed lookup both answer false.
    exists = hash_holder(*conn, it->get<std::string>()) == HashHolder::Visible;
  } catch (const AppError&) {
    exists = false;
  }
  nlohmann::ordered_json reply;
  reply["exists"] = exists;
  return sealed_reply(o.key, reply);
}

LanReply route_search(LanRequest& req, const db::DbHandle& db) {
  auto o = open_request(req, db);
  if (o.failure) return std::move(*o.failure);
  auto q = o.request.find("query");
  if (q == o.request.end() || !q->is_string()) return envelope_error("missing field `query`");
  std::int32_t k = 50;
  if (auto it = o.request.find("k"); it != o.request.end() && !it->is_null()) {
    // An integer that does not fit 32 bits is refused, never wrapped.
    if (!it->is_number_integer()) return envelope_error("`k` must be an integer");
    // The parser keeps non-negative integers unsigned and negative ones signed, so each is
    // compared in its own type. Read straight as int64, 18446744073709551615 would become -1 and
    // pass; here it is refused, as is 2147483648, while -5 goes through.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)
                                 : (it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX))
      return envelope_error("`k` is out of range for a 32-bit integer");
    k = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  std::vector<queries::PhotoMini> items;
  try {
    // The folder as set now: one chosen while running serves at once.
    std::optional<std::filesystem::path> models;
    {
      // The lock covers this one read and is released before the search, which is given the
      // database itself.
      auto conn = db->lock();
      models = ai::configured_models_dir(*conn);
    }
    items = ai::search_photos_semantic(*db, q->get<std::string>(), k, models);
    // Works on the finished result, so the phone may get fewer than k photos.
    drop_locked(db, items);
  } catch (const AppError&) {
    items.clear();
  }
  nlohmann::ordered_json reply;
  reply["items"] = queries::photo_minis_json(items);
  return sealed_reply(o.key, reply);
}

LanReply route_mobile_manifest(LanRequest& req, const db::DbHandle& db) {
  auto o = open_request(req, db);
  if (o.failure) return std::move(*o.failure);
  PhotoRecordReaders readers;
  {
    std::lock_guard lock(g_readers_mu);
    // Copied so that the readers run without the mutex held, and a replacement meanwhile does not
    // affect this request.
    readers = g_readers;
  }
  queries::PhotoFilter filter;
  std::optional<queries::PhotoCursor> cursor;
  std::optional<std::int64_t> page_size;
  try {
    if (auto it = o.request.find("filter"); it != o.request.end() && !it->is_null()) {
      // Calling an empty std::function would throw too, but its message would not say which reader
      // is absent. A request without a filter needs no reader.
      if (!readers.filter) throw std::runtime_error("no filter reader");
      filter = readers.filter(*it);
    }
    if (auto it = o.request.find("cursor"); it != o.request.end() && !it->is_null()) {
      if (!readers.cursor) throw std::runtime_error("no cursor reader");
      cursor = readers.cursor(*it);
    }
    if (auto it = o.request.find("page_size"); it != o.request.end() && !it->is_null()) {
      // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the int64
      // read below.
      if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
        throw std::runtime_error("`page_size` must be a 64-bit integer");
      page_size = it->get<std::int64_t>();
    }
  } catch (const std::exception& e) {
    return envelope_error(e.what());
  }
  queries::PhotoPage page;
  try {
    page = queries::list_photo_page(db, filter, cursor, page_size);
    // Takes entries out of a page already cut, so a page can be short or empty without being the
    // last; the rest of page is unchanged.
    drop_locked(db, page.items);
  } catch (const AppError& e) {
    return failure_reply("query failed", e.printed());
  }
  return sealed_reply(o.key, nlohmann::ordered_json::parse(queries::write_photo_page(page)));
}

LanReply route_pair_complete(LanRequest& req, const db::DbHandle& db) {
  auto body = lan::read_whole_body(req, lan::kJsonBodyCap);
  if (!body) return LanReply::text(400, "read err");
  PeerDescription peer;
  std::string code;
  try {
    auto b = read_pairing_body(*body, {"mobile_device_id", "mobile_name", "mobile_pub", true});
    code = std::move(b.code);
    peer.public_key = std::move(b.public_key);
    peer.name = b.name.value_or("");
    if (b.device_id) {
      peer.device_id = std::move(*b.device_id);
    } else {
      // A phone that sent no id gets one made here: a uuid without its dashes, 32 hex digits
      // instead of 36 characters.
      std::string u = util::uuid_v4();
      std::erase(u, '-');
      peer.device_id = u;
    }
  } catch (const std::exception& e) {
    return LanReply::text(400, std::string("bad body: ") + e.what());
  }
  if (peer.name.empty()) peer.name = "Mobile companion";
  peer.address = req.remote ? req.remote->ip : std::string();
  auto conn = db->lock();
  try {
    complete_pairing_limited(*conn, code, peer, pairing_limiter());
  } catch (const AppError& e) {
    nlohmann::json j;
    j["error"] = e.printed();
    return reply_json(400, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  DeviceIdentity id;
  try {
    id = load_or_create_identity(*conn);
  } catch (const AppError&) {
    return LanReply::text(500, "identity");
  }
  nlohmann::ordered_json reply;
  reply["device_id"] = id.device_id;
  reply["device_name"] = id.device_name;
  reply["desktop_pub"] = id.public_key;
  return reply_json(200, dump(reply));
}

LanReply route_file(LanRequest& req, const db::DbHandle& db, std::string_view sha) {
  std::string device = query_param(req.target, "device").value_or("");
  if (!device_proved(req, db, device, "")) return LanReply::text(401, "unauthorized");
  std::string path, mime;
  {
    auto conn = db->lock();
    try {
      // Sorting by l downwards puts a locked row first. With two live rows of one hash, one of
      // them locked, the row fetched is the locked one and the reply is 404.
      auto st = conn->prepare_cached("SELECT path, mime_type, " + privacy::file_locked_sql("p") +
                                     " AS l FROM photos p WHERE sha256 = ?1 AND deleted_at IS NULL "
                                     "ORDER BY l DESC LIMIT 1");
      st->bind(1, sha);
      if (!st->step() || st->opt_i64(2).value_or(0) != 0) return LanReply::text(404, "not found");
      path = st->get_text(0);
      mime = st->column_type(1) == 3 ? st->get_text(1) : "application/octet-stream";
    } catch (const AppError&) {
      return LanReply::text(404, "not found");
    }
  }
  auto file = lan::FileBody::open(path);
  if (!file) return LanReply::text(404, "file gone");
  auto r = LanReply::file(std::move(file));
  r.add_header("Content-Type: " + mime);
  return r;
}

LanReply route_thumb(LanRequest& req, const db::DbHandle& db, std::string_view sha) {
  std::string device = query_param(req.target, "device").value_or("");
  if (!device_proved(req, db, device, "")) return LanReply::text(401, "unauthorized");
  std::string size = query_param(req.target, "size").value_or("sm");
  // Only the four size names become part of a cache path.
  if (size != "xs" && size != "sm" && size != "md" && size != "lg") return LanReply::text(404, "file gone");
  // Only the id leaves the block below: the connection is released before the thumbnail is looked
  // up through the database handle.
  std::int64_t id = 0;
  {
    auto conn = db->lock();
    try {
      auto st = conn->prepare_cached("SELECT id, " + privacy::file_locked_sql("p") +
                                     " AS l FROM photos p WHERE sha256 = ?1 AND deleted_at IS NULL ORDER BY l DESC LIMIT 1");
      st->bind(1, sha);
      // As in route_file, a locked copy sorts first and hides the other rows with that hash.
      if (!st->step() || st->opt_i64(1).value_or(0) != 0) return LanReply::text(404, "not found");
      id = st->get_i64(0);
    } catch (const AppError&) {
      return LanReply::text(404, "not found");
    }
  }
  std::filesystem::path path;
  try {
    path = thumbnails::thumbnail_file_for_photo(*db, id, size);
  } catch (const AppError& e) {
    return failure_reply("thumb failed", e.printed());
  }
  auto file = lan::FileBody::open(path.string());
  if (!file) return LanReply::text(404, "file gone");
  auto r = LanReply::file(std::move(file));
  r.add_header("Content-Type: image/jpeg");
  return r;
}

void install_mobile_routes() {
  using lan::SyncRoute;
  // Both helpers return a closure that holds f by value, so it stays valid in the router's table
  // after this function returns.
  auto plain = [](LanReply (*f)(LanRequest&, const db::DbHandle&)) {
    return [f](LanRequest& r, const db::DbHandle& db, std::string_view) { return f(r, db); };
  };
  auto param = [](LanReply (*f)(LanRequest&, const db::DbHandle&, std::string_view)) {
    return [f](LanRequest& r, const db::DbHandle& db, std::string_view p) { return f(r, db, p); };
  };
  lan::set_sync_route(SyncRoute::Ping, plain(route_ping));
  lan::set_sync_route(SyncRoute::Exists, plain(route_exists));
  lan::set_sync_route(SyncRoute::Search, plain(route_search));
  lan::set_sync_route(SyncRoute::ManifestPost, plain(route_mobile_manifest));
  lan::set_sync_route(SyncRoute::PairComplete, plain(route_pair_complete));
  lan::set_sync_route(SyncRoute::Upload, plain(route_upload));
  lan::set_sync_route_head(SyncRoute::Upload, [](LanRequest& r, const db::DbHandle& db, std::string_view) {
    return route_upload_head(r, db);
  });
  // These four open an envelope, so their device check can already run on the headers.
  // PairComplete gets no such check, because its phone is not paired yet.
  for (auto route : {SyncRoute::Ping, SyncRoute::Exists, SyncRoute::Search, SyncRoute::ManifestPost})
    lan::set_sync_route_head(route, [](LanRequest& r, const db::DbHandle& db, std::string_view) {
      return envelope_head(r, db);
    });
  lan::set_sync_route(SyncRoute::File, param(route_file));
  lan::set_sync_route(SyncRoute::Thumb, param(route_thumb));
}

}  // namespace glimmerdeck::sync
