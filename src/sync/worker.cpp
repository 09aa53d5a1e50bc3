/*
 * Runs the background exchange with trusted peers. The loop pauses, runs a tick and does
 * housekeeping when due. A tick checks the switch and the identity, collects the peers, then for
 * each one derives the shared key, finds the port and runs pull, push and album posts in that
 * order. Pulled photos stream through a receiver that decrypts, hashes and stores them as they
 * arrive, while pushed ones are read and sealed whole. The sync_state table links the two
 * directions: pull writes rows there that push reads to tell what a peer already has.
 */
#include "sync/worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "privacy/lock_rule.h"
#include "sync/discovery.h"
#include "sync/engine.h"
#include "sync/envelope.h"
#include "sync/http_client.h"
#include "sync/identity.h"
#include "sync/proof.h"
#include "sync/route_helpers.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

auto log() { return core::logger("glimmerdeck_lib::sync::worker"); }

constexpr std::uint16_t kDefaultPeerPort = 7700;
constexpr int kPushPerTick = 20;

// A missing row, a value of another column type and a database error all read as unset, so callers
// cannot tell them apart.
std::optional<std::string> setting(db::Connection& conn, const char* key) {
  try {
    auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = ?1");
    st->bind(1, key);
    if (!st->step() || st->column_type(0) != 3) return std::nullopt;
    return st->get_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

#if GLIMMERDECK_TEST_HOOKS
std::optional<std::int64_t> env_ms(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // The whole string must be a positive number: "250" gives 250, while "250ms", "0" and "-5" count
  // as not set.
  if (*end != '\0' || n <= 0) return std::nullopt;
  return n;
}
#endif

// Keeps one row per photo and device, overwritten by each later attempt. last_synced_at is set on
// failures too, so it is the time of the last attempt, which push_to_peer() sorts by. Passing no
// error replaces an earlier one.
void upsert_state(db::Connection& conn, const std::string& uuid, const std::string& device, const char* status,
                  const std::optional<std::string>& error) {
  conn.execute(
      "INSERT INTO sync_state (photo_uuid, device_id, last_synced_at, lamport_ts, status, last_error) "
      "VALUES (?1, ?2, CURRENT_TIMESTAMP, 0, ?3, ?4) "
      "ON CONFLICT(photo_uuid, device_id) DO UPDATE SET last_synced_at = CURRENT_TIMESTAMP, "
      "status = excluded.status, last_error = excluded.last_error",
      uuid, device, std::string_view(status), error);
}

std::vector<std::string> auth_headers(const std::string& own_id) { return {"Authorization: Bearer " + own_id}; }

// The headers of a request that carries no sealed body: the bearer and the proof.
std::vector<std::string> proved_headers(const std::string& own_id, const std::string& key, const std::string& method,
                                        const std::string& path, std::string_view body_sha) {
  // The proof is made over the method, path and body hash given here, so callers must pass the
  // same path they put in the URL, without the scheme and host.
  auto h = auth_headers(own_id);
  h.push_back(std::string(kProofHeader) + ": " + make_proof(key, method, path, body_sha, util::unix_now()));
  return h;
}

struct ManifestItem {
  std::string uuid;
  std::optional<std::string> sha256;
  std::optional<std::string> captured_at;
  std::int64_t size_bytes = 0;
  std::string filename;
};

// All or nothing: one entry with a missing or mistyped required field empties the whole list, and
// the pull then fetches nothing. A null or absent sha256 or captured_at is allowed and stays
// unset.
std::vector<ManifestItem> parse_manifest(const std::string& body) {
  std::vector<ManifestItem> out;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_array()) return {};
    for (const auto& e : j) {
      ManifestItem m;
      m.uuid = e.at("uuid").get<std::string>();
      m.size_bytes = e.at("size_bytes").get<std::int64_t>();
      m.filename = e.at("filename").get<std::string>();
      if (auto it = e.find("sha256"); it != e.end() && !it->is_null()) m.sha256 = it->get<std::string>();
      if (auto it = e.find("captured_at"); it != e.end() && !it->is_null()) m.captured_at = it->get<std::string>();
      out.push_back(std::move(m));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Bytes curl hands over per read while a photo arrives.
constexpr std::size_t kPhotoReceiveBuffer = 512 * 1024;
// Plaintext gathered before each write to the inbox file.
constexpr std::size_t kInboxWriteChunk = 1u << 20;

// A sealed photo reply opened, hashed and written to the inbox as it arrives,
// so no photo is ever held whole in memory.
class PhotoReceiver final : public ReplySink {
 public:
  PhotoReceiver(const std::string& key, const std::string& sha256, const std::string& filename)
      : key_(key), sha256_(sha256), filename_(filename) {}

  // Prepares decryption and the inbox file from the reply's head. A missing or malformed nonce
  // returns false without setting failure_, so finish() reports no file; an AppError is kept there
  // for finish() to throw.
  bool open(const HttpReply& head) override {
    auto nonce = parse_nonce_hex(head.header("X-Nonce").value_or(""));
    if (!nonce) return false;
    try {
      opener_.emplace(key_, *nonce);
      file_.emplace(sha256_, filename_);
    } catch (const AppError& err) {
      failure_ = err;
      return false;
    }
    // Sized so that a full receive buffer always fits. write() flushes at 1048576 bytes or more,
    // so at most 1048575 are waiting when a piece arrives; of the 1572864 bytes here at least
    // 524289 are then free, enough for a 524288-byte piece.
    plain_.resize(kInboxWriteChunk + kPhotoReceiveBuffer);
    return true;
  }

  bool write(const char* data, std::size_t size) override {
    try {
      while (size > 0) {
        const std::size_t room = plain_.size() - used_;
        const std::size_t step = std::min(size, room);
        // The output goes straight behind the bytes already waiting. step is capped at the free
        // room, which is enough only while update() gives back no more bytes than it takes in.
        const std::size_t n = opener_->update(data, step, plain_.data() + used_);
        // The plaintext is hashed, not the received bytes, because the announced hash is that of
        // the photo itself.
        hash_.update(std::string_view(plain_.data() + used_, n));
        used_ += n;
        size_ += n;
        data += step;
        size -= step;
        if (used_ >= kInboxWriteChunk || used_ == plain_.size()) flush();
      }
    } catch (const AppError& err) {
      failure_ = err;
      return false;
    }
    return true;
  }

  // After a 2xx reply: the stored file's path once the body was complete,
  // authentic and of the announced hash (else none, with the cause logged).
  // Throws on a write error of the inbox file.
  std::optional<std::string> finish() {
    if (failure_) throw *failure_;
    if (!file_) return std::nullopt;  // no body, or no usable nonce
    flush();
    // Everything written so far is unverified. The opener's final check and the hash comparison
    // both come before commit(), so a cut or altered body returns without committing the file.
    if (!opener_->finish()) {
      log()->warn("decrypt {}: {}", sha256_, AppError::other("decrypt failed").printed());
      return std::nullopt;
    }
    const std::string computed = hash_.hex();
    if (computed != sha256_) {
      log()->warn("sha mismatch on pull: {} vs {}", sha256_, computed);
      return std::nullopt;
    }
    return file_->commit();
  }

  std::uint64_t size() const { return size_; }

 private:
  void flush() {
    file_->write(plain_.data(), used_);
    used_ = 0;
  }

  // These refer to the caller's strings, which must outlive the receiver; pull_from_peer() keeps
  // them in its key argument and its list of entries.
  const std::string& key_;
  const std::string& sha256_;
  const std::string& filename_;
  std::optional<BlobOpener> opener_;
  // Set after opener_ in open(), so a present file_ means the opener is there too. finish() relies
  // on this when it tests only file_.
  std::optional<InboxFile> file_;
  std::optional<AppError> failure_;
  Sha256 hash_;
  std::vector<char> plain_;
  std::size_t used_ = 0;
  // Plaintext bytes in total. flush() resets used_ but not this, so the count still holds after
  // finish().
  std::uint64_t size_ = 0;
};

}  // namespace

WorkerTimings worker_timings_from_env() {
  WorkerTimings t;
#if GLIMMERDECK_TEST_HOOKS
  // Shorter pauses for tests, but never a busy loop of ticks.
  constexpr std::chrono::milliseconds kShortest{100};
  // A value below the floor is raised to it: 20 becomes 100 ms.
  if (auto v = env_ms("GLIMMERDECK_SYNC_TICK_MS")) t.tick_pause = std::max(kShortest, std::chrono::milliseconds(*v));
  if (auto v = env_ms("GLIMMERDECK_SYNC_HOUSEKEEPING_MS"))
    t.housekeeping_interval = std::max(kShortest, std::chrono::milliseconds(*v));
#endif
  return t;
}

void run_startup_housekeeping(const db::DbHandle& db) {
  auto conn = db->lock();
  try {
    auto c = sync_housekeeping(*conn);
    log()->info("sync housekeep: terminal={} purged_queue={} purged_pairings={}", c.terminal, c.purged_queue,
                c.purged_pairings);
  } catch (const AppError& e) {
    log()->warn("sync housekeep: {}", e.printed());
  }
}

void sync_worker_loop(std::stop_token stop, const db::DbHandle& db, WorkerTimings timings) {
  std::mutex m;
  std::condition_variable_any cv;
  // Starts at the present time, so the loop's first housekeeping comes a full interval after its
  // start.
  auto last_housekeeping = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // Nothing notifies this condition variable and its predicate is always false: the wait ends
      // by timeout or by the stop token, which cuts a 30 s pause short. The check after it then
      // tells the two apart.
      if (cv.wait_for(lock, stop, timings.tick_pause, [] { return false; })) break;
      if (stop.stop_requested()) break;
    }
    try {
      sync_tick(db);
    } catch (const AppError& e) {
      log()->warn("sync tick: {}", e.printed());
    } catch (const std::exception& e) {
      log()->warn("sync tick: {}", e.what());
    }
    if (std::chrono::steady_clock::now() - last_housekeeping >= timings.housekeeping_interval) {
      auto conn = db->lock();
      try {
        sync_housekeeping(*conn);
      } catch (const AppError&) {
      }
      // Reset even when the housekeeping failed, so the next try waits a full interval instead of
      // following every tick.
      last_housekeeping = std::chrono::steady_clock::now();
    }
  }
}

