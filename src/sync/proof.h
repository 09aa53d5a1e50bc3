#pragma once
// Proof that a request's sender holds the pair key, for sync requests that
// carry no sealed body: the header X-Sync-Proof holds an envelope, sealed with
// the pair key, of the compact JSON {"m": method, "p": request target as sent,
// "t": Unix seconds, "n": 16 random bytes as hex, "b": hex SHA-256 of the body
// or ""}. It is accepted only when it opens, m and p match, |now - t| <= 300
// and n has not been seen from that device within the window.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::sync {

inline constexpr const char* kProofHeader = "X-Sync-Proof";
inline constexpr std::int64_t kProofWindow = 300;

// The header value for one request. `body_sha` is the hex SHA-256 of the
// body, or "" for none. Throws what seal_envelope_text throws.
std::string make_proof(std::string_view shared_key, std::string_view method, std::string_view target,
                       std::string_view body_sha, std::int64_t now);

// Nonces seen per device within the window.
class ProofReplayCache {
 public:
  // Records the nonce; false when it was seen already within the window.
  bool first_use(const std::string& device_id, const std::string& nonce, std::int64_t t, std::int64_t now);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::int64_t>> seen_;
};
ProofReplayCache& proof_replay_cache();

// Checks a header value against a request head: it opens, its method, target
// and time match, and its nonce is new (and is recorded as used). Returns the
// body digest the proof claims, to be compared once the body is read; none
// when the proof fails. Never throws.
std::optional<std::string> open_proof(std::string_view shared_key, std::string_view header, std::string_view method,
                                      std::string_view target, const std::string& device_id, std::int64_t now,
                                      ProofReplayCache& cache);

// Checks a header value against the request. `body_sha` is the hex SHA-256
// of the body the route read ("" for none). Never throws.
bool verify_proof(std::string_view shared_key, std::string_view header, std::string_view method,
                  std::string_view target, std::string_view body_sha, const std::string& device_id,
                  std::int64_t now, ProofReplayCache& cache);

}  // namespace glimmerdeck::sync
