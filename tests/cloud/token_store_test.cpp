// The token store: the AuthState text, the switch between the credential
// store and the protected fallback files, and what its errors may say.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "cloud/token_store.h"
#include "support/temp_home.h"

namespace glimmerdeck::cloud {
namespace {

namespace fs = std::filesystem;

// Exercises the token store through its free functions and looks at the files it leaves behind.
// The fixture points the data folder at a temporary home and turns the keyring off, so load, save
// and delete work on files there. The test of the other store clears that variable and sets it
// again between calls, which works because the switch is read afresh on later calls. One key is
// shared by the storage tests.
constexpr const char* kKey = "0b9a7c3e-1111-4222-8333-444455556666";

class TokenStore : public ::testing::Test {
 protected:
  testkit::TempDir home;
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
  }
  void TearDown() override { ::unsetenv("GLIMMERDECK_DISABLE_KEYRING"); }
  std::string file_text() {
    std::ifstream in(auth_fallback_path(kKey), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next load. A stream creates no folders, so the one in the path must exist by then.
  void write_file(const std::string& text) { std::ofstream(auth_fallback_path(kKey), std::ios::binary) << text; }
  std::string load_error() {
    try {
      load_auth(kKey);
    } catch (const AppError& e) {
      return e.printed();
    }
    return "<ok>";
  }
};

// Fills every field with a different value, so that a swapped or dropped field breaks the
// equality. Both tokens contain SECRET, the word searched for in the stored bytes.
AuthState full() {
  AuthState a;
  a.access_token = "ACCESS-SECRET";
  a.refresh_token = "REFRESH-SECRET";
  a.expires_at = 1700000000;
  a.scope = "s";
  a.account_id = "id";
  a.account_email = "e@x";
  return a;
}

TEST(AuthStateText, WritesAllKeysInOrderAndReadsStrictly) {
  AuthState a;
  a.access_token = "t";
  a.expires_at = -5;
  EXPECT_EQ(write_auth_state(a),
            R"({"access_token":"t","refresh_token":null,"expires_at":-5,"scope":null,"account_id":null,"account_email":null})");
  EXPECT_EQ(read_auth_state(write_auth_state(full())), full());
  // Unknown keys are skipped, absent optional ones stay empty, and whitespace may follow the
  // brace. The newline, tab and return sit in a second, ordinary literal because a raw string has
  // no escapes.
  EXPECT_EQ(read_auth_state(R"({"access_token":"t","expires_at":1,"extra":[1,2]} )" "\n\t\r"), ([] {
              AuthState s;
              s.access_token = "t";
              s.expires_at = 1;
              return s;
            })());
  // The number 9223372036854775808 is 2^63, one more than an i64 can hold, so it is a bad value,
  // while the quoted "1" is a bad type.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"access_token":"t"})", "missing field `expires_at`"},
      {R"({"expires_at":1})", "missing field `access_token`"},
      {R"({"access_token":"t","expires_at":1,"access_token":"u"})", "duplicate field `access_token`"},
      {R"({"access_token":"t","expires_at":"1"})", "invalid type for `expires_at`, expected i64"},
      {R"({"access_token":"t","expires_at":9223372036854775808})", "invalid value for `expires_at`, expected i64"},
      {R"({"access_token":"t","expires_at":1,"scope":3})", "invalid type for `scope`, expected a string"},
  };
  for (const auto& c : bad) {
    try {
      read_auth_state(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // Text after the closing brace fails, and the message quotes nothing of it.
  try {
    read_auth_state(R"({"access_token":"SECRET","expires_at":1} SECRET)");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
}

TEST(KeyringSwitch, TruthTable) {
  // Only 1 and the word true in any letter case switch the keyring off. Nothing is trimmed, so a
  // space on either side makes the value count as false.
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"1", true},    {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
               {" true", false}, {"yes", false}, {"0", false},   {"", false},    {"true ", false}};
  for (const auto& c : cases) {
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", c.value, 1);
    EXPECT_EQ(keyring_disabled(), c.disabled) << '"' << c.value << '"';
  }
  ::unsetenv("GLIMMERDECK_DISABLE_KEYRING");
  EXPECT_FALSE(keyring_disabled());
}

TEST_F(TokenStore, FallbackFilesAreProtectedAndPrivate) {
  EXPECT_FALSE(load_auth(kKey));  // missing is not an error
  EXPECT_NO_THROW(delete_auth(kKey));
  EXPECT_TRUE(fs::is_directory(home.path() / "data" / "glimmerdeck" / "auth_fallback"));
  save_auth(kKey, full());
  const std::string stored = file_text();
  EXPECT_NE(stored.front(), '{');
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat(auth_fallback_path(kKey).c_str(), &sb), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(auth_fallback_path(kKey).parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(load_auth(kKey), full());
  delete_auth(kKey);
  EXPECT_FALSE(load_auth(kKey));
}

TEST_F(TokenStore, PlainFileIsReadThenReplacedByProtectedContent) {
  write_file(R"({"access_token":"a","expires_at":1})");
  AuthState got = load_auth(kKey).value();
  EXPECT_EQ(got.access_token, "a");
  EXPECT_FALSE(got.refresh_token);
  EXPECT_FALSE(got.account_email);
  save_auth(kKey, got);
  EXPECT_NE(file_text().front(), '{');
  EXPECT_EQ(load_auth(kKey), got);
}

TEST_F(TokenStore, ReadErrorsNeverQuoteTheToken) {
  write_file(R"({"access_token":"SECRET-TOKEN"})");
  EXPECT_EQ(load_error(), "Other: deserialize auth: missing field `expires_at`");
  write_file(R"({"access_token":"SECRET-TOKEN","expires_at":1}SECRET)");
  const std::string e = load_error();
  EXPECT_EQ(e.rfind("Other: deserialize auth: ", 0), 0u) << e;
  EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
  // The first byte is 1, not a brace, so the text is not taken as plain JSON and the error comes
  // from reading the file, not from deserializing.
  write_file("\x01garbage that does not unseal");
  EXPECT_EQ(load_error().rfind("Other: auth file read: ", 0), 0u);
}

TEST_F(TokenStore, KeysMustBeSourceUuids) {
  // In turn: a path that climbs out of the folder, upper-case hex, a last group one digit short,
  // an underscore for a dash, and nothing. The key ends up in a file name, so no path may be built
  // from these.
  for (const char* bad : {"../../x", "0B9A7C3E-1111-4222-8333-444455556666", "0b9a7c3e-1111-4222-8333-44445555666",
                          "0b9a7c3e_1111-4222-8333-444455556666", ""}) {
    EXPECT_FALSE(is_source_uuid(bad)) << bad;
    EXPECT_THROW(auth_fallback_path(bad), AppError) << bad;
  }
  EXPECT_TRUE(is_source_uuid(kKey));
}

TEST_F(TokenStore, CredentialStoreModeKeepsAcrossCallsAndApart) {
  ::unsetenv("GLIMMERDECK_DISABLE_KEYRING");
  EXPECT_FALSE(load_auth(kKey));
  save_auth(kKey, full());
  EXPECT_EQ(load_auth(kKey), full());
  // The two places are separate: the file mode does not see it.
  ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
  EXPECT_FALSE(load_auth(kKey));
  ::unsetenv("GLIMMERDECK_DISABLE_KEYRING");
  // The variable is cleared first so that this delete reaches the credential store, where the
  // entry was saved; with it still set, the call would go to the files.
  delete_auth(kKey);
  EXPECT_FALSE(load_auth(kKey));
  EXPECT_NO_THROW(delete_auth(kKey));
}

}  // namespace
}  // namespace glimmerdeck::cloud
