/*
 * Checks the sync encryption layer from key texts up to sealed envelopes and blobs. Fixed vectors
 * pin key derivation, and the derived key then serves the sealing tests. An envelope is one base64
 * text holding nonce, ciphertext and tag, while a blob keeps its nonce apart from the body. The
 * streaming sealer and opener are each paired with the one-call function of the other direction,
 * so a matching mistake in both streaming classes cannot hide.
 */
#include "sync/envelope.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "util/base64.h"

namespace glimmerdeck::sync {
namespace {

// Computed independently (python3-cryptography: X25519, HKDF-SHA256 with no
// salt and the info "glimmerdeck-v1").
constexpr const char* kPrivA = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr const char* kPrivB = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q";
constexpr const char* kPubA = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw";
constexpr const char* kPubB = "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY";
constexpr const char* kShared = "+xtMJUdvann928+JoISKHbt0Bm4+leWAezh0X2FI2Pw";

// Runs `f` and gives the printed text of its AppError. A call that does not throw gives "no
// error", which matches none of the expected texts; other exceptions pass through and fail the
// test.
std::string printed_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "no error";
}

TEST(Envelope, FixedVectorAndSymmetry) {
  EXPECT_EQ(key_text(x25519_public(*decode_key32(kPrivA))), kPubA);
  EXPECT_EQ(key_text(x25519_public(*decode_key32(kPrivB))), kPubB);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(derive_shared_key(kPrivA, kPubB), kShared);
  EXPECT_EQ(derive_shared_key(kPrivB, kPubA), kShared);
}

TEST(Envelope, KeyTexts) {
  // 32 bytes make 43 base64 characters without padding, 44 with it. The lenient decoder takes both
  // forms, the strict one only the first.
  std::string padded = std::string(kPubA) + "=";
  EXPECT_EQ(decode_key32(padded), decode_key32(kPubA));
  EXPECT_FALSE(decode_key32_strict(padded));
  EXPECT_TRUE(decode_key32_strict(kPubA));
  Key32 k{};
  // Well-formed base64 of the wrong length: 31 bytes give 42 characters, and 33 give 44, as long
  // as a padded 32-byte key, so the decoded size has to be checked too.
  std::string b31 = util::base64_encode(k.data(), 31, util::kBase64Unpadded);
  std::string b33 = util::base64_encode(std::string(33, 'x').data(), 33, util::kBase64Unpadded);
  EXPECT_FALSE(decode_key32(b31));
  EXPECT_FALSE(decode_key32(b33));
  EXPECT_FALSE(decode_key32(std::string(kPubA) + "\n"));
  std::string url(kPubA);
  // kPubA contains a '/', so this URL-safe spelling really differs from it and must be refused.
  for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_FALSE(decode_key32(url));
  EXPECT_FALSE(decode_key32_strict(std::string(64, 'a')));
}

TEST(Envelope, ErrorTexts) {
  const std::string key = kShared;
  // A low-order point (all zeros) gives an all-zero secret: unusable.
  std::string zero = key_text(Key32{});
  EXPECT_EQ(printed_of([&] { derive_shared_key(kPrivA, zero); }), "Invalid input: bad peer pub");
  EXPECT_EQ(printed_of([&] { derive_shared_key("x", kPubB); }), "Invalid input: bad own priv");
  EXPECT_EQ(printed_of([&] { derive_shared_key(kPrivA, "x"); }), "Invalid input: bad peer pub");
  EXPECT_EQ(printed_of([&] { seal_envelope_text("bad", "{}"); }), "Invalid input: bad shared key");
  // "AAAA" is far too short for an envelope as well, so this also pins that the key is checked
  // first.
  EXPECT_EQ(printed_of([&] { open_envelope_text("bad", "AAAA"); }), "Invalid input: bad shared key");
  EXPECT_EQ(printed_of([&] { encrypt_blob("bad", "x"); }), "Invalid input: bad shared key");
  // Only the start is compared, since the rest is the decoder's own wording. The newline is what
  // breaks the otherwise well-formed text.
  EXPECT_EQ(printed_of([&] { open_envelope_text(key, std::string(40, 'A') + "\n"); }).rfind("Invalid input: b64: ", 0),
            0u);
  // One byte under the minimum of 28: a 12-byte nonce plus a 16-byte tag.
  std::string s27 = util::base64_encode(std::string(27, 'x').data(), 27, util::kBase64Unpadded);
  EXPECT_EQ(printed_of([&] { open_envelope_text(key, s27); }), "Invalid input: envelope too short");
  std::string env = seal_envelope_text(key, "{\"a\":1}");
  // A's private key with A's own public key gives a well-formed but different key, so opening
  // fails at the tag and not at the key check.
  EXPECT_EQ(printed_of([&] { open_envelope_text(derive_shared_key(kPrivA, kPubA), env); }), "Other: decrypt failed");
  Nonce12 n{};
  EXPECT_EQ(printed_of([&] { decrypt_blob(key, std::string(15, 'x'), n); }), "Other: decrypt failed");
}

TEST(Envelope, SealOpenAndTamper) {
  const std::string key = kShared;
  std::string a = seal_envelope_text(key, "{\"x\":1}");
  std::string b = seal_envelope_text(key, "{\"x\":1}");
  // Equal plaintexts must not give equal envelopes; each sealing needs a fresh nonce.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_envelope_text(key, a), "{\"x\":1}");
  // Padded form opens too.
  std::string padded = a;
  while (padded.size() % 4) padded += '=';
  EXPECT_EQ(open_envelope_text(key, padded), "{\"x\":1}");
  // Every flipped bit of the raw bytes fails the tag.
  auto raw = *util::base64_decode_strict(a, util::kBase64Unpadded);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto t = raw;
    // Flips the lowest bit of one byte at a time across 35 bytes: 12 of nonce, 7 of ciphertext and
    // 16 of tag.
    t[i] ^= 0x01;
    EXPECT_THROW(open_envelope_text(key, util::base64_encode(t.data(), t.size(), util::kBase64Unpadded)), AppError) << i;
  }
  // Empty plaintext: 28 bytes.
  EXPECT_EQ(util::base64_decode_strict(seal_envelope_text(key, ""), util::kBase64Unpadded)->size(), 28u);

