#pragma once
// Secrets kept for the user (device keys, service tokens): the desktop's
// Secret Service when one answers on the session bus, else an encrypted file
// store under the data folder. Entries are named by a service and a key name;
// values are opaque byte strings. Values are never logged.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored value, or nullopt when there is none. Throws Io (or Other for
  // the Secret Service) when the store cannot be read or an entry does not
  // decrypt: a damaged entry is never reported as absent.
  virtual std::optional<std::string> get(std::string_view service, std::string_view key) = 0;
  // Stores or replaces a value. Throws on failure; nothing half-written stays.
  virtual void set(std::string_view service, std::string_view key, std::string_view value) = 0;
  // Removes a value; true when one was there. Throws on failure.
  virtual bool remove(std::string_view service, std::string_view key) = 0;
  // "secret-service" or "file" (for logs and tests).
  virtual std::string_view backend() const = 0;
};

// The encrypted file store rooted at `dir` (created 0700; entries and the
// per-user key file are 0600; each entry is AES-256-GCM sealed with the key
// file's key and bound to its service and key name). Entry files are named by
// a hash of the names, so no name ever becomes a path component.
std::unique_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& dir);

// The Secret Service store, or nullptr when no session bus or no Secret
// Service answers.
std::unique_ptr<CredentialStore> try_secret_service_store();

// The store chosen for this process: GLIMMERDECK_CREDENTIAL_STORE=file forces
// the file store; else the Secret Service when it answers; else the file
// store under `<data folder>/credentials` with one warning in the log.
// Chosen on first use and kept for the process's life (the file store
// follows the data folder as the environment names it at each call).
CredentialStore& credential_store();

// Per-user protection of content kept in files of its own (the cloud token
// fallback files): sealed with the file store's AES-256-GCM under the same
// per-user key (`<data folder>/credentials`), bound to `label`. Sealed
// content begins with a format byte, never with "{". unprotect_for_user
// throws Io for damaged content, another label, or another user's key.
std::string protect_for_user(std::string_view plain, std::string_view label);
std::string unprotect_for_user(std::string_view sealed, std::string_view label);

}  // namespace glimmerdeck::platform