void sync_tick(const db::DbHandle& db) {
  {
    auto conn = db->lock();
    // Read again on each tick, so flipping the switch takes effect at the next one without
    // restarting the loop.
    if (setting(*conn, "sync.enabled") != std::optional<std::string>("1")) return;
  }
  std::string own_id;
  {
    auto conn = db->lock();
    own_id = setting(*conn, "sync.device_id").value_or("");
  }
  auto priv = device_private_key();
  if (own_id.empty() || !priv || priv->empty()) return;
  std::vector<PeerTarget> peers;
  {
    auto conn = db->lock();
    auto st = conn->prepare(
        "SELECT device_id, last_seen_ip, public_key FROM sync_devices WHERE is_trusted = 1 AND last_seen_ip IS NOT NULL");
    while (st.step()) {
      try {
        peers.push_back({st.get_text(0), st.get_text(1), st.get_text(2)});
      } catch (const AppError&) {
      }
    }
  }
  for (const auto& peer : peers) {
    std::string key;
    try {
      key = derive_shared_key(*priv, peer.public_key);
    } catch (const AppError&) {
      // A public key that yields no shared key skips this peer only; the others still get their
      // turn.
      continue;
    }
    // The port from discovery wins over the default, since a peer may listen elsewhere. The
    // address still comes from the stored row.
    std::uint16_t port = kDefaultPeerPort;
    for (const auto& d : discovered_peers_snapshot()) {
      if (d.device_id && *d.device_id == peer.device_id) {
        port = d.port;
        break;
      }
    }
    std::string base = "http://" + peer.address + ":" + std::to_string(port);
    // Each of the three steps catches its own AppError, so a failed pull does not hold back the
    // push. Pull comes first so that the rows it writes for photos taken from this peer exist
    // before push picks its candidates.
    try {
      pull_from_peer(db, peer, base, own_id, key);
    } catch (const AppError& e) {
      log()->warn("pull from {}: {}", peer.device_id, e.printed());
    }
    try {
      push_to_peer(db, peer, base, own_id, key);
    } catch (const AppError& e) {
      log()->warn("push to {}: {}", peer.device_id, e.printed());
    }
    try {
      propagate_albums_to_peer(db, peer, base, own_id, key);
    } catch (const AppError& e) {
      log()->warn("album propagate {}: {}", peer.device_id, e.printed());
    }
  }
}

