#pragma once
// Pair keys and sealed messages. Two paired devices derive one symmetric key
// each on its own (X25519, then HKDF-SHA256 with the protocol label), and
// protect their traffic with AES-256-GCM under it:
//   envelope     base64 (no "=") of nonce(12) | ciphertext | tag(16), for JSON messages
//   sealed body  ciphertext | tag(16) as raw bytes, the nonce in the header X-Nonce
// Every key crosses these functions as a key text: unpadded standard base64
// of 32 bytes (43 characters).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::sync {

// The HKDF info label shared by every device.
inline constexpr std::string_view kProtocolLabel = "glimmerdeck-v1";

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

// Lenient reading of a key text: without trailing "=" as unpadded base64, or
// else as padded base64; valid only for exactly 32 bytes.
std::optional<Key32> decode_key32(std::string_view text);
// Strict reading: exactly the 43-character unpadded form.
std::optional<Key32> decode_key32_strict(std::string_view text);
// The key text of 32 bytes.
std::string key_text(const Key32& key);

// X25519 public key of a private key (RFC 7748, base point 9).
Key32 x25519_public(const Key32& priv);
// X25519(own private, peer public) then HKDF-SHA256 (no salt, info the label,
// 32 bytes), as a key text. Throws Invalid "bad own priv" / "bad peer pub"
// (a low-order peer key, whose shared secret is all zeros, is "bad peer pub").
std::string derive_shared_key(std::string_view own_private, std::string_view peer_public);

// Seals a plaintext (a compact JSON text) into an envelope text. Throws
// Invalid "bad shared key", Other "rng" or "seal".
std::string seal_envelope_text(std::string_view shared_key, std::string_view plaintext);
// Opens an envelope text to its plaintext. Throws Invalid "bad shared key",
// "b64: {}", "envelope too short"; Other "decrypt failed".
std::string open_envelope_text(std::string_view shared_key, std::string_view envelope);

struct SealedBlob {
  std::string body;  // ciphertext | tag
  Nonce12 nonce;
};
// Throws Invalid "bad shared key", Other "rng" or "seal".
SealedBlob encrypt_blob(std::string_view shared_key, std::string_view plaintext);
// Throws Invalid "bad shared key", Other "decrypt failed".
std::string decrypt_blob(std::string_view shared_key, std::string_view body, const Nonce12& nonce);

// A sealed body made in pieces: the same bytes as encrypt_blob gives, without
// the whole plaintext in memory.
class BlobSealer {
 public:
  // A fresh nonce. Throws Invalid "bad shared key", Other "rng" or "seal".
  explicit BlobSealer(std::string_view shared_key);
  ~BlobSealer();
  BlobSealer(const BlobSealer&) = delete;
  BlobSealer& operator=(const BlobSealer&) = delete;
  const Nonce12& nonce() const { return nonce_; }
  // Encrypts the next `size` bytes (`out` may be `in`). Throws Other "seal".
  void update(const char* in, char* out, std::size_t size);
  // The tag that ends the sealed body. Throws Other "seal".
  std::array<std::uint8_t, 16> finish();

 private:
  void* ctx_ = nullptr;
  Nonce12 nonce_{};
};

// A sealed body opened as it arrives: what decrypt_blob gives, in pieces. The
// last 16 bytes seen are held back as the tag until finish(); the plaintext
// given before finish() is not yet authenticated.
class BlobOpener {
 public:
  // Throws Invalid "bad shared key", Other "decrypt failed".
  BlobOpener(std::string_view shared_key, const Nonce12& nonce);
  ~BlobOpener();
  BlobOpener(const BlobOpener&) = delete;
  BlobOpener& operator=(const BlobOpener&) = delete;
  // Takes the next `size` sealed bytes and writes at most `size` plaintext
  // bytes to `out` (not overlapping `in`); returns their count. Throws
  // Other "decrypt failed".
  std::size_t update(const char* in, std::size_t size, char* out);
  // True when the body held a tag and it matches everything given.
  bool finish();

 private:
  void* ctx_ = nullptr;
  std::array<std::uint8_t, 16> tail_{};
  std::size_t held_ = 0;
};

// SHA-256 over pieces, as sha256_hex gives over their concatenation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex of everything given; call once.
  std::string hex();

 private:
  void* ctx_ = nullptr;
};

// An X-Nonce value: an even count of hex digits of either case decoding to
// exactly 12 bytes.
std::optional<Nonce12> parse_nonce_hex(std::string_view text);
// 24 lower-case hex digits.
std::string nonce_hex(const Nonce12& nonce);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace glimmerdeck::sync
