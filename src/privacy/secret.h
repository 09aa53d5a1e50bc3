#pragma once
// The one scheme that stores and checks every secret of the privacy features
// (application PIN, locked-folder and decoy PINs, album passwords, LAN share
// passwords): Argon2 with a fresh random salt, kept as a PHC string.
//
//   std::string phc = privacy::hash_secret(pin);         // 97 characters, new salt each call
//   bool ok = privacy::verify_secret(candidate, phc);    // false for a wrong secret
//
// The secret is taken as its exact bytes: no trimming, folding or normalising.
// hash_secret always uses the fixed costs below; verify_secret recomputes with
// the stored string's own variant, version, costs, salt and output length, so
// strings written with other costs (or by other Argon2 tools) keep verifying.
// No function here logs, and none keeps a copy of a secret.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerdeck::privacy {

// Costs of every hash this program writes; never lowered, not even for tests.
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;
// The largest memory cost a stored string may ask verification for (2 GiB):
// above it the string counts as out of range and verifies as false, so a
// tampered row cannot make the process allocate without bound.
inline constexpr std::uint32_t kMaxVerifyMemoryKib = 2u * 1024u * 1024u;
// Secrets to be stored need at least this many characters (code points).
inline constexpr std::size_t kMinSecretChars = 4;

// The fields of a PHC string "$id[$v=N][$name=value,...][$salt[$hash]]".
// The codec checks the string's syntax only; whether Argon2 can use the
// fields is decided by verify_secret.
struct PhcString {
  std::string algorithm;                                     // "argon2id", ...
  std::optional<std::uint32_t> version;                      // the "v=" field; absent means 16 for Argon2
  std::vector<std::pair<std::string, std::string>> params;  // in written order, names unique
  std::optional<std::vector<unsigned char>> salt;            // decoded bytes
  std::optional<std::vector<unsigned char>> hash;            // decoded bytes; present only with a salt

  bool operator==(const PhcString&) const = default;
};

// Parses a PHC string. Throws AppError Auth whose text describes the fault;
// for the empty text it is "password hash string missing field".
PhcString parse_phc(std::string_view text);
// Writes the fields back as a PHC string (base64 without padding). The
// fields must be valid for the syntax (parse_phc's output always is).
std::string encode_phc(const PhcString& phc);

// Argon2id, version 19, m=19456, t=2, p=1, 16-byte salt from the system's
// cryptographic random source, 32-byte output, as a PHC string. Throws Auth
// with the Argon2 library's message if hashing fails; a failing random
// source is fatal (logged as a panic, then the process aborts).
std::string hash_secret(std::string_view secret);

// True when `candidate` matches the stored PHC string. Throws Auth (as
// parse_phc) when `stored` is not a PHC string. Answers false, never throws,
// for a wrong candidate and for a string Argon2 cannot recompute: another
// algorithm, a version other than 16 or 19, missing or unusable m/t/p, other
// parameters (a key id or associated data), costs out of range, no salt or no
// output. Outputs are compared in constant time.
bool verify_secret(std::string_view candidate, std::string_view stored);

// Number of Unicode code points of UTF-8 text (bytes that start a sequence).
std::size_t code_point_count(std::string_view utf8);
// Throws AppError Invalid with `message` when `secret` has fewer than
// kMinSecretChars code points. Storing commands call this before hashing.
void require_min_length(std::string_view secret, std::string_view message);

}  // namespace glimmerdeck::privacy
