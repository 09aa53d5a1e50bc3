// The secret scheme: the PHC codec, hashing, verification of our own and of
// foreign strings, and the minimum-length rule.
#include <gtest/gtest.h>


#include "core/error.h"
#include "privacy/secret.h"

namespace glimmerdeck::privacy {
namespace {

// Made with the Debian `argon2` tool (printf '%s' SECRET | argon2 SALT ... -e),
// an Argon2 implementation independent of our codec.
struct Foreign {
  // The round-trip test compares this text byte for byte with its own re-encoding, so an entry
  // must be in the exact form the codec writes: decimal numbers without signs and base64 without
  // padding.
  const char* phc;
  // The secret is passed on as a C string, so it ends at the first NUL byte and an entry can't
  // contain one.
  const char* secret;
};
// The order matters, because AnyChangedByteOfTheOutputFails picks entry 4 by index for its 16-byte
// output. Add new entries at the end. In the non-ASCII secret the literal is split before the "e"
// because a hex escape takes as many hex digits as follow, so "\x9F" and "e" written together
// would be read as one escape.
const Foreign kForeign[] = {
    // Our own costs.
    {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfc",
     "correct horse"},
    // Larger memory, more passes, two lanes.
    {"$argon2id$v=19$m=32768,t=3,p=2$b3RoZXJzYWx0NTY3OA$vhMlWND274nfh2pk3sZRMcpxJrRkeG7ycbMAe5lolGw",
     "correct horse"},
    // argon2i over non-ASCII bytes.
    {"$argon2i$v=19$m=4096,t=3,p=1$dW5pY29kZXNhbHQ5OQ$5mi3wFM51vUWREat+OC7qKaZyfQf6k+/kuGBSRau9kg",
     "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x94\x92"},
    // Version 16.
    {"$argon2i$v=16$m=1024,t=2,p=1$dmVyc2lvbnNpeHRlZW4$w+CczwGHJDujUePuc8gNR/fVSUSSXeEe6W5o688VaCQ", "1234"},
    // argon2d with a 16-byte output.
    {"$argon2d$v=19$m=256,t=1,p=1$ZHNhbHRkc2FsdA$hWaqn2BWC/RjnxJyqF1/ug", "d-variant pass"},
    // Four lanes, 64-byte output, a secret with spaces around it.
    {"$argon2id$v=19$m=64,t=1,p=4$c3BhY2VzYWx0MQ$FXI2aHAHtXZdUiGEJ15NSkotqFA4IOqgjAqJ5CSu2brF/"
     "CkfCVoEzINznNL8Zzhq4eGeoMX/6mwZyLMCyI0I6g",
     " spaced "},
};

// Returns the printed text of the Auth error that verifying against the stored string raises. When
// nothing is thrown it records a failure and returns an empty string, so the caller's comparison
// with a message fails as well.
std::string auth_text(std::string_view stored) {
  try {
    (void)verify_secret("whatever", stored);
  } catch (const AppError& e) {
    // This has to be EXPECT, since the fatal ASSERT macros return without a value and don't
    // compile in a function that returns a string.
    EXPECT_EQ(e.kind(), AppError::Kind::Auth) << stored;
    return e.printed();
  }
  ADD_FAILURE() << "no Auth error for " << stored;
  return {};
}

// The length of 97 is the 31 characters of the prefix, 22 for the salt, one "$" and 43 for the
// output. In base64 without padding, 22 characters carry 16 bytes and 43 carry 32.
TEST(HashSecret, WritesTheFixedFormatWithAFreshSaltEachTime) {
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  // An empty text passes this check too, so it proves something only together with the length and
  // the "$" position tested beside it. Padding with "=" is refused, as that sign isn't in the
  // list.
  auto b64_only = [](std::string_view t) {
    return t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == t.npos;
  };
  std::string a = hash_secret("1234");
  std::string b = hash_secret("1234");
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s.size(), 97u);
    // Fatal on purpose: the offsets below count from the end of the prefix, and substr throws when
    // the string is shorter than that.
    ASSERT_TRUE(s.starts_with(prefix)) << s;
    EXPECT_TRUE(b64_only(s.substr(prefix.size(), 22))) << s;
    EXPECT_EQ(s[prefix.size() + 22], '$') << s;
    EXPECT_TRUE(b64_only(s.substr(prefix.size() + 23))) << s;
    PhcString p = parse_phc(s);
    EXPECT_EQ(p.salt->size(), kSaltBytes);
    EXPECT_EQ(p.hash->size(), kHashBytes);
    EXPECT_TRUE(verify_secret("1234", s));
    // The near misses change the last digit, add a trailing space and drop everything, so neither
    // trimming nor an accept-anything answer would get through.
    EXPECT_FALSE(verify_secret("1235", s));
    EXPECT_FALSE(verify_secret("1234 ", s));
    EXPECT_FALSE(verify_secret("", s));
  }
  EXPECT_NE(a, b);
  // The strings could differ in the output alone, so the salts are compared by themselves.
  EXPECT_NE(parse_phc(a).salt, parse_phc(b).salt);
}

