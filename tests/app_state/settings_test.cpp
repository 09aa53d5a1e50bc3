// The generic settings store as the front end sees it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_state/settings.h"
#include "db/connection.h"
#include "support/temp_home.h"

using namespace glimmerdeck;

namespace {

// Each test gets its own database file. The handle is declared after the directory, so it is
// destroyed first and the database is let go before the directory object goes.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = db::open_database(dir_.path() / "t.db"); }
  testkit::TempDir dir_;
  db::DbHandle handle_;
};

}  // namespace

TEST_F(Settings, ReadsMissingEmptyAndSeededKeys) {
  auto conn = handle_->lock();
  EXPECT_EQ(app_state::settings_get(*conn, "ui.theme_mode"), std::nullopt);  // never stored
  // A seeded empty string is a stored value and must stay distinct from nullopt, which means that
  // no usable value exists.
  EXPECT_EQ(app_state::settings_get(*conn, "ai.models_dir"), std::optional<std::string>(""));
  EXPECT_EQ(app_state::settings_get(*conn, "sync.role"), std::optional<std::string>("peer"));
  // NULL and non-text values (a blob survives the column's text affinity)
  // read as absent.
  conn->execute("INSERT INTO settings (key, value) VALUES ('x.null', NULL), ('x.blob', x'35')");
  EXPECT_EQ(app_state::settings_get(*conn, "x.null"), std::nullopt);
  // The blob's single byte 0x35 is the character 5, so a reader that ignored the column type would
  // return "5" here instead of nothing.
  EXPECT_EQ(app_state::settings_get(*conn, "x.blob"), std::nullopt);
}

TEST_F(Settings, WriteReplacesInOneRowAndKeysAreCaseSensitive) {
  auto conn = handle_->lock();
  app_state::settings_set(*conn, "ui.theme_mode", "dark");
  EXPECT_EQ(app_state::settings_get(*conn, "ui.theme_mode"), std::optional<std::string>("dark"));
  app_state::settings_set(*conn, "ui.theme_mode", "light");
  EXPECT_EQ(app_state::settings_get(*conn, "ui.theme_mode"), std::optional<std::string>("light"));
  // Reading the value back can't show whether the second write replaced the row or added another,
  // so the rows are counted.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM settings WHERE key = 'ui.theme_mode'"), 1);

  EXPECT_EQ(app_state::settings_get(*conn, "UI.Theme_Mode"), std::nullopt);
  app_state::settings_set(*conn, "UI.Theme_Mode", "dark");
  // Writing the differently cased key must leave this one at "light"; a case-blind match would
  // have made it "dark".
  EXPECT_EQ(app_state::settings_get(*conn, "ui.theme_mode"), std::optional<std::string>("light"));
  EXPECT_EQ(app_state::settings_get(*conn, "UI.Theme_Mode"), std::optional<std::string>("dark"));

  // Values are stored exactly as sent, and only exactly "1" is on.
  const std::pair<const char*, bool> switches[] = {{"1", true}, {"true", false}, {" 1", false}, {"", false}, {"0", false}};
  for (const auto& [value, on] : switches) {
    app_state::settings_set(*conn, "sync.enabled", value);
    EXPECT_EQ(app_state::settings_get(*conn, "sync.enabled"), std::optional<std::string>(value));
    EXPECT_EQ(app_state::setting_on(*conn, "sync.enabled"), on) << '"' << value << '"';
  }
  EXPECT_FALSE(app_state::setting_on(*conn, "never.stored"));
}

TEST_F(Settings, SecretsAnswerOnlyWhetherTheyAreSet) {
  auto conn = handle_->lock();
  const std::string stored = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  std::optional<std::string> marker;
  for (const char* key :
       {"privacy.locked_folder_pin_hash", "privacy.decoy_pin_hash", "sync.private_key", "auth.pin_hash"}) {
    const bool seeded = std::string(key) != "auth.pin_hash";
    EXPECT_EQ(app_state::settings_get(*conn, key), seeded ? std::optional<std::string>("") : std::nullopt) << key;
    // The key is appended so that each secret differs. If the answer were derived from the stored
    // text, the markers compared below would differ as well.
    app_state::settings_set(*conn, key, stored + key);
    auto answer = app_state::settings_get(*conn, key);
    ASSERT_TRUE(answer) << key;
    EXPECT_FALSE(answer->empty()) << key;
    EXPECT_EQ(answer->find(stored), std::string::npos) << key;
    // Empty on the first pass, when there is no earlier answer to compare with.
    if (marker) {
      EXPECT_EQ(answer, marker) << "the marker is the same for every key";
    }
    marker = answer;
    // The stored text itself is untouched.
    EXPECT_EQ(conn->query_opt_text("SELECT value FROM settings WHERE key = ?1", key), stored + key);
    // Clearing a secret must show as an empty string, not as the marker and not as absent, so the
    // caller can tell that it is no longer set.
    app_state::settings_set(*conn, key, "");
    EXPECT_EQ(app_state::settings_get(*conn, key), std::optional<std::string>("")) << key;
  }
}

TEST(SettingsFailures, ReadFailureIsAbsentAndWriteFailureIsADatabaseError) {
  testkit::TempDir dir;
  // Opened as a bare Connection instead of through open_database, which is what leaves the file
  // without the settings table.
  db::Connection conn(dir.path() / "empty.db");  // no settings table
  EXPECT_EQ(app_state::settings_get(conn, "sync.enabled"), std::nullopt);
  EXPECT_FALSE(app_state::setting_on(conn, "sync.enabled"));
  try {
    app_state::settings_set(conn, "sync.enabled", "1");
    FAIL() << "writing without a table must fail";
  } catch (const AppError& e) {
    // The same missing table that the two reads above hide has to surface on a write, or a lost
    // setting would go unnoticed.
    EXPECT_EQ(e.printed(), "Database error: no such table: settings");
  }
}
