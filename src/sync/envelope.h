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

// An X-Nonce value: an even count of hex digits of either case decoding to
// exactly 12 bytes.
std::optional<Nonce12> parse_nonce_hex(std::string_view text);
// 24 lower-case hex digits.
std::string nonce_hex(const Nonce12& nonce);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace glimmerdeck::sync
