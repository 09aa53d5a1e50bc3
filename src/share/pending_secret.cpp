/*
 * Turns a secret into a self-describing Argon2id string and checks a secret against such a string.
 * hash_secret draws a fresh salt, so hashing the same secret twice gives different strings.
 * verify_secret reads the cost numbers, salt and hash back out of the stored string and hashes
 * again with those, so strings made with other settings still verify.
 */
#include "share/pending_secret.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::privacy {

namespace {

// In KiB, so 19 MiB for each hash. Changing these costs affects new strings only.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
// Bounds on what a stored string may ask for, so a damaged row cannot make a
// verification allocate without limit.
constexpr std::uint32_t kMaxMemoryKib = 1u << 20;
constexpr std::uint32_t kMaxPasses = 64;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without "=" padding, as PHC strings use it: the byte 0x4D gives "TQ", and a 16-byte salt
// gives 22 characters.
std::string b64(const std::uint8_t* p, std::size_t n) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::vector<std::uint8_t>> unb64(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const char* f = std::char_traits<char>::find(kB64, 64, c);
    if (!f) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(f - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Six or more bits left over mean a lone last character, which cannot hold a byte. Valid input
  // leaves 0, 2 or 4.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Consumes `key` and the decimal number after it from the front of `s`. A number that overflows 32
// bits fails. On failure `s` may already have lost the key, so callers must give up.
bool take_u32(std::string_view& s, std::string_view key, std::uint32_t& out) {
  if (!s.starts_with(key)) return false;
  s.remove_prefix(key.size());
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(r.ptr - s.data()));
  return true;
}

}  // namespace

std::string hash_secret(std::string_view secret) {
  std::array<std::uint8_t, kSaltLen> salt{};
  util::random_bytes(salt.data(), salt.size());
  std::array<std::uint8_t, kHashLen> hash{};
  int rc = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, secret.data(), secret.size(), salt.data(), salt.size(),
                             hash.data(), hash.size());
  if (rc != ARGON2_OK) throw AppError::other(std::string("argon2: ") + argon2_error_message(rc));
  return "$argon2id$v=19$m=" + std::to_string(kMemoryKib) + ",t=" + std::to_string(kPasses) +
         ",p=" + std::to_string(kLanes) + "$" + b64(salt.data(), salt.size()) + "$" + b64(hash.data(), hash.size());
}

bool verify_secret(std::string_view secret, std::string_view phc) {
  std::string_view s = phc;
  if (!s.starts_with("$argon2id$v=19$")) return false;
  s.remove_prefix(15);
  std::uint32_t m = 0, t = 0, p = 0;
  if (!take_u32(s, "m=", m) || !take_u32(s, ",t=", t) || !take_u32(s, ",p=", p)) return false;
  if (!s.starts_with("$")) return false;
  s.remove_prefix(1);
  auto dollar = s.find('$');
  if (dollar == std::string_view::npos) return false;
  auto salt = unb64(s.substr(0, dollar));
  auto want = unb64(s.substr(dollar + 1));
  // Argon2 itself accepts no salt under 8 bytes and no hash under 4.
  if (!salt || !want || salt->size() < 8 || want->size() < 4 || want->size() > 1024) return false;
  if (m > kMaxMemoryKib || t == 0 || t > kMaxPasses || p == 0 || p > 16) return false;
  std::vector<std::uint8_t> got(want->size());
  int rc = argon2id_hash_raw(t, m, p, secret.data(), secret.size(), salt->data(), salt->size(), got.data(), got.size());
  if (rc != ARGON2_OK) return false;
  // Takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace glimmerdeck::privacy
