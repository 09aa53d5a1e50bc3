#pragma once
// The sync switch and the commands that reach another desktop while pairing.
#include <cstdint>
#include <string>

#include "db/connection.h"

namespace glimmerdeck::sync {

// Upserts `sync.enabled`; when on, loads the identity (under the lock), then
// starts the LAN server and the advertisement (hub mode off) if they are not
// running. Nothing is stopped when off.
void sync_enable(const db::DbHandle& db, bool enabled);

struct CompletePairingArgs {
  std::string code;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_public_key;
  std::string peer_ip;
};
// Checks this device's own codes first; when none holds the code and a peer
// address is given, asks that peer's /sync/pair to accept it (the code shown
// by the peer) and stores the peer it answers with. Returns the row id.
std::int64_t sync_complete_pairing(const db::DbHandle& db, const CompletePairingArgs& args);

}  // namespace glimmerdeck::sync
