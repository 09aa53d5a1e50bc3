/*
 * Passes credential calls on to the platform layer. An entry ties one service and account pair to
 * the process store, so its callers hand over just the secret; the two protect functions work on
 * bytes and store nothing.
 */
#include "cloud/credential_backend.h"

#include "platform/credential_store.h"

namespace glimmerdeck::cloud {

namespace {

// An entry of the process credential store under (service, account).
class StoreEntry final : public CredentialEntry {
 public:
  StoreEntry(platform::CredentialStore& store, std::string service, std::string account)
      : store_(store), service_(std::move(service)), account_(std::move(account)) {}
  void set(const std::string& secret) override { store_.set(service_, account_, secret); }
  std::optional<std::string> get() override { return store_.get(service_, account_); }
  void remove() override { store_.remove(service_, account_); }

 private:
  // Held by reference, so the store must outlive each entry. The names below are own copies, as
  // open_credential_entry() receives only views.
  platform::CredentialStore& store_;
  std::string service_, account_;
};

// Shared so that protecting and unprotecting pass the same label.
constexpr std::string_view kProtectLabel = "glimmerdeck.auth_fallback";

}  // namespace

std::unique_ptr<CredentialEntry> open_credential_entry(std::string_view service, std::string_view account) {
  return std::make_unique<StoreEntry>(platform::credential_store(), std::string(service), std::string(account));
}

std::string protect_for_user(std::string_view plain) { return platform::protect_for_user(plain, kProtectLabel); }

std::string unprotect_for_user(std::string_view protected_bytes) {
  return platform::unprotect_for_user(protected_bytes, kProtectLabel);
}

}  // namespace glimmerdeck::cloud