TEST(HashSecret, TakesTheSecretAsExactBytes) {
  // Precomposed and decomposed "é" are different secrets: no normalisation.
  std::string s = hash_secret("caf\xC3\xA9!");
  // The stored secret has U+00E9 as the two bytes C3 A9. The next two lines try "e" followed by
  // the combining accent CC 81, which looks the same on screen, and the capital letter C3 89. Both
  // must fail, because neither Unicode forms nor case are folded.
  EXPECT_TRUE(verify_secret("caf\xC3\xA9!", s));
  EXPECT_FALSE(verify_secret("cafe\xCC\x81!", s));
  EXPECT_FALSE(verify_secret("CAF\xC3\x89!", s));
}

// Costs, variant, version and output length differ from entry to entry, so verification has to
// read them from the string and can't use the values that hash_secret writes. The added "x" shows
// that a true answer depends on the secret, and the entry with spaces around it fails if the
// secret is trimmed.
TEST(VerifySecret, ForeignStringsVerifyWithTheirOwnParameters) {
  for (const auto& f : kForeign) {
    SCOPED_TRACE(f.phc);
    EXPECT_TRUE(verify_secret(f.secret, f.phc));
    EXPECT_FALSE(verify_secret(std::string(f.secret) + "x", f.phc));
    EXPECT_FALSE(verify_secret("", f.phc));
  }
}

// Both strings are entries of kForeign with the version field taken out: entry 3, made as version
// 16, and entry 0, made as version 19. The version is an input to Argon2, so a wrong one gives
// another output and the answer is false, not an error.
TEST(VerifySecret, AStringWithoutVersionIsVersion16) {
  EXPECT_TRUE(verify_secret("1234", "$argon2i$m=1024,t=2,p=1$dmVyc2lvbnNpeHRlZW4$"
                                    "w+CczwGHJDujUePuc8gNR/fVSUSSXeEe6W5o688VaCQ"));
  // A version-19 output read as version 16 no longer matches.
  EXPECT_FALSE(verify_secret("correct horse", "$argon2id$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$"
                                              "vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfc"));
}

TEST(VerifySecret, AnyChangedByteOfTheOutputFails) {
  std::string good = kForeign[4].phc;  // argon2d, 16-byte output
  PhcString p = parse_phc(good);
  for (std::size_t i = 0; i < p.hash->size(); ++i) {
    // A fresh copy in each round keeps exactly one byte different. Flipping the lowest bit changes
    // a byte whatever its value, which setting it to a constant wouldn't guarantee.
    PhcString bad = p;
    (*bad.hash)[i] ^= 0x01;
    EXPECT_FALSE(verify_secret(kForeign[4].secret, encode_phc(bad))) << i;
  }
  // With the last byte gone, 15 correct bytes remain, and a matching beginning must not be enough.
  // Argon2 also mixes the requested output length into its result, so a 15-byte output isn't the
  // start of the 16-byte one.
  PhcString shorter = p;
  shorter.hash->pop_back();
  EXPECT_FALSE(verify_secret(kForeign[4].secret, encode_phc(shorter)));
}

