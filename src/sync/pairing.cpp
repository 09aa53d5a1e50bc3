/*
 * Runs both ends of pairing by code against two tables. The issuing side draws random digits,
 * stores them with an expiry in sync_pairings and packs them into a QR payload with this device's
 * id and key. The redeeming side finds the code again, marks it consumed and writes the peer into
 * sync_devices, where the list and removal functions also work. Requests from outside go through
 * the limited variant, which wraps the redeeming step in a begin/end pair on a limiter keyed by
 * the peer's address.
 */
#include "sync/pairing.h"

#include <openssl/crypto.h>

#include "util/text.h"

namespace glimmerdeck::sync {

std::int64_t system_unix_now() { return util::unix_now(); }

nlohmann::ordered_json pairing_offer_json(const PairingOffer& o) {
  nlohmann::ordered_json j;
  j["code"] = o.code;
  j["expires_at"] = o.expires_at;
  j["qr_payload"] = o.qr_payload;
  return j;
}

nlohmann::ordered_json sync_device_json(const SyncDevice& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["device_id"] = d.device_id;
  j["name"] = d.name;
  j["public_key"] = d.public_key;
  // An unset value is written as JSON null, so the key is present either way.
  j["last_seen_ip"] = d.last_seen_ip ? nlohmann::ordered_json(*d.last_seen_ip) : nullptr;
  j["last_seen_at"] = d.last_seen_at ? nlohmann::ordered_json(*d.last_seen_at) : nullptr;
  j["paired_at"] = d.paired_at;
  j["is_trusted"] = d.is_trusted;
  j["is_hub"] = d.is_hub;
  j["role"] = d.role;
  return j;
}

// Scales a 32-bit draw to a digit: after multiplying by 10, the high word is the digit and the low
// word decides whether the draw counts. The limit keeps 10 * 2^28 low words, so each digit is
// reached by exactly 2^28 draws. For example, 1000000000 gives high word 2 and low word
// 1410065408, so "2" is added; 300000000 gives low word 3000000000 and is drawn again. A count of
// 0 gives an empty string; a negative one must not be passed, as reserve would see a huge size.
std::string pairing_code(int count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(out.size()) < count) {
    std::uint32_t v = 0;
    util::random_bytes(&v, sizeof v);
    std::uint64_t m = static_cast<std::uint64_t>(v) * 10u;
    // Values whose low word lands in the last partial band would favour the
    // small digits: draw again.
    if (static_cast<std::uint32_t>(m) > 2684354559u) continue;
    out.push_back(static_cast<char>('0' + (m >> 32)));
  }
  return out;
}

PairingOffer create_pairing(db::Connection& conn, std::string_view device_id, std::string_view public_key,
                            const UnixClock& now) {
  PairingOffer o;
  o.code = pairing_code(6);
  o.expires_at = util::iso_seconds(now() + 300);
  conn.execute("INSERT INTO sync_pairings (code, initiator, expires_at) VALUES (?1, 1, ?2)", o.code, o.expires_at);
  nlohmann::ordered_json qr;
  qr["code"] = o.code;
  qr["did"] = device_id;
  qr["pk"] = public_key;
  qr["v"] = 1;
  // With the replace handler, bytes in the id or key that are not UTF-8 become replacement
  // characters instead of making dump throw after the row is already stored.
  o.qr_payload = qr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return o;
}

