#include "sync/proof.h"

#include <gtest/gtest.h>

#include "sync/envelope.h"

namespace glimmerdeck::sync {
namespace {

// Made apart from our code (python3-cryptography, AES-256-GCM, key bytes
// 0..31, nonce bytes a0..ab, base64 without padding), as a phone would send
// them; the plaintexts are the compact JSON shown above each.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::int64_t kTime = 1700000000;
// {"m":"GET","p":"/sync/thumb/abc?device=d1&size=sm","t":1700000000,
//  "n":"00112233445566778899aabbccddeeff","b":""}
constexpr const char* kThumbProof =
    "oKGio6SlpqeoqaqrnToRD3/pRfo2R6vxd1j6/F/fIH7xmDYE6WNEqR7JFj62EzGWzEduWW66d6FzH76KKjlqahbyIE92bjtulEC1gISQpwES"
    "n8bQxNPOKr39/475Pp6S8/auQtZMB/vQ+C/37OBPzmbI6bmy+WRyv6rPVerGHEfwAcw/A0n26Nlj9YE";
constexpr const char* kThumbTarget = "/sync/thumb/abc?device=d1&size=sm";
// {"m":"POST","p":"/sync/album/u1/merge","t":1700000000,
//  "n":"ffeeddccbbaa99887766554433221100","b":"<SHA-256 of \"test\">"}
constexpr const char* kMergeProof =
    "oKGio6SlpqeoqaqrnToRD3/pUvAxMaX/JQri5FKDKmn81G0N8GxT61DeRC6/EzWYygB/Hyu+Pvk+SrPJdyt2eFL8OBBjZCk4whXg1NDf5g1S"
    "xIXZzdrHL7j4+o/4P5+X9vOrS99FDriduC+2taYSzTuY66um6j5osevaTBJlWM/sU/5dTv+9kYE0ln30JNFMsSS0cQY7zOkiKKnkurrJWou0"
    "zO/M+N/FyfcESvYgPcyIhbqilWnXBmk6UKj3zuny";
constexpr const char* kTestSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Proof, HandWrittenProofsAreAcceptedAsSent) {
  ProofReplayCache cache;
  EXPECT_TRUE(verify_proof(kKey, kThumbProof, "GET", kThumbTarget, "", "d1", kTime, cache));
  EXPECT_TRUE(verify_proof(kKey, kMergeProof, "POST", "/sync/album/u1/merge", sha256_hex("test"), "d1", kTime, cache));

  // Anything that differs from what was signed is refused.
  struct Case {
    const char* what;
    const char* key;
    const char* method;
    const char* target;
    const char* body_sha;
  };
  const char* other_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  for (const Case& c : {Case{"another key", other_key, "GET", kThumbTarget, ""},
                        Case{"another method", kKey, "POST", kThumbTarget, ""},
                        Case{"another target", kKey, "GET", "/sync/thumb/abc?device=d1&size=lg", ""},
                        Case{"a body", kKey, "GET", kThumbTarget, kTestSha}}) {
    ProofReplayCache fresh;
    EXPECT_FALSE(verify_proof(c.key, kThumbProof, c.method, c.target, c.body_sha, "d1", kTime, fresh)) << c.what;
  }
  ProofReplayCache fresh;
  EXPECT_FALSE(verify_proof(kKey, std::string(kThumbProof).substr(0, 60), "GET", kThumbTarget, "", "d1", kTime, fresh));
}

TEST(Proof, TimeWindowNonceAndReplays) {
  struct Case {
    std::int64_t now_minus_t;
    bool accepted;
  };
  for (const Case& c : {Case{0, true}, Case{300, true}, Case{-300, true}, Case{301, false}, Case{-301, false}}) {
    ProofReplayCache cache;
    EXPECT_EQ(verify_proof(kKey, kThumbProof, "GET", kThumbTarget, "", "d1", kTime + c.now_minus_t, cache), c.accepted)
        << "now - t = " << c.now_minus_t;
  }

  // A nonce of 15 bytes (or 17) is refused even when everything else fits.
  for (const char* nonce : {"00112233445566778899aabbccddee", "00112233445566778899aabbccddeeff00"}) {
    ProofReplayCache cache;
    const std::string sealed = seal_envelope_text(
        kKey, std::string(R"({"m":"GET","p":"/x","t":1700000000,"n":")") + nonce + R"(","b":""})");
    EXPECT_FALSE(verify_proof(kKey, sealed, "GET", "/x", "", "d1", kTime, cache)) << nonce;
  }

  // A replay within the window is refused, from the same device only.
  ProofReplayCache cache;
  EXPECT_TRUE(verify_proof(kKey, kThumbProof, "GET", kThumbTarget, "", "d1", kTime, cache));
  EXPECT_FALSE(verify_proof(kKey, kThumbProof, "GET", kThumbTarget, "", "d1", kTime + 300, cache));
  EXPECT_TRUE(verify_proof(kKey, kThumbProof, "GET", kThumbTarget, "", "d2", kTime + 300, cache));
  // Past the window the nonce is forgotten: the cache takes it again (the
  // proof itself is then refused by its time).
  EXPECT_FALSE(cache.first_use("d1", "00112233445566778899aabbccddeeff", kTime, kTime + 300));
  EXPECT_TRUE(cache.first_use("d1", "00112233445566778899aabbccddeeff", kTime, kTime + 301));
}

}  // namespace
}  // namespace glimmerdeck::sync
