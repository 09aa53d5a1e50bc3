/*
 * Hashes short secrets with Argon2id and checks candidates against the stored PHC text.
 * hash_secret draws a salt, computes the hash and has encode_phc write both out with the cost
 * settings; verify_secret reverses this through parse_phc and recomputes with the settings found
 * in the text, so older hashes stay checkable after the constants change, within the limits it
 * enforces. Both go through argon2_compute. The length rule stands apart in require_min_length,
 * which callers run before hashing.
 */
#include "privacy/secret.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "core/error.h"
#include "core/logging.h"
#include "util/base64.h"
#include "util/text.h"

namespace glimmerdeck::privacy {

namespace {

// Never returns, so the parser can dereference an optional right after the check that calls this.
[[noreturn]] void malformed(std::string_view what) { throw AppError::auth(std::string(what)); }

// The PHC format's base64 is the standard alphabet without padding; the
// strict decoder gives each byte string one text.
std::string b64_encode(const std::vector<unsigned char>& in) {
  return util::base64_encode(in.data(), in.size(), util::kBase64Unpadded);
}

std::optional<std::vector<unsigned char>> b64_decode(std::string_view in) {
  return util::base64_decode_strict(in, util::kBase64Unpadded);
}

// ---- field syntax ----

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_value_char(char c) { return util::is_base64_char(c) || c == '.' || c == '-'; }

bool valid_ident(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!is_ident_char(c)) return false;
  return true;
}

bool valid_value(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_value_char(c)) return false;
  return true;
}

// A plain decimal number (digits only) that fits 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches overflow: 4294967295 passes and 4294967296 is refused. Leading zeros are accepted, so
  // "007" reads as 7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces and returns at least one: "a$$b" gives "a", "" and "b", and "" gives one
// empty piece. The parser relies on both to spot empty fields and to read fields[0]. The pieces
// are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---- Argon2 ----

// One Argon2 computation on a single thread: the output depends on the
// lanes, not on the threads, and a stored string must not make us spawn them.
int argon2_compute(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                   std::string_view secret, const std::vector<unsigned char>& salt, std::vector<unsigned char>& out) {
  // Zeroing leaves the optional key, associated data and allocator callbacks unset, so the library
  // uses none of them.
  argon2_context ctx{};
  ctx.out = out.data();
  // The output length is itself an Argon2 input, so callers must size out to the wanted hash
  // before the call.
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library reads the password and salt only (no clearing flags are set).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(secret.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The lengths above were narrowed to 32 bits; this stops an oversized one before the library
  // sees a shortened value. The one error code covers all three cases.
  if (secret.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
      out.size() > ARGON2_MAX_OUTLEN)
    return ARGON2_PWD_TOO_LONG;
  return argon2_ctx(&ctx, type);
}

std::optional<argon2_type> argon2_variant(std::string_view algorithm) {
  if (algorithm == "argon2d") return Argon2_d;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2id") return Argon2_id;
  return std::nullopt;
}

}  // namespace

// Walks the fields with one index, in fixed order: algorithm, version, parameters, salt, hash. All
// but the first may be absent, and a field that is not recognised as one kind is tried as the
// next.
PhcString parse_phc(std::string_view text) {
  if (text.empty()) malformed("password hash string missing field");
  if (text.front() != '$') malformed("password hash string must start with \"$\"");
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  for (auto f : fields)
    if (f.empty()) malformed("password hash string has an empty field");

  PhcString phc;
  std::size_t i = 0;
  if (!valid_ident(fields[i])) malformed("password hash string has an invalid algorithm identifier");
  phc.algorithm = std::string(fields[i++]);

  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = decimal_u32(fields[i].substr(2));
    if (!v) malformed("password hash string has an invalid version");
    phc.version = *v;
    ++i;
  }

  // An equals sign marks the parameter field, as unpadded base64 has none; without it the field is
  // read as the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto item : split(fields[i], ',')) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) malformed("password hash string has a parameter without a value");
      std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
      if (!valid_ident(name)) malformed("password hash string has an invalid parameter name");
      if (!valid_value(value)) malformed("password hash string has an invalid parameter value");
      // A repeat is refused so that a name has a single value, whichever end a reader searches
      // from.
      for (const auto& [n, _] : phc.params)
        if (n == name) malformed("password hash string repeats a parameter");
      phc.params.emplace_back(std::string(name), std::string(value));
    }
    ++i;
  }

  if (i < fields.size()) {
    auto salt = b64_decode(fields[i++]);
    if (!salt) malformed("password hash string has an invalid salt");
    phc.salt = std::move(*salt);
  }
  if (i < fields.size()) {
    auto hash = b64_decode(fields[i++]);
    if (!hash) malformed("password hash string has an invalid hash");
    phc.hash = std::move(*hash);
  }
  if (i < fields.size()) malformed("password hash string has trailing data");
  return phc;
}

