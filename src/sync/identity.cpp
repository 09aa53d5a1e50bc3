/*
 * Builds this device's sync identity from two places: the settings table keeps the id, the name
 * and the public key, the credential store keeps the private key. Loading goes in a fixed order:
 * id, name, stored private key, a check of that key, and a new pair only when no usable key is
 * left. The public key is derived from the private one on each load, so its settings row is a copy
 * that is written and not read here. While loading, a failed read of the id or of the store
 * throws, so that a passing error is not taken for a missing identity.
 */
#include "sync/identity.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/logging.h"
#include "platform/credential_store.h"
#include "sync/envelope.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

auto log() { return core::logger("glimmerdeck_lib::sync::identity"); }

// A missing row reads as none; any other failure throws.
std::optional<std::string> read_setting_strict(db::Connection& conn, std::string_view key) {
  auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = ?1");
  st->bind(1, key);
  if (!st->step()) return std::nullopt;
  return st->opt_text(0);
}

// A failed read counts as not set.
std::optional<std::string> read_setting_lenient(db::Connection& conn, std::string_view key) {
  try {
    return read_setting_strict(conn, key);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void put(db::Connection& conn, std::string_view key, std::string_view value) {
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
}

// For rows the caller can go on without, because it already holds the value in memory.
void put_ignoring(db::Connection& conn, std::string_view key, std::string_view value) {
  try {
    put(conn, key, value);
  } catch (const AppError&) {
  }
}

// Lossy conversion alters only text that is not valid UTF-8, so an unchanged result shows that the
// input was valid.
bool valid_utf8(std::string_view s) { return util::lossy_utf8(s) == s; }

}  // namespace

std::string host_device_name() {
  // The zeroed buffer is offered one byte short, so the text stays terminated even if gethostname
  // cuts a long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "GlimmerDeck";
  std::string name(buf);
  if (name.empty() || !valid_utf8(name)) return "GlimmerDeck";
  return name;
}

DeviceIdentity load_or_create_identity(db::Connection& conn, platform::CredentialStore& store) {
  DeviceIdentity id;
  // 1. Device id. A read error is not an absent id: minting a new one would
  // silently break every pairing.
  auto stored_id = read_setting_strict(conn, "sync.device_id");
  if (stored_id && !stored_id->empty()) {
    id.device_id = *stored_id;
  } else {
    std::string u = util::uuid_v4();
    std::erase(u, '-');
    id.device_id = u;
    put_ignoring(conn, "sync.device_id", id.device_id);
  }
  // 2. Device name.
  auto stored_name = read_setting_lenient(conn, "sync.device_name");
  if (stored_name && !stored_name->empty()) {
    id.device_name = *stored_name;
  } else {
    id.device_name = host_device_name();
    put_ignoring(conn, "sync.device_name", id.device_name);
  }
  // 3. Stored private key.
  std::optional<std::string> key_text_stored;
  // An empty entry counts as no key. A store error must not, since going on would create a new key
  // and break existing pairings.
  try {
    auto v = store.get(kKeyService, kKeyAccount);
    if (v && !v->empty()) key_text_stored = std::move(*v);
  } catch (const AppError& e) {
    throw AppError::other("keyring read: " + e.printed());
  }
  auto legacy = read_setting_lenient(conn, "sync.private_key");
  if (legacy && !legacy->empty()) {
    // A key in the store wins over the settings row. The copy comes before the DELETE, so a failed
    // store write throws with the row still in place for the next load.
    if (!key_text_stored) {
      try {
        store.set(kKeyService, kKeyAccount, *legacy);
      } catch (const AppError& e) {
        throw AppError::other("keyring write: " + e.printed());
      }
      key_text_stored = *legacy;
    }
    // If the DELETE fails, the next load finds the key in the store, skips the copy and tries the
    // DELETE again.
    try {
      conn.execute("DELETE FROM settings WHERE key = 'sync.private_key'");
    } catch (const AppError&) {
    }
    OPENSSL_cleanse(legacy->data(), legacy->size());
  }
  // 4. Strict check of the stored key.
  if (key_text_stored) {
    auto priv = decode_key32_strict(*key_text_stored);
    OPENSSL_cleanse(key_text_stored->data(), key_text_stored->size());
    if (priv) {
      Key32 pub = x25519_public(*priv);
      OPENSSL_cleanse(priv->data(), priv->size());
      id.public_key = key_text(pub);
      put_ignoring(conn, "sync.public_key", id.public_key);
      return id;
    }
    log()->warn("sync: rotating legacy identity to real X25519 — existing pairings will need to re-pair");
    // A failed removal does not stop the rotation, since the new key goes to the same service and
    // account below.
    try {
      store.remove(kKeyService, kKeyAccount);
    } catch (const AppError&) {
    }
    try {
      conn.execute("DELETE FROM settings WHERE key = 'sync.public_key'");
    } catch (const AppError&) {
    }
  }
  // 5. New key pair.
  Key32 priv{};
  // RAND_bytes reports success with 1; any other result must stop here, before the unfilled buffer
  // is stored as a key.
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) throw AppError::other("rng");
  std::string text = key_text(priv);
  try {
    store.set(kKeyService, kKeyAccount, text);
  } catch (const AppError& e) {
    OPENSSL_cleanse(priv.data(), priv.size());
    OPENSSL_cleanse(text.data(), text.size());
    throw AppError::other("keyring write: " + e.printed());
  }
  OPENSSL_cleanse(text.data(), text.size());
  Key32 pub = x25519_public(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  id.public_key = key_text(pub);
  // This failure is not swallowed, but the private key is already stored, so the next load derives
  // the same public key again.
  put(conn, "sync.public_key", id.public_key);
  return id;
}

DeviceIdentity load_or_create_identity(db::Connection& conn) {
  return load_or_create_identity(conn, platform::credential_store());
}

// None covers both a missing entry and a failing store, so it does not prove that a new key may be
// created.
std::optional<std::string> device_private_key(platform::CredentialStore& store) {
  try {
    return store.get(kKeyService, kKeyAccount);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> device_private_key() { return device_private_key(platform::credential_store()); }

}  // namespace glimmerdeck::sync
