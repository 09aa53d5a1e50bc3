#include "privacy/attempt_limiter.h"

#include <algorithm>

namespace glimmerdeck::privacy {

void AttemptLimiter::prune(const std::string& address, std::int64_t now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  std::erase_if(it->second.wrong, [&](std::int64_t t) { return now - t >= kWindow; });
  if (it->second.wrong.empty() && it->second.checking == 0) entries_.erase(it);
}

bool AttemptLimiter::begin(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mu_);
  prune(address, now);
  Entry& e = entries_[address];
  if (static_cast<int>(e.wrong.size()) + e.checking >= kMaxAttempts) return false;
  ++e.checking;
  return true;
}

void AttemptLimiter::end(const std::string& address, std::int64_t now, bool wrong) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[address];
  e.checking = std::max(0, e.checking - 1);
  if (wrong) e.wrong.push_back(now);
  prune(address, now);
}

}  // namespace glimmerdeck::privacy