std::int64_t complete_pairing(db::Connection& conn, std::string_view code, const PeerDescription& peer,
                              const UnixClock& now) {
  db::Transaction tx(conn);
  // Every row is compared, newest first, with a constant-time comparison, so
  // the time taken says nothing about how much of a guess was right.
  struct Row {
    std::int64_t id;
    std::string expires_at;
    std::int64_t consumed;
  };
  std::optional<Row> found;
  try {
    auto st = conn.prepare("SELECT id, code, expires_at, consumed FROM sync_pairings ORDER BY id DESC");
    while (st.step()) {
      std::string c = st.column_type(1) == 3 /* SQLITE_TEXT */ ? st.get_text(1) : std::string();
      // The sizes must be compared first: CRYPTO_memcmp reads code.size() bytes from both sides.
      bool match = c.size() == code.size() && CRYPTO_memcmp(c.data(), code.data(), code.size()) == 0;
      // The loop runs on after a match, and only the first match, the one with the highest id, is
      // kept.
      if (match && !found) {
        found = Row{st.get_i64(0), st.opt_text(2).value_or(""), st.opt_i64(3).value_or(0)};
      }
    }
  } catch (const AppError&) {
    // A read error part way through drops even a match already found, so the caller gets the same
    // answer as for an unknown code.
    found.reset();
  }
  if (!found) throw AppError::invalid("Invalid pairing code");
  if (found->consumed != 0) throw AppError::invalid("Code already used");
  std::string current = util::iso_seconds(now());
  // Compares text, which works because both times come from iso_seconds. A code issued at 1000
  // still passes at 1300 and fails at 1301; a missing expiry reads as "" and counts as expired.
  if (current > found->expires_at) throw AppError::invalid("Code expired");

  conn.execute("UPDATE sync_pairings SET consumed = 1 WHERE id = ?1", found->id);
  std::int64_t id = upsert_paired_device(conn, peer);
  tx.commit();
  return id;
}

std::int64_t upsert_paired_device(db::Connection& conn, const PeerDescription& peer) {
  conn.execute(
      "INSERT INTO sync_devices (device_id, name, public_key, last_seen_ip, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) "
      "ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, public_key = excluded.public_key, "
      "last_seen_ip = excluded.last_seen_ip, last_seen_at = CURRENT_TIMESTAMP, is_trusted = 1",
      peer.device_id, peer.name, peer.public_key, peer.address);
  // Looked up by device_id because on a conflict the row is updated, not inserted, and keeps its
  // old id.
  return conn.query_i64("SELECT id FROM sync_devices WHERE device_id = ?1", peer.device_id);
}

std::vector<SyncDevice> list_devices(db::Connection& conn) {
  std::vector<SyncDevice> out;
  auto st = conn.prepare(
      "SELECT id, device_id, name, public_key, last_seen_ip, last_seen_at, paired_at, is_trusted, is_hub, role "
      "FROM sync_devices ORDER BY paired_at DESC");
  while (st.step()) {
    try {
      // Built afresh for each row and added only once every column is read, so a row that fails
      // half way leaves nothing in the list.
      SyncDevice d;
      d.id = st.get_i64(0);
      d.device_id = st.get_text(1);
      d.name = st.get_text(2);
      d.public_key = st.get_text(3);
      if (st.column_type(4) == 3) d.last_seen_ip = st.get_text(4);
      if (st.column_type(5) == 3) d.last_seen_at = st.get_text(5);
      d.paired_at = st.get_text(6);
      d.is_trusted = st.get_i64(7) != 0;
      d.is_hub = st.get_i64(8) != 0;
      d.role = st.get_text(9);
      out.push_back(std::move(d));
    } catch (const AppError&) {
    }
  }
  return out;
}

void unpair(db::Connection& conn, std::string_view device_id) {
  conn.execute("DELETE FROM sync_devices WHERE device_id = ?1", device_id);
}

PairingLimiter& pairing_limiter() {
  static PairingLimiter limiter;
  return limiter;
}

std::int64_t complete_pairing_limited(db::Connection& conn, std::string_view code, const PeerDescription& peer,
                                      PairingLimiter& limiter, const UnixClock& now) {
  if (!limiter.begin(peer.address, now())) throw AppError::invalid(kTooManyAttempts);
  try {
    const std::int64_t id = complete_pairing(conn, code, peer, now);
    limiter.end(peer.address, now(), false);
    return id;
  } catch (const AppError& e) {
    // Used and expired codes are Invalid too and count as wrong attempts; a database error does
    // not. Every path past a successful begin must call end once.
    limiter.end(peer.address, now(), e.kind() == AppError::Kind::Invalid);
    throw;
  } catch (...) {
    limiter.end(peer.address, now(), false);
    throw;
  }
}

}  // namespace glimmerdeck::sync