std::string encode_phc(const PhcString& phc) {
  std::string out = "$" + phc.algorithm;
  if (phc.version) out += "$v=" + std::to_string(*phc.version);
  if (!phc.params.empty()) {
    out += '$';
    for (std::size_t i = 0; i < phc.params.size(); ++i) {
      if (i) out += ',';
      out += phc.params[i].first + "=" + phc.params[i].second;
    }
  }
  if (phc.salt) {
    out += "$" + b64_encode(*phc.salt);
    // The hash is written only after a salt, because a lone one would be parsed back as the salt.
    if (phc.hash) out += "$" + b64_encode(*phc.hash);
  }
  return out;
}

// A fresh salt makes two calls with the same secret return different strings, so compare through
// verify_secret, never by text.
std::string hash_secret(std::string_view secret) {
  std::vector<unsigned char> salt(kSaltBytes);
  try {
    util::random_bytes(salt.data(), salt.size());
  } catch (const AppError&) {
    // Without a working random source no salt can be trusted: this is fatal.
    core::log_panic("the system random source failed while drawing a salt");
    std::abort();
  }
  std::vector<unsigned char> out(kHashBytes);
  int rc = argon2_compute(Argon2_id, ARGON2_VERSION_13, kArgon2MemoryKib, kArgon2Passes, kArgon2Lanes, secret,
                          salt, out);
  if (rc != ARGON2_OK) throw AppError::auth(argon2_error_message(rc));
  // These must be the very values passed to the computation above, or the stored string would
  // never verify.
  PhcString phc{.algorithm = "argon2id",
                .version = ARGON2_VERSION_13,
                .params = {{"m", std::to_string(kArgon2MemoryKib)},
                           {"t", std::to_string(kArgon2Passes)},
                           {"p", std::to_string(kArgon2Lanes)}},
                .salt = std::move(salt),
                .hash = std::move(out)};
  return encode_phc(phc);
}

// Text that does not parse throws Auth, while a well-formed string with an unsupported algorithm,
// version or parameter is simply false.
bool verify_secret(std::string_view candidate, std::string_view stored) {
  PhcString phc = parse_phc(stored);

  auto type = argon2_variant(phc.algorithm);
  if (!type) return false;
  // By Argon2 convention, a string without a version field means version 0x10.
  std::uint32_t version = phc.version.value_or(ARGON2_VERSION_10);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;

  std::optional<std::uint32_t> m, t, p;
  for (const auto& [name, value] : phc.params) {
    std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
    // A key id or associated data names inputs we do not have.
    if (!slot) return false;
    *slot = decimal_u32(value);
    if (!*slot) return false;
  }
  // All three costs must be present. The memory cap comes before the computation because the
  // stored text decides how much is allocated.
  if (!m || !t || !p || *m > kMaxVerifyMemoryKib) return false;
  if (!phc.salt || phc.salt->empty() || !phc.hash || phc.hash->empty()) return false;

  // Sized from the stored hash, so the recomputed one has the same length and the comparison stays
  // in bounds.
  std::vector<unsigned char> out(phc.hash->size());
  int rc = argon2_compute(*type, version, *m, *t, *p, candidate, *phc.salt, out);
  // The result code is tested first, as a failed run leaves nothing meaningful in out.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool equal = rc == ARGON2_OK && CRYPTO_memcmp(out.data(), phc.hash->data(), out.size()) == 0;
  // Wipes the recomputed hash after its last use; a plain memset here could be optimised away.
  OPENSSL_cleanse(out.data(), out.size());
  return equal;
}

// Counts the bytes that do not have the continuation form 10xxxxxx: "é" is C3 A9, where C3 counts
// and A9 does not, giving 1. The text is not validated.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The limit is in code points, not bytes, so three "é" are refused although they take six bytes.
// hash_secret has no length check of its own.
void require_min_length(std::string_view secret, std::string_view message) {
  if (code_point_count(secret) < kMinSecretChars) throw AppError::invalid(std::string(message));
}

}  // namespace glimmerdeck::privacy