  auto blob = encrypt_blob(key, "photo bytes");
  EXPECT_EQ(decrypt_blob(key, blob.body, blob.nonce), "photo bytes");
  auto empty = encrypt_blob(key, "");
  // With no plaintext the body is the tag alone; the nonce is returned beside it.
  EXPECT_EQ(empty.body.size(), 16u);
  EXPECT_EQ(decrypt_blob(key, empty.body, empty.nonce), "");
}

// Sealing and opening in pieces gives exactly the one-call bytes, whatever
// the piece sizes (around the 16-byte tag held back in particular).
TEST(Envelope, SealedBodiesInPieces) {
  const std::string key = kShared;
  std::string plain(70000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  // Splits `total` into steps with the remainder last: 70000 in steps of 4096 gives 17 full pieces
  // and one of 368.
  auto pieces = [](std::size_t total, std::size_t step) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < total; at += step) out.push_back(std::min(step, total - at));
    return out;
  };
  // Sizes just below, at and above the tag length, and 70016, which takes the whole sealed body
  // (70000 + 16) in one piece.
  for (std::size_t step : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{4096},
                           std::size_t{70016}}) {
    SCOPED_TRACE(step);
    // Sealed in pieces (in place), opened in one call.
    BlobSealer sealer(key);
    std::string body = plain;
    std::size_t at = 0;
    for (std::size_t n : pieces(plain.size(), step)) {
      sealer.update(body.data() + at, body.data() + at, n);
      at += n;
    }
    auto tag = sealer.finish();
    body.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    EXPECT_EQ(decrypt_blob(key, body, sealer.nonce()), plain);

    // Sealed in one call, opened in pieces.
    auto blob = encrypt_blob(key, plain);
    BlobOpener opener(key, blob.nonce);
    std::string opened, out;
    at = 0;
    for (std::size_t n : pieces(blob.body.size(), step)) {
      out.resize(n);
      // update() may return fewer bytes than it was given, because the latest 16 could be the tag.
      // Append the returned count, not `n`.
      opened.append(out.data(), opener.update(blob.body.data() + at, n, out.data()));
      at += n;
    }
    EXPECT_TRUE(opener.finish());
    EXPECT_TRUE(opened == plain);
  }
  // A flipped bit anywhere, or a body shorter than a tag, fails finish().
  auto blob = encrypt_blob(key, "photo bytes");
  for (std::size_t i = 0; i < blob.body.size(); ++i) {
    std::string t = blob.body;
    t[i] ^= 0x01;
    BlobOpener opener(key, blob.nonce);
    std::string out(t.size(), '\0');
    // The opener hands out plaintext before the tag is verified, so only finish() tells whether
    // those bytes may be used.
    opener.update(t.data(), t.size(), out.data());
    EXPECT_FALSE(opener.finish()) << i;
  }
  BlobOpener short_body(key, blob.nonce);
  char out[15];
  EXPECT_EQ(short_body.update(blob.body.data(), 15, out), 0u);
  EXPECT_FALSE(short_body.finish());
  EXPECT_THROW(BlobOpener("bad", blob.nonce), AppError);

  Sha256 h;
  h.update(plain.substr(0, 1000));
  h.update("");
  h.update(plain.substr(1000));
  EXPECT_EQ(h.hex(), sha256_hex(plain));
}

TEST(Envelope, NonceHeader) {
  EXPECT_TRUE(parse_nonce_hex("00112233445566778899AABB"));
  EXPECT_TRUE(parse_nonce_hex("00112233445566778899aabb"));
  // In turn: 23 digits, 26 digits, 19 digits, a letter that is not hex, and nothing. A nonce needs
  // exactly 24 digits.
  for (const char* bad : {"00112233445566778899aab", "00112233445566778899aabbcc", "0011223344556677889",
                          "00112233445566778899aabg", ""})
    EXPECT_FALSE(parse_nonce_hex(bad)) << bad;
  // Small values keep their leading zero (1 becomes 01), and letters come out in lower case.
  Nonce12 n{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255};
  EXPECT_EQ(nonce_hex(n), "0102030405060708090a0bff");
}

}  // namespace
}  // namespace glimmerdeck::sync
