#include "privacy/attempt_limiter.h"

#include <algorithm>

namespace glimmerdeck::privacy {

void AttemptLimiter::prune(const std::string& address, std::int64_t now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  std::erase_if(it->second.wrong, [&](std::int64_t t) { return now - t >= kWindow; });
  if (it->second.wrong.empty() && it->second.checking == 0) entries_.erase(it);
}

void AttemptLimiter::sweep(std::int64_t now) {
  // Once a window at most: an address's guesses are all older than that at
  // the next sweep but one, so nothing stays past two windows.
  if (now - swept_at_ < kWindow) return;
  swept_at_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    std::erase_if(it->second.wrong, [&](std::int64_t t) { return now - t >= kWindow; });
    it = it->second.wrong.empty() && it->second.checking == 0 ? entries_.erase(it) : std::next(it);
  }
}

bool AttemptLimiter::begin(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mu_);
  sweep(now);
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

std::int64_t AttemptLimiter::retry_after(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mu_);
  prune(address, now);
  auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  const Entry& e = it->second;
  const int over = static_cast<int>(e.wrong.size()) + e.checking - kMaxAttempts + 1;
  if (over <= 0) return 0;
  // Places free as wrong guesses age out, oldest first; one held by a
  // running check frees when it ends.
  if (over > static_cast<int>(e.wrong.size())) return 1;
  return std::max<std::int64_t>(1, e.wrong[static_cast<std::size_t>(over - 1)] + kWindow - now);
}

std::size_t AttemptLimiter::tracked() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace glimmerdeck::privacy
