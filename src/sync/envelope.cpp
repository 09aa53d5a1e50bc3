/*
 * Derives a shared key for a device pair and uses it to seal and open data with AES-256-GCM,
 * either whole or in pieces. Key texts are decoded to 32 bytes, used to set up a cipher context
 * and wiped on scope exit. Whole messages and the streaming classes share the same context setup
 * and update loop, so their sealed bytes have one layout. The streaming classes keep their context
 * between calls and need the updates in order, then one finish. Hashing and the hex form of nonces
 * complete the set.
 */
#include "sync/envelope.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/error.h"
#include "util/base64.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kNonce = 12;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a key buffer on scope exit.
template <class T>
struct Wipe {
  // Held by reference, so declare the wiper after its buffer: locals are destroyed in reverse
  // order, and the wipe then runs while the buffer still exists, also when an exception unwinds.
  T& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

// Describes why a text is not padded base64, for "b64: {}".
std::string b64_failure(std::string_view text) {
  // Trailing "=" is set aside before the symbols are checked. For "AB*C=" data_end is 4 and the
  // report is symbol 42 at offset 2.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  for (std::size_t i = 0; i < data_end; ++i)
    if (!util::is_base64_char(text[i]))
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
  if (text.size() % 4 != 0) return "Invalid input length.";
  if (text.size() - data_end > 2) return "Invalid padding";
  // Foreign symbols, a wrong length and excess padding have been ruled out by here.
  return "Invalid last symbol";
}

// The first attempt ignores however many "=" end the text; the second judges the text as given,
// padding included.
std::optional<std::vector<std::uint8_t>> decode_lenient(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  if (auto v = util::base64_decode_strict(trimmed, util::kBase64Unpadded)) return v;
  return util::base64_decode_strict(text);
}

// Returns a copy of the key, which the caller has to wipe; the callers here put a Wipe on it at
// once.
Key32 shared_key_or_throw(std::string_view text) {
  auto k = decode_key32(text);
  if (!k) throw AppError::invalid("bad shared key");
  return *k;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// An AES-256-GCM context, no associated data, keyed and with its 12-byte
// nonce set, for sealing (`enc`) or opening; null on any failure.
CipherCtx gcm_context(bool enc, const Key32& key, const std::uint8_t* nonce) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  const int mode = enc ? 1 : 0;
  // The order is fixed: choose the cipher, set the nonce length, and only then give key and nonce,
  // because the nonce is read at the length set by that time.
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce, mode) != 1)
    return nullptr;
  return c;
}

