#pragma once
// Pairing codes and paired devices. A peer becomes trusted by presenting a
// six-digit code this device issued within the last five minutes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "privacy/attempt_limiter.h"

namespace glimmerdeck::sync {

// Unix seconds; tests inject their own.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_now();

struct PairingOffer {
  std::string code;
  std::string expires_at;
  std::string qr_payload;
};
nlohmann::ordered_json pairing_offer_json(const PairingOffer& o);

struct SyncDevice {
  std::int64_t id = 0;
  std::string device_id;
  std::string name;
  std::string public_key;
  std::optional<std::string> last_seen_ip;
  std::optional<std::string> last_seen_at;
  std::string paired_at;
  bool is_trusted = false;
  bool is_hub = false;
  std::string role;
};
nlohmann::ordered_json sync_device_json(const SyncDevice& d);

struct PeerDescription {
  std::string device_id;
  std::string name;
  std::string public_key;
  std::string address;
};

// `count` uniform random decimal digits (rejection sampling on a CSPRNG).
std::string pairing_code(int count);

// Issues a code valid up to and including now + 300 s. Throws Db.
PairingOffer create_pairing(db::Connection& conn, std::string_view device_id, std::string_view public_key,
                            const UnixClock& now = system_unix_now);

// Checks the code (newest row with it wins; compared in constant time),
// consumes it and upserts the peer as trusted in one transaction. Returns the
// peer's row id. Throws Invalid "Invalid pairing code", "Code already used",
// "Code expired", or Db (nothing is consumed then).
std::int64_t complete_pairing(db::Connection& conn, std::string_view code, const PeerDescription& peer,
                              const UnixClock& now = system_unix_now);

// Inserts or refreshes a peer as trusted (name, key, address, last_seen_at),
// keeping its id and first pairing time; returns its row id. Throws Db.
std::int64_t upsert_paired_device(db::Connection& conn, const PeerDescription& peer);

// Newest first pairing first; unreadable rows are left out. Throws Db.
std::vector<SyncDevice> list_devices(db::Connection& conn);
// Deletes the device's row (none: nothing changes).
void unpair(db::Connection& conn, std::string_view device_id);

// Wrong pairing codes per remote address, by the rule every guessable
// secret is limited with (privacy/attempt_limiter.h).
using PairingLimiter = privacy::AttemptLimiter;
// The limiter shared by the pairing routes.
PairingLimiter& pairing_limiter();
inline constexpr const char* kTooManyAttempts =
    "too many pairing attempts from this address; try again in a minute";

// complete_pairing behind the limiter: refused addresses get Invalid
// kTooManyAttempts before the code is looked at; an Invalid answer counts as
// a wrong attempt.
std::int64_t complete_pairing_limited(db::Connection& conn, std::string_view code, const PeerDescription& peer,
                                      PairingLimiter& limiter, const UnixClock& now = system_unix_now);

}  // namespace glimmerdeck::sync
