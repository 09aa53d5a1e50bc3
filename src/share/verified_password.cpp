#include "share/verified_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::share {

// A random salt per share, so the kept digest is no unsalted fast hash of
// the password that a memory dump could be checked against offline.
VerifiedPassword::VerifiedPassword() { util::random_bytes(salt_.data(), salt_.size()); }

VerifiedPassword::Digest VerifiedPassword::digest_of(std::string_view text) const {
  Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt_.data(), salt_.size()) == 1 &&
                  EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw AppError::other("share password digest: SHA-256 failed");
  return out;
}

bool VerifiedPassword::matches(std::string_view offered) const {
  const Digest d = digest_of(offered);
  std::lock_guard lock(mutex_);
  return last_ && CRYPTO_memcmp(d.data(), last_->data(), d.size()) == 0;
}

void VerifiedPassword::remember(std::string_view offered) {
  const Digest d = digest_of(offered);
  std::lock_guard lock(mutex_);
  last_ = d;
}

}  // namespace glimmerdeck::share