void pull_from_peer(const db::DbHandle& db, const PeerTarget& peer, const std::string& base, const std::string& own_id,
                    const std::string& key) {
  HttpReply manifest;
  try {
    HttpLimits limits;
    limits.reply_cap = kManifestReplyCap;
    manifest = http_request("GET", base + "/sync/manifest", proved_headers(own_id, key, "GET", "/sync/manifest", ""),
                            nullptr, limits);
  } catch (const AppError&) {
    return;
  }
  if (manifest.status < 200 || manifest.status > 299) return;
  auto entries = parse_manifest(manifest.body);
  // The text can reach 512 MiB and is no longer needed once parsed, so its memory is given up
  // before the downloads start.
  manifest.body.clear();
  manifest.body.shrink_to_fit();

  std::unordered_set<std::string> local;
  {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT sha256 FROM photos WHERE sha256 IS NOT NULL");
    while (st.step())
      if (st.column_type(0) == 3) local.insert(st.get_text(0));
  }
  for (const auto& e : entries) {
    // The hash names the request and the inbox file before the bytes can be
    // checked against it: only a well-formed one is fetched.
    if (!e.sha256 || !is_sha256_hex(*e.sha256) || local.count(*e.sha256)) continue;
    const std::string path = "/sync/photo/" + *e.sha256;
    PhotoReceiver receiver(key, *e.sha256, e.filename);
    HttpReply r;
    try {
      HttpLimits limits;
      limits.reply_cap = kPhotoReplyCap;
      limits.receive_buffer = kPhotoReceiveBuffer;
      // The body goes to the receiver, and r serves for its status. An exception or a status
      // outside 2xx moves on to the next entry without calling finish(), so nothing is committed.
      r = http_request("GET", base + path, proved_headers(own_id, key, "GET", path, ""), nullptr, limits, &receiver);
    } catch (const AppError&) {
      continue;
    }
    if (r.status < 200 || r.status > 299) continue;
    std::optional<std::string> stored;
    try {
      stored = receiver.finish();
    } catch (const AppError& err) {
      log()->warn("write inbox: {}", err.printed());
      continue;
    }
    if (!stored) continue;
    ReceivedPhoto rp;
    rp.sha256 = *e.sha256;
    rp.filename = e.filename;
    rp.captured_at = e.captured_at;
    rp.uuid = util::uuid_v4();
    rp.size = static_cast<std::int64_t>(receiver.size());
    rp.activity_kind = "sync";
    rp.activity_title = "Received " + e.filename + " from " + peer.device_id;
    const std::string local_uuid = rp.uuid;
    // Captures by reference, so it must run before this iteration ends. The first row is keyed by
    // the peer's uuid for the photo, the second by the one just made here.
    rp.bookkeeping = [&](db::Connection& conn) {
      upsert_state(conn, e.uuid, peer.device_id, "synced", std::nullopt);
      // The copy came from this peer: recorded under its new local uuid too,
      // so it is never pushed back.
      upsert_state(conn, local_uuid, peer.device_id, "synced", std::nullopt);
    };
    try {
      record_received_photo(db, rp, *stored);
    } catch (const AppError& err) {
      log()->warn("write inbox: {}", err.printed());
    }
  }
}

