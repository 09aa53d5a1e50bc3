// The privacy commands through the real program: application PIN, locked
// folder and decoy PIN, album passwords and the screen-capture block.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "db/connection.h"
#include "support/e2e.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// Reads in binary so that a byte search sees the exact contents. A file that cannot be opened
// gives an empty string, which is why the caller below checks for existence first.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second connection to the running program's library (WAL allows it).
std::unique_ptr<db::Connection> open_beside(E2eApp& app) {
  app.call("pin_is_set");  // set-up is over once a command answers
  // The caller owns the connection. The tests declare it after the app, so it is destroyed before
  // the app is.
  auto conn = std::make_unique<db::Connection>(app.db_path());
  db::prepare_connection(*conn);
  return conn;
}

TEST(PrivacyE2e, ArgumentsAreCheckedBeforeAnyWork) {
  E2eApp app;
  // One malformed call: the command, its arguments, and the argument that the error must name.
  struct Case {
    const char* cmd;
    json args;
    const char* key;
  };
  // The rows cover absent keys, null, wrong types and a fraction inside a list of ids. Where a row
  // has one good argument and one bad or absent, key is the latter, so the error must point at the
  // right one.
  const Case cases[] = {
      {"pin_set", json::object(), "pin"},
      {"pin_set", {{"pin", 1234}}, "pin"},
      {"pin_verify", {{"pin", nullptr}}, "pin"},
      {"locked_pin_set", {{"pin", json::array({"1", "2", "3", "4"})}}, "pin"},
      {"decoy_set_pin", {{"pin", true}}, "pin"},
      {"decoy_check_pin", json::object(), "pin"},
      {"set_locked", {{"photoIds", json::array({1})}}, "value"},
      {"set_locked", {{"photoIds", json::array({1.5})}, {"value", true}}, "photoIds"},
      {"decoy_mark", {{"photoIds", "1"}, {"visible", true}}, "photoIds"},
      {"album_set_password", {{"albumId", 1}}, "password"},
      {"album_set_password", {{"albumId", "1"}, {"password", "long enough"}}, "albumId"},
      {"album_verify_password", {{"albumId", 1}, {"password", 1234}}, "password"},
      {"album_is_protected", json::object(), "albumId"},
      {"screenshot_block", {{"block", "yes"}}, "block"},
      {"screenshot_block", json::object(), "block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    // Only the start is compared, since the reason that follows differs from row to row.
    std::string err = app.call_err(c.cmd, c.args);
    EXPECT_TRUE(err.starts_with(fmt::format("invalid args `{}` for command `{}`", c.key, c.cmd))) << err;
  }
  // None of the refused pin_set calls may have stored anything.
  EXPECT_FALSE(app.call("pin_is_set").get<bool>());
}

TEST(PrivacyE2e, ApplicationPinLeavesNoSecretInTheClear) {
  E2eApp app;
  // Long and unusual, so that finding it in a file or log below could not be chance.
  const std::string pin = "zebra-crossing-77";
  EXPECT_EQ(app.call("pin_is_set"), false);
  // With no PIN set, verifying answers false and is not an error.
  EXPECT_EQ(app.call("pin_verify", {{"pin", ""}}), false);
  EXPECT_EQ(app.call_err("pin_set", {{"pin", "zeb"}}), "Invalid input: PIN must be at least 4 characters");
  EXPECT_EQ(app.call("pin_is_set"), false);

  EXPECT_EQ(app.call("pin_set", {{"pin", pin}}), nullptr);
  EXPECT_EQ(app.call("pin_is_set"), true);
  EXPECT_EQ(app.call("pin_verify", {{"pin", pin}}), true);
  // The PIN is compared as typed: a trailing space makes it a different one.
  EXPECT_EQ(app.call("pin_verify", {{"pin", pin + " "}}), false);
  // Reading the setting shows only that a hash exists, never the hash itself.
  EXPECT_EQ(app.call("settings_get", {{"key", "auth.pin_hash"}}), "<set>");

  // An empty value written by other means is a set PIN that cannot be checked.
  app.call("settings_set", {{"key", "auth.pin_hash"}, {"value", ""}});
  EXPECT_EQ(app.call("pin_is_set"), true);
  // The damaged hash must give an error, not false, which would look the same as a wrong PIN.
  EXPECT_EQ(app.call_err("pin_verify", {{"pin", pin}}), "Auth error: password hash string missing field");
  EXPECT_EQ(app.call("pin_clear"), nullptr);
  EXPECT_EQ(app.call("pin_is_set"), false);
  // Clearing when nothing is set succeeds as well, so the command can be repeated.
  EXPECT_EQ(app.call("pin_clear"), nullptr);

  // The decoy must differ from the locked-folder PIN, so it has its own text.
  const std::string decoy = "quiet-harbour-31";
  app.call("locked_pin_set", {{"pin", pin}});
  app.call("decoy_set_pin", {{"pin", decoy}});
  // The reply does not matter here; the call sends the secret down one more path that might log
  // it.
  app.call("album_verify_password", {{"albumId", 1}, {"password", pin}});
  // The program must have ended before the search, so that its files and its stderr are complete.
  ASSERT_EQ(app.close(), 0);
  for (const std::string& secret : {pin, decoy}) {
    for (const char* name : {"glimmerdeck.db", "glimmerdeck.db-wal", "glimmerdeck.log"}) {
      auto p = app.data_dir() / name;
      // The write-ahead log may be gone after a clean exit, since SQLite removes it when the last
      // connection closes.
      if (!std::filesystem::exists(p)) continue;
      EXPECT_EQ(file_bytes(p).find(secret), std::string::npos) << name;
    }
    EXPECT_EQ(app.stderr_text().find(secret), std::string::npos);
  }
}

TEST(PrivacyE2e, LockedFolderAndDecoy) {
  E2eApp app;
  auto side = open_beside(app);
  // Reads through the host, so the values checked are those the front end would see, with hashes
  // masked.
  auto setting = [&](const char* key) { return app.call("settings_get", {{"key", key}}); };

  // Before a PIN is set, both checks answer false, for an empty entry as for a plausible one.
  EXPECT_EQ(app.call("locked_pin_verify", {{"pin", ""}}), false);
  EXPECT_EQ(app.call("decoy_check_pin", {{"pin", "1234"}}), false);
  EXPECT_EQ(app.call_err("locked_pin_set", {{"pin", "123"}}), "Invalid input: PIN must be at least 4 chars");
  EXPECT_EQ(app.call_err("decoy_set_pin", {{"pin", "123"}}), "Invalid input: Decoy PIN must be at least 4 chars");

  EXPECT_EQ(app.call("locked_pin_set", {{"pin", "1357"}}), nullptr);
  EXPECT_EQ(app.call("locked_pin_verify", {{"pin", "1357"}}), true);
  EXPECT_EQ(app.call("locked_pin_verify", {{"pin", "1358"}}), false);

  EXPECT_EQ(app.call("decoy_set_pin", {{"pin", "2468"}}), nullptr);
  EXPECT_EQ(setting("privacy.decoy_enabled"), "1");
  EXPECT_EQ(setting("privacy.decoy_pin_hash"), "<set>");
  EXPECT_EQ(app.call("decoy_check_pin", {{"pin", "2468"}}), true);
  // The locked-folder PIN must not pass as the decoy PIN; the two are checked against separate
  // hashes.
  EXPECT_EQ(app.call("decoy_check_pin", {{"pin", "1357"}}), false);
  // Disabling both lowers the flag and empties the hash, so the old decoy PIN stops working at
  // once.
  EXPECT_EQ(app.call("decoy_disable"), nullptr);
  EXPECT_EQ(setting("privacy.decoy_enabled"), "0");
  EXPECT_EQ(setting("privacy.decoy_pin_hash"), "");
  EXPECT_EQ(app.call("decoy_check_pin", {{"pin", "2468"}}), false);

  // A stored value that is no PHC string is reported, an empty one is "no PIN".
  app.call("settings_set", {{"key", "privacy.locked_folder_pin_hash"}, {"value", "plain"}});
  EXPECT_EQ(app.call_err("locked_pin_verify", {{"pin", "plain"}}),
            "Auth error: password hash string must start with \"$\"");

  // With the seeded rows gone, setting a PIN inserts them.
  side->execute("DELETE FROM settings WHERE key IN ('privacy.locked_folder_pin_hash', 'privacy.decoy_pin_hash',"
               " 'privacy.decoy_enabled')");
  app.call("locked_pin_set", {{"pin", "9753"}});
  app.call("decoy_set_pin", {{"pin", "8642"}});
  EXPECT_EQ(app.call("locked_pin_verify", {{"pin", "9753"}}), true);
  EXPECT_EQ(app.call("decoy_check_pin", {{"pin", "8642"}}), true);
  // The flag's row was deleted too, so setting the decoy PIN has to bring back two rows, not just
  // the hash.
  EXPECT_EQ(setting("privacy.decoy_enabled"), "1");
}

TEST(PrivacyE2e, PhotoMarksChangeOnlyTheirOwnColumn) {
  E2eApp app;
  auto side = open_beside(app);
  // The photos need a real library id, and the default library is there from set-up.
  std::int64_t lib = side->query_i64("SELECT id FROM libraries WHERE is_default = 1");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    // Only the first photo is hidden (i == 0), which gives the hidden column a value that the mark
    // commands could disturb.
    side->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, hidden)"
                 " VALUES (?1, ?2, ?3, 'm.jpg', 10, 0, ?4)",
                 fmt::format("mark-{}", i), lib, fmt::format("/marks/{}.jpg", i), i == 0);
    ids.push_back(side->last_insert_rowid());
  }
  // Reads the row straight from the database, in the order locked, decoy_visible, hidden.
  auto marks = [&](std::int64_t id) {
    auto st = side->prepare("SELECT locked, decoy_visible, hidden FROM photos WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return std::vector<std::int64_t>{st.get_i64(0), st.get_i64(1), st.get_i64(2)};
  };
  using V = std::vector<std::int64_t>;

  // 99999 matches no photo; the call still succeeds and marks the other two.
  EXPECT_EQ(app.call("set_locked", {{"photoIds", {ids[0], ids[1], 99999}}, {"value", true}}), nullptr);
  EXPECT_EQ(app.call("decoy_mark", {{"photoIds", {ids[1], ids[2]}}, {"visible", true}}), nullptr);
  // An empty list must change nothing. If it were taken to mean all photos, the locked marks
  // checked next would be back to 0.
  EXPECT_EQ(app.call("set_locked", {{"photoIds", json::array()}, {"value", false}}), nullptr);
  EXPECT_EQ(marks(ids[0]), (V{1, 0, 1}));
  // The second photo is in both lists, so it carries both marks: neither command cleared the
  // other's column.
  EXPECT_EQ(marks(ids[1]), (V{1, 1, 0}));
  EXPECT_EQ(marks(ids[2]), (V{0, 1, 0}));
  // A locked photo stays in the listings: the front end gates the views.
  EXPECT_EQ(app.call("count_photos", {{"filter", json::object()}}), 2);  // the hidden one is filtered by default
  EXPECT_EQ(app.call("get_photo", {{"id", ids[1]}})["id"], ids[1]);
}