// Strings that parse as PHC strings but that Argon2 cannot recompute: false, no error.
TEST(VerifySecret, UnrecomputableStringsAnswerFalse) {
  // Salt and output are those of entry 0 in kForeign, and the secret tried below is the one that
  // belongs to them. Code that skipped an unknown version, keyid or data field and computed with
  // the usual costs would therefore answer true and be caught. With an arbitrary output these
  // cases would pass for the wrong reason.
  const std::string salt = "c2FsdHNhbHRzYWx0MTIzNA";
  const std::string hash = "vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfc";
  const std::string tail = "$" + salt + "$" + hash;
  const std::vector<std::string> cases = {
      "$scrypt$ln=15,r=8,p=1" + tail,                    // another algorithm
      "$argon2x$v=19$m=19456,t=2,p=1" + tail,            // not an Argon2 variant
      "$argon2id$v=18$m=19456,t=2,p=1" + tail,           // another version
      "$argon2id$v=20$m=19456,t=2,p=1" + tail,
      "$argon2id$v=19$m=19456,t=2,p=1",                  // no salt, no output
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt,          // no output
      "$argon2id$v=19" + tail,                           // no parameters
      "$argon2id$v=19$t=2,p=1" + tail,                   // m missing
      "$argon2id$v=19$m=19456,p=1" + tail,               // t missing
      "$argon2id$v=19$m=19456,t=2" + tail,               // p missing
      "$argon2id$v=19$m=19456,t=2,p=1,keyid=abcd" + tail,  // needs a key we do not have
      "$argon2id$v=19$m=19456,t=2,p=1,data=abcd" + tail,   // needs associated data
      "$argon2id$v=19$m=1e3,t=2,p=1" + tail,             // not a decimal number
      "$argon2id$v=19$m=-1,t=2,p=1" + tail,
      "$argon2id$v=19$m=99999999999,t=2,p=1" + tail,     // does not fit 32 bits
      "$argon2id$v=19$m=4294967295,t=2,p=1" + tail,      // above the memory we allow
      "$argon2id$v=19$m=4,t=2,p=1" + tail,               // below Argon2's minimum
      "$argon2id$v=19$m=19456,t=0,p=1" + tail,
      "$argon2id$v=19$m=19456,t=2,p=0" + tail,
      "$argon2id$v=19$m=64,t=1,p=9" + tail,              // fewer than 8 blocks per lane
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + hash,   // 4-byte salt, below Argon2's minimum
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$AAA",  // 2-byte output, below Argon2's minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    // Starts as true so that a call that throws, and so never assigns, fails the second check as
    // well.
    bool answer = true;
    EXPECT_NO_THROW(answer = verify_secret("correct horse", c));
    EXPECT_FALSE(answer);
  }
}

// Texts that are no PHC string at all: Auth with the parser's description.
TEST(PhcCodec, MalformedStringsAreAuthErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A well-formed salt and output, so that in the cases using it the fault lies in the part before
  // or after them.
  const std::string ok_tail = "$c2FsdHNhbHRzYWx0MTIzNA$vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfc";
  // The salt of 13 characters leaves one over after three groups of four, which can't hold a whole
  // byte. The one of 11 ends in "R", value 17, whose two lowest bits should be unused but aren't
  // zero; the output ending in "d" instead of "c" fails in the same way. The version 4294967296 is
  // one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"", "Auth error: password hash string missing field"},
      {"1234", "Auth error: password hash string must start with \"$\""},
      {"argon2id$v=19", "Auth error: password hash string must start with \"$\""},
      {" $argon2id$v=19$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string must start with \"$\""},
      {"$", "Auth error: password hash string has an empty field"},
      {"$$v=19", "Auth error: password hash string has an empty field"},
      {"$argon2id$", "Auth error: password hash string has an empty field"},
      {"$argon2id$v=19$$c2FsdA", "Auth error: password hash string has an empty field"},
      {"$argon2id$v=19$m=19456,t=2,p=1" + ok_tail + "$", "Auth error: password hash string has an empty field"},
      {"$Argon2id$v=19$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid algorithm identifier"},
      {"$argon2_id$v=19", "Auth error: password hash string has an invalid algorithm identifier"},
      {"$" + std::string(33, 'a'), "Auth error: password hash string has an invalid algorithm identifier"},
      {"$argon2id$v=x$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid version"},
      {"$argon2id$v=$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid version"},
      {"$argon2id$v=+19$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid version"},
      {"$argon2id$v=4294967296$m=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid version"},
      {"$argon2id$v=19,m=19456$c2FsdA", "Auth error: password hash string has an invalid version"},
      {"$argon2id$v=19$m=19456,t,p=1" + ok_tail, "Auth error: password hash string has a parameter without a value"},
      {"$argon2id$v=19$m=19456,,p=1" + ok_tail, "Auth error: password hash string has a parameter without a value"},
      {"$argon2id$v=19$M=19456,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid parameter name"},
      {"$argon2id$v=19$=1,t=2" + ok_tail, "Auth error: password hash string has an invalid parameter name"},
      {"$argon2id$v=19$m=,t=2,p=1" + ok_tail, "Auth error: password hash string has an invalid parameter value"},
      {"$argon2id$v=19$m=19456,t=2,p=1 " + ok_tail, "Auth error: password hash string has an invalid parameter value"},
      {"$argon2id$v=19$m=1,m=2,t=2,p=1" + ok_tail, "Auth error: password hash string repeats a parameter"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2Fs!HNhbHQ$AAAA", "Auth error: password hash string has an invalid salt"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA==$AAAA", "Auth error: password hash string has an invalid salt"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzY$AAAA", "Auth error: password hash string has an invalid salt"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHR$AAAA", "Auth error: password hash string has an invalid salt"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$vWSoMy/UBm7ShOEEO3CVOYYYpe0ltdjB2r2WSXbPFfd",
       "Auth error: password hash string has an invalid hash"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$vWSoM", "Auth error: password hash string has an invalid hash"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$vWSo-y", "Auth error: password hash string has an invalid hash"},
      {"$argon2id$v=19$m=19456,t=2,p=1" + ok_tail + "$AAAA", "Auth error: password hash string has trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error must come out of verify_secret as well as the parser itself, so a caller can tell
    // a damaged stored string from a wrong secret, which answers false.
    EXPECT_EQ(auth_text(c.text), c.message);
    EXPECT_THROW(parse_phc(c.text), AppError);
  }
}

