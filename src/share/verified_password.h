#pragma once
// The last password that verified for one share, kept so that a browser
// sending `?pw=` on every image request pays the slow Argon2 check once.
// Only a salted SHA-256 of the text is kept (the clear password never is),
// compared in constant time. The owner drops it together with the share, so
// a revoked share or a new password never answers from an old entry.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace glimmerdeck::share {

class VerifiedPassword {
 public:
  VerifiedPassword();
  VerifiedPassword(const VerifiedPassword&) = delete;
  VerifiedPassword& operator=(const VerifiedPassword&) = delete;

  // True when `offered` is the text last passed to remember().
  bool matches(std::string_view offered) const;
  // Records `offered` as the password that verified last (replacing any other).
  void remember(std::string_view offered);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  Digest digest_of(std::string_view text) const;

  std::array<std::uint8_t, 32> salt_{};
  mutable std::mutex mutex_;
  std::optional<Digest> last_;
};

}  // namespace glimmerdeck::share