// Runs `size` bytes through the context into `out` (the same count comes
// out), in steps of at most 1 GiB since the library counts in int. False on
// any failure.
bool gcm_update(EVP_CIPHER_CTX* c, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // A size of 0 skips the loop and succeeds, so an empty plaintext seals to a bare tag. A size of
  // 2.5 GiB takes three rounds: 1, 1 and 0.5 GiB.
  while (size > 0) {
    const int n = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    int len = 0;
    // GCM gives out as many bytes as it takes in; both pointers advance by n on the strength of
    // that, so another count is a failure.
    if (EVP_CipherUpdate(c, out, &len, in, n) != 1 || len != n) return false;
    in += n;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

const std::uint8_t* bytes_of(const void* p) { return static_cast<const std::uint8_t*>(p); }
std::uint8_t* bytes_of(void* p) { return static_cast<std::uint8_t*>(p); }

// Writes ciphertext|tag into `out`.
bool gcm_seal(const Key32& key, const Nonce12& nonce, std::string_view plain, std::uint8_t* out) {
  // This limit binds only whole-buffer sealing; BlobSealer calls gcm_update directly and is not
  // held to it.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  auto c = gcm_context(true, key, nonce.data());
  int len = 0;
  // The tag exists only after the final step, which itself writes no bytes in GCM. `out` must have
  // room for the plaintext plus 16 bytes.
  return c && gcm_update(c.get(), bytes_of(plain.data()), plain.size(), out) &&
         EVP_EncryptFinal_ex(c.get(), out + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, out + plain.size()) == 1;
}

std::optional<std::string> gcm_open(const Key32& key, const std::uint8_t* nonce, const std::uint8_t* ct,
                                    std::size_t ct_len, const std::uint8_t* tag) {
  if (ct_len > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  auto c = gcm_context(false, key, nonce);
  std::string out(ct_len, '\0');
  auto* dst = bytes_of(out.data());
  // The control call takes a non-const pointer, so the tag goes in through a copy and the caller's
  // bytes stay const.
  unsigned char tag_copy[kTag];
  std::memcpy(tag_copy, tag, kTag);
  int len = 0;
  // The expected tag must be set before the final step, since that step does the comparison. Until
  // it succeeds the decrypted bytes are unauthenticated, and on failure they are not returned.
  bool ok = c && gcm_update(c.get(), ct, ct_len, dst) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag_copy) == 1 &&
            EVP_DecryptFinal_ex(c.get(), dst + ct_len, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

Nonce12 fresh_nonce() {
  Nonce12 n;
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) throw AppError::other("rng");
  return n;
}

}  // namespace

std::optional<Key32> decode_key32(std::string_view text) {
  auto v = decode_lenient(text);
  if (!v || v->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(v->begin(), v->end(), k.begin());
  // Freeing the vector would leave the key bytes in the heap, so they are cleared once copied.
  OPENSSL_cleanse(v->data(), v->size());
  return k;
}

std::optional<Key32> decode_key32_strict(std::string_view text) {
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 symbols. The check also turns away the
  // padded form of 44 characters.
  if (text.size() != 43) return std::nullopt;
  auto v = util::base64_decode_strict(text, util::kBase64Unpadded);
  if (!v || v->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(v->begin(), v->end(), k.begin());
  OPENSSL_cleanse(v->data(), v->size());
  return k;
}

std::string key_text(const Key32& key) { return util::base64_encode(key.data(), key.size(), util::kBase64Unpadded); }

Key32 x25519_public(const Key32& priv) {
  // Loading a raw private key makes the library compute the public half, which is then just read
  // back.
  Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Key32 pub{};
  std::size_t len = pub.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != pub.size())
    throw AppError::other("x25519 failed");
  return pub;
}

std::string derive_shared_key(std::string_view own_private, std::string_view peer_public) {
  auto a = decode_key32(own_private);
  if (!a) throw AppError::invalid("bad own priv");
  Wipe<Key32> wipe_a{*a};
  auto b = decode_key32(peer_public);
  if (!b) throw AppError::invalid("bad peer pub");

  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a->data(), a->size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b->data(), b->size()));
  if (!own) throw AppError::invalid("bad own priv");
  if (!peer) throw AppError::invalid("bad peer pub");
  // The context is bound to the own private key; the peer's public key joins it through
  // derive_set_peer, after derive_init.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 s{};
  Wipe<Key32> wipe_s{s};
  // Goes in as the room in the buffer and comes back as the length written, which is why it is
  // checked afterwards.
  std::size_t slen = s.size();
  // OpenSSL refuses a peer key whose shared secret is all zeros (a low-order
  // point): that peer key is unusable.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), s.data(), &slen) != 1 || slen != s.size())
    throw AppError::invalid("bad peer pub");

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The KDF context holds its own reference, so the fetched KDF can go now; freeing null does
  // nothing.
  EVP_KDF_free(kdf);
  Key32 out{};
  // The parameter constructors take non-const pointers, hence this array and the copy of the label
  // below. The length 0 given with the digest name means it is measured to its terminator.
  char digest[] = "SHA256";
  std::string info(kProtocolLabel);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s.data(), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // Both devices arrive at the same key: own private with peer public gives the same secret from
  // either side, and the digest and label are the same too.
  bool ok = kctx && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  // Freed before the check, so the throw does not leak it.
  EVP_KDF_CTX_free(kctx);
  if (!ok) throw AppError::other("hkdf failed");
  std::string text = key_text(out);
  OPENSSL_cleanse(out.data(), out.size());
  return text;
}

std::string seal_envelope_text(std::string_view shared_key, std::string_view plaintext) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  Nonce12 nonce = fresh_nonce();
  // For 5 plaintext bytes this is 12 + 5 + 16 = 33 bytes, which become 44 base64 characters.
  std::vector<std::uint8_t> raw(kNonce + plaintext.size() + kTag);
  std::copy(nonce.begin(), nonce.end(), raw.begin());
  if (!gcm_seal(key, nonce, plaintext, raw.data() + kNonce)) throw AppError::other("seal");
  return util::base64_encode(raw.data(), raw.size(), util::kBase64Unpadded);
}

std::string open_envelope_text(std::string_view shared_key, std::string_view envelope) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  auto raw = decode_lenient(envelope);
  if (!raw) throw AppError::invalid("b64: " + b64_failure(envelope));
  // Exactly 28 bytes is allowed and means an empty plaintext. Without this check the subtraction
  // below would wrap around for shorter input.
  if (raw->size() < kNonce + kTag) throw AppError::invalid("envelope too short");
  const std::uint8_t* p = raw->data();
  std::size_t ct_len = raw->size() - kNonce - kTag;
  // With 33 raw bytes the ciphertext is the 5 bytes from offset 12, and the tag starts at offset
  // 17.
  auto plain = gcm_open(key, p, p + kNonce, ct_len, p + kNonce + ct_len);
  if (!plain) throw AppError::other("decrypt failed");
  return std::move(*plain);
}

SealedBlob encrypt_blob(std::string_view shared_key, std::string_view plaintext) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  SealedBlob out;
  out.nonce = fresh_nonce();
  // The nonce is not part of the body and must reach the opener separately: 5 plaintext bytes give
  // a body of 21.
  out.body.resize(plaintext.size() + kTag);
  if (!gcm_seal(key, out.nonce, plaintext, reinterpret_cast<std::uint8_t*>(out.body.data())))
    throw AppError::other("seal");
  return out;
}