// Encoding must neither add nor lose anything: a missing version stays missing, and parameters
// keep their order and their text.
TEST(PhcCodec, EncodingRoundTrips) {
  for (const auto& f : kForeign) EXPECT_EQ(encode_phc(parse_phc(f.phc)), f.phc);
  // A field after the name counts as parameters when it contains "=", as in "$argon2id$m=1", and
  // as the salt when it doesn't, as in "$argon2id$c2FsdA". The last string uses the punctuation
  // allowed in names and values.
  const std::vector<std::string> partial = {
      "$argon2id", "$argon2id$v=19", "$argon2id$m=1", "$argon2id$v=19$m=19456,t=2,p=1", "$argon2id$c2FsdA",
      "$x-y$k=a.b/c+-,z=0$AA$AAA"};
  for (const auto& s : partial) EXPECT_EQ(encode_phc(parse_phc(s)), s);

  PhcString p = parse_phc("$argon2i$v=16$m=1024,t=2,p=1$dmVyc2lvbnNpeHRlZW4$AAECAw");
  EXPECT_EQ(p.algorithm, "argon2i");
  EXPECT_EQ(p.version, 16u);
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(p.params.size(), 3u);
  EXPECT_EQ(p.params[0], (std::pair<std::string, std::string>{"m", "1024"}));
  EXPECT_EQ(std::string(p.salt->begin(), p.salt->end()), "versionsixteen");
  // "AAEC" decodes to the bytes 0, 1, 2 and the short group "Aw" to the single byte 3, so this
  // covers an output whose length isn't a multiple of three.
  EXPECT_EQ(*p.hash, (std::vector<unsigned char>{0, 1, 2, 3}));
  EXPECT_FALSE(parse_phc("$argon2id$c2FsdA").version.has_value());
}

TEST(MinimumLength, CountsCodePointsNotBytes) {
  struct Case {
    const char* secret;
    bool accepted;
  };
  // The limit is four code points. Four spaces pass, so blanks count like other characters and
  // nothing is trimmed, while three emoji fail in spite of their 12 bytes.
  const Case cases[] = {
      {"", false},
      {"abc", false},
      {"abcd", true},
      {"   ", false},
      {"    ", true},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", false},                        // "äöü": 6 bytes, 3 characters
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", true},                 // "äöüß"
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", false},            // three CJK characters, 9 bytes
      {"\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92", false},  // three emoji, 12 bytes
      {"\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    if (c.accepted) {
      EXPECT_NO_THROW(require_min_length(c.secret, "too short"));
    } else {
      try {
        require_min_length(c.secret, "too short");
        ADD_FAILURE() << "accepted";
      } catch (const AppError& e) {
        // The text given by the caller becomes the message, behind the prefix for invalid input.
        EXPECT_EQ(e.printed(), "Invalid input: too short");
      }
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::privacy
