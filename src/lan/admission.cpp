/*
 * Makes room for a new connection by closing the idle one with the oldest read, first against the
 * cap per address, then against the total.
 */
#include "lan/admission.h"

namespace glimmerdeck::lan {

std::string address_key(const Connection& c) { return c.remote ? c.remote->ip : std::string(); }

bool Admission::make_room(const Connections& open, const std::string& address,
                          const std::function<void(std::uint64_t)>& close) const {
  auto oldest_idle = [&](bool same_address) {
    const Connection* best = nullptr;
    for (const auto& [id, c] : open) {
      if (!c->idle() || (same_address && address_key(*c) != address)) continue;
      if (!best || c->last_read < best->last_read) best = c.get();
    }
    return best;
  };
  auto it = per_address_.find(address);
  if (it != per_address_.end() && it->second >= per_address_cap_) {
    const Connection* victim = oldest_idle(true);
    // Busy connections are never victims, so with none idle the newcomer is refused.
    if (!victim) return false;
    close(victim->id);
  }
  // The size is read after the first close, so a close that already shrank the map can satisfy
  // both caps.
  if (open.size() >= total_cap_) {
    const Connection* victim = oldest_idle(false);
    if (!victim) return false;
    close(victim->id);
  }
  return true;
}

void Admission::closed(const std::string& address) {
  auto it = per_address_.find(address);
  // Dropping the entry at zero keeps departed addresses from piling up.
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace glimmerdeck::lan