TEST(PrivacyE2e, AlbumPasswords) {
  E2eApp app;
  // There is no host call here for making an album, so the row is inserted directly and its id
  // taken from the same connection.
  auto side = open_beside(app);
  side->execute("INSERT INTO albums (uuid, name) VALUES ('album-e2e', 'Secret')");
  const std::int64_t album = side->last_insert_rowid();

  EXPECT_EQ(app.call("album_is_protected", {{"albumId", album}}), false);
  // An album without a password accepts whatever is entered, even nothing, unlike the PIN checks,
  // which answer false when none is set.
  EXPECT_EQ(app.call("album_verify_password", {{"albumId", album}, {"password", ""}}), true);
  EXPECT_EQ(app.call_err("album_set_password", {{"albumId", album}, {"password", "abc"}}),
            "Invalid input: Password must be at least 4 chars");
  // The password is long enough, so the call gets as far as the insert, where the foreign key
  // rejects an album id that does not exist.
  EXPECT_EQ(app.call_err("album_set_password", {{"albumId", album + 1000}, {"password", "abcd"}}),
            "Database error: FOREIGN KEY constraint failed");
  // Neither refused call may leave a row, since a row is what later marks an album as protected.
  EXPECT_EQ(side->query_i64("SELECT COUNT(*) FROM album_passwords"), 0);

  EXPECT_EQ(app.call("album_set_password", {{"albumId", album}, {"password", "open sesame"}}), nullptr);
  EXPECT_EQ(app.call("album_is_protected", {{"albumId", album}}), true);
  EXPECT_EQ(app.call("album_verify_password", {{"albumId", album}, {"password", "open sesame"}}), true);
  // Differs only in the case of the first letter, so the comparison must be case-sensitive.
  EXPECT_EQ(app.call("album_verify_password", {{"albumId", album}, {"password", "Open sesame"}}), false);

  // The row stays but its hash is empty, so the album must not fall back to being open: checking
  // reports an error.
  side->execute("UPDATE album_passwords SET hash = '' WHERE album_id = ?1", album);
  EXPECT_EQ(app.call_err("album_verify_password", {{"albumId", album}, {"password", "x"}}),
            "Auth error: password hash string missing field");

  EXPECT_EQ(app.call("album_clear_password", {{"albumId", album}}), nullptr);
  EXPECT_EQ(app.call("album_is_protected", {{"albumId", album}}), false);
  // The same entry that gave an error a moment ago is now accepted, because clearing removed the
  // protection and not just the text of the hash.
  EXPECT_EQ(app.call("album_verify_password", {{"albumId", album}, {"password", "x"}}), true);
}

TEST(PrivacyE2e, ScreenCaptureBlockIsRefusedNotFaked) {
  E2eApp app;
  // The caller must learn that the block is not in force; a null reply would read as success.
  EXPECT_EQ(app.call_err("screenshot_block", {{"block", true}}),
            "Other: screen-capture block is not supported on this platform");
  // Turning the block off asks for nothing the platform lacks, so it succeeds, and does so again
  // when repeated.
  EXPECT_EQ(app.call("screenshot_block", {{"block", false}}), nullptr);
  EXPECT_EQ(app.call("screenshot_block", {{"block", false}}), nullptr);
  // The command keeps no setting of its own.
  EXPECT_EQ(app.call("settings_get", {{"key", "privacy.screenshot_block"}}), "0");
}

}  // namespace
}  // namespace glimmerdeck::testkit