void push_to_peer(const db::DbHandle& db, const PeerTarget& peer, const std::string& base, const std::string& own_id,
                  const std::string& key) {
  struct Candidate {
    std::string path;
    std::string uuid;
  };
  std::vector<Candidate> candidates;
  {
    auto conn = db->lock();
    // The selection is a subquery with no per-photo parameter, so a library
    // of any size fits one statement. Never-tried photos come first, then
    // earlier failures, oldest attempt first. Locked photos never leave.
    std::string sql =
        "SELECT p.path, p.uuid FROM photos p "
        "LEFT JOIN sync_state s ON s.photo_uuid = p.uuid AND s.device_id = ?1 "
        "WHERE p.id IN (" +
        selective_ids_sql(*conn) +
        ") AND p.sha256 IS NOT NULL AND p.deleted_at IS NULL AND NOT " + privacy::file_locked_sql("p") +
        " "
        "AND (s.photo_uuid IS NULL OR s.status = 'failed') "
        "ORDER BY s.photo_uuid IS NOT NULL, s.last_synced_at, p.id LIMIT " +
        std::to_string(kPushPerTick);
    // The join looks at this peer's rows only, so a photo synced to another device still counts as
    // untried here. The first sort key is 0 for untried photos and 1 for failed ones: with 25
    // untried, 20 go now and the other 5 lead the next tick, ahead of any of the 20 that failed.
    auto st = conn->prepare(sql);
    st.bind(1, peer.device_id);
    while (st.step()) {
      try {
        candidates.push_back({st.get_text(0), st.get_text(1)});
      } catch (const AppError&) {
      }
    }
  }
  if (candidates.empty()) return;
  for (const auto& c : candidates) {
    std::string error;
    auto bytes = read_file_bytes(c.path, error);
    std::optional<std::string> failure;
    bool synced = false;
    if (!bytes) {
      failure = error;
    } else {
      std::string name = std::filesystem::path(c.path).filename().string();
      // A name that is not valid UTF-8 is replaced whole, so the X-Filename header carries only
      // valid text.
      if (util::lossy_utf8(name) != name) name = "photo.jpg";
      SealedBlob sealed;
      try {
        sealed = encrypt_blob(key, *bytes);
      } catch (const AppError& e) {
        failure = e.printed();
      }
      // The plaintext is dropped before the request, so a slow upload holds only the sealed copy
      // in memory.
      bytes.reset();
      if (!failure) {
        std::vector<std::string> headers = auth_headers(own_id);
        headers.push_back("X-Photo-Uuid: " + c.uuid);
        headers.push_back("X-Filename: " + name);
        headers.push_back("X-Nonce: " + nonce_hex(sealed.nonce));
        try {
          HttpLimits limits;
          limits.timeout = std::chrono::seconds(60);
          auto r = http_request("POST", base + "/sync/photo", headers, &sealed.body, limits);
          if (r.status >= 200 && r.status <= 299)
            synced = true;
          else
            failure = http_status_text(r.status);
        } catch (const AppError& e) {
          failure = e.text();
        }
      }
    }
    auto conn = db->lock();
    try {
      // Every outcome is recorded, an unreadable file included. The new attempt time moves a
      // failure behind older ones, so files that keep failing do not hold the 20 places. If this
      // write fails, the row stays as it was and the photo remains a candidate.
      upsert_state(*conn, c.uuid, peer.device_id, synced ? "synced" : "failed", failure);
    } catch (const AppError&) {
    }
  }
}

// Copies all documents out under the lock, then posts them one by one without it. No record is
// kept of what a peer has received: each document goes out again on every tick, and neither the
// reply's status nor an AppError stops the rest.
void propagate_albums_to_peer(const db::DbHandle& db, const PeerTarget&, const std::string& base,
                              const std::string& own_id, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> docs;
  {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT uuid, crdt_state FROM shared_albums");
    while (st.step()) {
      try {
        auto blob = st.get_blob(1);
        docs.emplace_back(st.get_text(0), std::string(blob.begin(), blob.end()));
      } catch (const AppError&) {
      }
    }
  }
  for (const auto& [uuid, bytes] : docs) {
    const std::string path = "/sync/album/" + uuid + "/merge";
    try {
      HttpLimits limits;
      // The proof includes the hash of these exact bytes, so the body must be sent unchanged.
      http_request("POST", base + path, proved_headers(own_id, key, "POST", path, sha256_hex(bytes)), &bytes, limits);
    } catch (const AppError&) {
    }
  }
}

}  // namespace glimmerdeck::sync
