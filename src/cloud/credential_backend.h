#pragma once
// The two platform facilities the token store stands on: credential-store
// entries by service and account, and per-user protection of file content.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::cloud {

// One entry of the OS credential store. Every failure throws std::exception
// whose text is the store's own.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual void set(const std::string& secret) = 0;
  // None when the entry does not exist.
  virtual std::optional<std::string> get() = 0;
  virtual void remove() = 0;
};
std::unique_ptr<CredentialEntry> open_credential_entry(std::string_view service, std::string_view account);

// Content only this user can read back; never begins with "{".
std::string protect_for_user(std::string_view plain);
// Throws std::exception for another user's or damaged content.
std::string unprotect_for_user(std::string_view protected_bytes);

}  // namespace glimmerdeck::cloud
