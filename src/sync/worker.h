#pragma once
// The sync worker: a background loop that, every tick, pulls the photos this
// library lacks from each trusted peer, pushes up to 20 selected photos the
// peer has not received, and posts every shared-album document to it. The
// main connection's lock is taken per unit of work and never held across a
// request, a file read or write, or a sleep.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "db/connection.h"

namespace glimmerdeck::sync {

struct WorkerTimings {
  std::chrono::milliseconds tick_pause{30000};
  std::chrono::milliseconds housekeeping_interval{86400000};
};
// 30 s and a day; builds with test hooks take GLIMMERDECK_SYNC_TICK_MS /
// GLIMMERDECK_SYNC_HOUSEKEEPING_MS when set, 100 ms at the least.
WorkerTimings worker_timings_from_env();

// Runs the housekeeping once under the lock and logs its counts.
void run_startup_housekeeping(const db::DbHandle& db);
// The thread body: pause, tick, housekeeping when due, until stopped.
void sync_worker_loop(std::stop_token stop, const db::DbHandle& db, WorkerTimings timings);

// One pass over every trusted peer with an address. Throws Db only when the
// trusted-peer statement fails.
void sync_tick(const db::DbHandle& db);

struct PeerTarget {
  std::string device_id;
  std::string address;
  std::string public_key;
};
void pull_from_peer(const db::DbHandle& db, const PeerTarget& peer, const std::string& base, const std::string& own_id,
                    const std::string& shared_key);
void push_to_peer(const db::DbHandle& db, const PeerTarget& peer, const std::string& base, const std::string& own_id,
                  const std::string& shared_key);
void propagate_albums_to_peer(const db::DbHandle& db, const PeerTarget& peer, const std::string& base,
                              const std::string& own_id, const std::string& shared_key);

// Reply caps: JSON 16 MiB, a manifest 512 MiB (about 200 bytes a photo), photos 2 GiB.
inline constexpr std::uint64_t kManifestReplyCap = 512ull << 20;
inline constexpr std::uint64_t kPhotoReplyCap = 2ull << 30;

}  // namespace glimmerdeck::sync
