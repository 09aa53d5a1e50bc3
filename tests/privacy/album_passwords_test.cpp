// Album passwords against a migrated library database.
#include <gtest/gtest.h>

#include "core/error.h"
#include "privacy/album_passwords.h"
#include "privacy_db.h"

namespace glimmerdeck::privacy {
namespace {

using testkit::PrivacyDb;

// Only AppError becomes text; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "no error";
}

// Counts the rows of all albums, so a row stored under a wrong id would show too. The lock is a
// temporary that ends with the statement, leaving the database free for the next call.
std::int64_t rows(PrivacyDb& fx) { return fx.db().lock()->query_i64("SELECT COUNT(*) FROM album_passwords"); }

TEST(AlbumPasswords, AnUnprotectedAlbumAdmitsAnyCandidate) {
  PrivacyDb fx;
  const std::int64_t album = fx.add_album("Open");
  // An id with no album behind it behaves like an album without a password, and clearing either
  // one is harmless.
  for (std::int64_t id : {album, std::int64_t{424242}}) {
    EXPECT_FALSE(album_is_protected(fx.db(), id));
    EXPECT_TRUE(album_verify_password(fx.db(), id, ""));
    EXPECT_TRUE(album_verify_password(fx.db(), id, "anything"));
    album_clear_password(fx.db(), id);
  }
}

TEST(AlbumPasswords, SetVerifyReplaceAndClear) {
  PrivacyDb fx;
  const std::int64_t album = fx.add_album("Private");
  const std::int64_t other = fx.add_album("Other");

  // Three characters are one short of the minimum, and the refusal comes before anything is
  // stored.
  EXPECT_EQ(error_of([&] { album_set_password(fx.db(), album, "abc"); }),
            "Invalid input: Password must be at least 4 chars");
  EXPECT_EQ(rows(fx), 0);

  album_set_password(fx.db(), album, "p\xC3\xA4ss");  // four characters, five bytes
  EXPECT_TRUE(album_is_protected(fx.db(), album));
  EXPECT_FALSE(album_is_protected(fx.db(), other));
  EXPECT_TRUE(album_verify_password(fx.db(), album, "p\xC3\xA4ss"));
  EXPECT_FALSE(album_verify_password(fx.db(), album, "pass"));
  EXPECT_FALSE(album_verify_password(fx.db(), album, ""));
  // Protection belongs to one album: the other still admits even an empty candidate.
  EXPECT_TRUE(album_verify_password(fx.db(), other, ""));

  // Replacing keeps the first creation time; a refused password changes nothing.
  fx.run("UPDATE album_passwords SET created_at = '2001-02-03 04:05:06' WHERE album_id = ?1", album);
  // The planted date lies far in the past, so deleting and inserting the row again would be
  // visible as a new creation time.
  album_set_password(fx.db(), album, "second one");
  EXPECT_THROW(album_set_password(fx.db(), album, "no"), AppError);
  EXPECT_FALSE(album_verify_password(fx.db(), album, "p\xC3\xA4ss"));
  EXPECT_TRUE(album_verify_password(fx.db(), album, "second one"));
  EXPECT_EQ(fx.db().lock()->query_opt_text("SELECT created_at FROM album_passwords WHERE album_id = ?1", album),
            "2001-02-03 04:05:06");
  EXPECT_EQ(rows(fx), 1);

  album_clear_password(fx.db(), album);
  EXPECT_FALSE(album_is_protected(fx.db(), album));
  EXPECT_TRUE(album_verify_password(fx.db(), album, "whatever"));
}

TEST(AlbumPasswords, AnAlbumThatDoesNotExistGetsNoRow) {
  PrivacyDb fx;
  // The password is long enough to pass the length check, so it is the foreign key that refuses
  // the unknown album.
  EXPECT_EQ(error_of([&] { album_set_password(fx.db(), 777, "good password"); }),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows(fx), 0);
}

TEST(AlbumPasswords, DeletingTheAlbumRemovesItsPassword) {
  PrivacyDb fx;
  const std::int64_t album = fx.add_album("Doomed");
  album_set_password(fx.db(), album, "1234");
  // The album is removed with plain SQL, without calling any password function, so the database
  // itself has to drop the dependent row.
  fx.run("DELETE FROM albums WHERE id = ?1", album);
  EXPECT_EQ(rows(fx), 0);
  EXPECT_FALSE(album_is_protected(fx.db(), album));
}

}  // namespace
}  // namespace glimmerdeck::privacy