std::string decrypt_blob(std::string_view shared_key, std::string_view body, const Nonce12& nonce) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  // A body too short for a tag gives the same error as a tag mismatch, and ct_len below cannot
  // wrap.
  if (body.size() < kTag) throw AppError::other("decrypt failed");
  auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t ct_len = body.size() - kTag;
  auto plain = gcm_open(key, nonce.data(), p, ct_len, p + ct_len);
  if (!plain) throw AppError::other("decrypt failed");
  return std::move(*plain);
}

BlobSealer::BlobSealer(std::string_view shared_key) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  nonce_ = fresh_nonce();
  // The context keeps its own expanded key, so the local key can be wiped when the constructor
  // ends and later updates still work.
  auto c = gcm_context(true, key, nonce_.data());
  if (!c) throw AppError::other("seal");
  // Ownership moves to the member only after the last throw: a constructor that throws does not
  // run the destructor, so until here the smart pointer has to free the context.
  ctx_ = c.release();
}

BlobSealer::~BlobSealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Pieces may be cut anywhere, as the context carries the cipher position from call to call; they
// must come in plaintext order.
void BlobSealer::update(const char* in, char* out, std::size_t size) {
  if (!gcm_update(static_cast<EVP_CIPHER_CTX*>(ctx_), bytes_of(in), size, bytes_of(out)))
    throw AppError::other("seal");
}

std::array<std::uint8_t, 16> BlobSealer::finish() {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::array<std::uint8_t, 16> tag{};
  // GCM has nothing left to write at the end, but the final call still wants an output buffer.
  unsigned char rest[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(c, rest, &len) != 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
    throw AppError::other("seal");
  return tag;
}

BlobOpener::BlobOpener(std::string_view shared_key, const Nonce12& nonce) {
  Key32 key = shared_key_or_throw(shared_key);
  Wipe<Key32> wipe{key};
  auto c = gcm_context(false, key, nonce.data());
  if (!c) throw AppError::other("decrypt failed");
  ctx_ = c.release();
}

BlobOpener::~BlobOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Works out how many bytes can no longer belong to the tag and decrypts just those. With an empty
// tail, 20 bytes release 4 and hold 16; 10 more then release 10 from the tail, which keeps its
// last 6 followed by the 10 new ones.
std::size_t BlobOpener::update(const char* in, std::size_t size, char* out) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  auto open = [c](const void* from, std::size_t n, char* to) {
    if (!gcm_update(c, bytes_of(from), n, bytes_of(to))) throw AppError::other("decrypt failed");
  };
  // With 16 bytes or fewer seen so far, all of them might be the tag, so nothing is decrypted yet.
  if (held_ + size <= kTag) {
    std::memcpy(tail_.data() + held_, in, size);
    held_ += size;
    return 0;
  }
  // Everything but the last 16 bytes seen is ciphertext: first what was held
  // back, then the new bytes; the last 16 become the held tail.
  const std::size_t release = held_ + size - kTag;
  const std::size_t from_tail = std::min(held_, release);
  const std::size_t from_in = release - from_tail;
  // The held bytes come earlier in the stream, so they go first. They also land at the start of
  // `out`, which would overwrite unread input if the two buffers overlapped.
  open(tail_.data(), from_tail, out);
  open(in, from_in, out + from_tail);
  // The new tail is assembled aside, since its first part is read from the old one. The two copies
  // add up to 16 bytes: held_ - from_tail plus size - from_in.
  std::array<std::uint8_t, 16> next{};
  const std::size_t kept = held_ - from_tail;
  std::memcpy(next.data(), tail_.data() + from_tail, kept);
  std::memcpy(next.data() + kept, in + from_in, size - from_in);
  tail_ = next;
  held_ = kTag;
  return release;
}

bool BlobOpener::finish() {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // Fewer than 16 held bytes means the whole body was shorter than a tag.
  if (held_ < kTag) return false;
  unsigned char rest[16];
  int len = 0;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tail_.data()) == 1 &&
         EVP_DecryptFinal_ex(c, rest, &len) == 1;
}

Sha256::Sha256() {
  auto* c = EVP_MD_CTX_new();
  ctx_ = c;
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here; a
    // null one is accepted.
    EVP_MD_CTX_free(c);
    ctx_ = nullptr;
    throw AppError::other("sha256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw AppError::other("sha256 unavailable");
}

// Finalizes the context, so further updates would need a fresh object. The digest is 32 bytes,
// giving 64 digits.
std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &len) != 1) throw AppError::other("sha256 unavailable");
  return util::hex_lower(d, len);
}

std::optional<Nonce12> parse_nonce_hex(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  Nonce12 n;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 12; ++i) {
    // Two digits make a byte, high half first: "aF" gives 10 * 16 + 15 = 175. The -1 for a foreign
    // character rejects the whole text.
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    n[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return n;
}

std::string nonce_hex(const Nonce12& nonce) { return util::hex_lower(nonce.data(), nonce.size()); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return util::hex_lower(d, sizeof d);
}

}  // namespace glimmerdeck::sync
