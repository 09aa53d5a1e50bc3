#pragma once
// This device's sync identity: id and name in `settings`, the X25519 private
// key in the credential store (service "glimmerdeck.sync", account
// "device-key"), the public key recomputed from it on every load.
#include <optional>
#include <string>

#include "db/connection.h"

namespace glimmerdeck::platform {
class CredentialStore;
}

namespace glimmerdeck::sync {

inline constexpr const char* kKeyService = "glimmerdeck.sync";
inline constexpr const char* kKeyAccount = "device-key";

struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
  std::string public_key;
};

// Reads (or creates) the identity; the caller holds the connection's lock.
// A settings private key is moved into the store; a stored key that fails the
// strict check is replaced with one warning. Only a missing row or an empty
// text makes a new id: a read error throws Db. Throws Other "keyring …", "rng".
DeviceIdentity load_or_create_identity(db::Connection& conn, platform::CredentialStore& store);
// The same with the process's credential store.
DeviceIdentity load_or_create_identity(db::Connection& conn);

// The stored private key text; none when there is no entry or the store fails.
std::optional<std::string> device_private_key(platform::CredentialStore& store);
std::optional<std::string> device_private_key();

// The machine's host name, or "GlimmerDeck".
std::string host_device_name();

}  // namespace glimmerdeck::sync
