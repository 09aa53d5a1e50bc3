/*
 * Builds and checks the sealed header that ties one request to the holder of a pair key. The
 * sender seals method, target, time, nonce and body digest; the receiver unseals them, compares
 * them with the request and records the nonce in a cache shared under a mutex. The check comes in
 * two steps so that the head can be judged before the body is read.
 */
#include "sync/proof.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "sync/envelope.h"
#include "util/text.h"

namespace glimmerdeck::sync {

std::string make_proof(std::string_view shared_key, std::string_view method, std::string_view target,
                       std::string_view body_sha, std::int64_t now) {
  unsigned char n[16];
  // The nonce keeps two equal requests in the same second from looking like a replay.
  util::random_bytes(n, sizeof n);
  nlohmann::ordered_json j;
  j["m"] = method;
  j["p"] = target;
  j["t"] = now;
  j["n"] = util::hex_lower(n, sizeof n);
  j["b"] = body_sha;
  return seal_envelope_text(shared_key, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool ProofReplayCache::first_use(const std::string& device_id, const std::string& nonce, std::int64_t t,
                                 std::int64_t now) {
  std::lock_guard lock(mu_);
  auto& seen = seen_[device_id];
  // Entries whose proof time is out of the window can no longer be replayed
  // (their t fails the time check), so they are forgotten.
  std::erase_if(seen, [&](const auto& kv) { return kv.second < now - kProofWindow || kv.second > now + kProofWindow; });
  // emplace leaves an existing entry alone and reports false, which marks the repeat. The window
  // edges match those in open_proof: a proof with t 1000 is both accepted and remembered at 1300,
  // and neither at 1301.
  return seen.emplace(nonce, t).second;
}

ProofReplayCache& proof_replay_cache() {
  static ProofReplayCache cache;
  return cache;
}

std::optional<std::string> open_proof(std::string_view shared_key, std::string_view header, std::string_view method,
                                      std::string_view target, const std::string& device_id, std::int64_t now,
                                      ProofReplayCache& cache) {
  try {
    std::string plain = open_envelope_text(shared_key, header);
    auto j = nlohmann::json::parse(plain);
    if (!j.is_object()) return std::nullopt;
    const auto& m = j.at("m");
    const auto& p = j.at("p");
    const auto& t = j.at("t");
    const auto& n = j.at("n");
    const auto& b = j.at("b");
    if (!m.is_string() || !p.is_string() || !t.is_number_integer() || !n.is_string() || !b.is_string())
      return std::nullopt;
    if (m.get<std::string>() != method || p.get<std::string>() != target) return std::nullopt;
    std::int64_t ts = t.get<std::int64_t>();
    if (ts < now - kProofWindow || ts > now + kProofWindow) return std::nullopt;
    std::string nonce = n.get<std::string>();
    if (nonce.size() != 32) return std::nullopt;
    // Must stay the last check, so that a proof refused for another reason does not use up its
    // nonce.
    if (!cache.first_use(device_id, nonce, ts, now)) return std::nullopt;
    return b.get<std::string>();
  } catch (...) {
    // Also catches a failed unsealing, bad JSON and a missing key, since at() throws for that.
    return std::nullopt;
  }
}

bool verify_proof(std::string_view shared_key, std::string_view header, std::string_view method,
                  std::string_view target, std::string_view body_sha, const std::string& device_id,
                  std::int64_t now, ProofReplayCache& cache) {
  // The nonce is spent here even if the body digest then differs.
  auto claimed = open_proof(shared_key, header, method, target, device_id, now, cache);
  return claimed && *claimed == body_sha;
}

}  // namespace glimmerdeck::sync
