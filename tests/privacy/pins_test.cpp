// The PIN store and the per-photo marks, against a migrated library database.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "privacy/album_passwords.h"
#include "privacy/pins.h"
#include "privacy/secret.h"
#include "privacy_db.h"

namespace glimmerdeck::privacy {
namespace {

using testkit::PrivacyDb;

// "true", "false", or the error's printed form (the kind prefix tells Auth from Db).
std::string outcome(const std::function<bool()>& f) {
  // Keeps three results apart that a bare bool would merge: accepted, refused, and unable to
  // decide because of an error.
  try {
    return f() ? "true" : "false";
  } catch (const AppError& e) {
    return e.printed();
  }
}
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "no error";
}

// What each verifying command makes of what it finds stored, cell by cell.
TEST(VerifyTable, EachCommandTreatsTheStoredValueAsDocumented) {
  // One stored value is put in four places and offered the same candidate through four verifiers.
  // Differences between the expected columns are therefore differences between the commands, not
  // between their inputs.
  PrivacyDb fx;
  const std::int64_t album = fx.add_album("A");
  const std::string phc = hash_secret("1234");
  const std::string missing = "Auth error: password hash string missing field";
  const std::string not_phc = "Auth error: password hash string must start with \"$\"";

  // One line of the table: how to store the value, what to try, and the expected outcome for each
  // of the four verifiers.
  struct Row {
    const char* what;
    std::function<void()> store;  // puts the value under all four places
    const char* candidate;
    std::string pin, locked, decoy, album;
  };
  // `expr` is the SQL value written from ?2 (e.g. "?2" or "CAST(?2 AS BLOB)").
  auto set_all = [&](const char* expr, std::optional<std::string> text) {
    // Settings rows are replaced and can hold NULL. The album row is deleted first and inserted
    // only when there is a text, so a missing text leaves the album unprotected.
    for (auto key : {kAppPinKey, kLockedPinKey, kDecoyPinKey})
      fx.run(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, {})", expr), key, text);
    fx.run("DELETE FROM album_passwords");
    if (text) fx.run(fmt::format("INSERT INTO album_passwords (album_id, hash) VALUES (?1, {})", expr), album, text);
  };
  // The store functions run later, in the loop, and each one sets or removes all four places, so
  // no row depends on the one before it. The empty text is where the commands part ways: the app
  // PIN and the album treat it as a broken hash and raise an error, while the locked folder and
  // the decoy treat it as no PIN and answer false.
  const std::vector<Row> rows = {
      {"no row",
       [&] {
         fx.run("DELETE FROM settings WHERE key IN (?1, ?2, ?3)", kAppPinKey, kLockedPinKey, kDecoyPinKey);
         fx.run("DELETE FROM album_passwords");
       },
       "", "false", "false", "false", "true"},
      // album_passwords.hash is NOT NULL, so the album keeps no row here.
      {"NULL", [&] { set_all("?2", std::nullopt); }, "1234", "false", "false", "false", "true"},
      {"a value that cannot be read as text", [&] { set_all("CAST(?2 AS BLOB)", "x"); }, "1234", "false", "false",
       "false", "Database error: unreadable"},
      {"the empty text", [&] { set_all("?2", ""); }, "", missing, "false", "false", missing},
      {"other text", [&] { set_all("?2", "1234"); }, "1234", not_phc, not_phc, not_phc, not_phc},
      {"a PHC string, right secret", [&] { set_all("?2", phc); }, "1234", "true", "true", "true", "true"},
      {"a PHC string, wrong secret", [&] { set_all("?2", phc); }, "12345", "false", "false", "false", "false"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.store();
    EXPECT_EQ(outcome([&] { return pin_verify(fx.db(), r.candidate); }), r.pin);
    EXPECT_EQ(outcome([&] { return locked_pin_verify(fx.db(), r.candidate); }), r.locked);
    EXPECT_EQ(outcome([&] { return decoy_check_pin(fx.db(), r.candidate); }), r.decoy);
    std::string a = outcome([&] { return album_verify_password(fx.db(), album, r.candidate); });
    // Compares only the beginning, because the database error for an unreadable value carries
    // further detail after the expected words.
    EXPECT_EQ(a.substr(0, r.album.size()), r.album) << a;
  }
}

TEST(AppPin, SetVerifyReplaceAndClear) {
  PrivacyDb fx;
  EXPECT_FALSE(pin_is_set(fx.db()));
  // With no PIN stored every candidate is refused, even the empty one. This is the opposite of an
  // album without a password, which admits anything.
  EXPECT_FALSE(pin_verify(fx.db(), ""));
  EXPECT_FALSE(pin_verify(fx.db(), "1234"));

  EXPECT_EQ(error_of([&] { pin_set(fx.db(), "123"); }), "Invalid input: PIN must be at least 4 characters");
  // Three two-byte letters: six bytes would pass a byte count, so this shows that characters are
  // counted.
  EXPECT_EQ(error_of([&] { pin_set(fx.db(), "\xC3\xA4\xC3\xB6\xC3\xBC"); }),
            "Invalid input: PIN must be at least 4 characters");
  EXPECT_FALSE(pin_is_set(fx.db()));

  pin_set(fx.db(), "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F");  // four characters, eight bytes
  EXPECT_TRUE(pin_is_set(fx.db()));
  std::string first = fx.setting(kAppPinKey).value();
  // What is stored is the hash string, far longer than the eight bytes that were entered.
  EXPECT_EQ(first.size(), 97u);
  EXPECT_TRUE(pin_verify(fx.db(), "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"));

  pin_set(fx.db(), "2468");
  EXPECT_FALSE(pin_verify(fx.db(), "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"));
  EXPECT_TRUE(pin_verify(fx.db(), "2468"));
  // Surrounding spaces are part of the PIN and are not trimmed on either side.
  EXPECT_FALSE(pin_verify(fx.db(), " 2468"));
  EXPECT_FALSE(pin_verify(fx.db(), "2468 "));
  // A refused PIN leaves the stored one alone.
  std::string second = fx.setting(kAppPinKey).value();
  EXPECT_NE(first, second);
  EXPECT_THROW(pin_set(fx.db(), "246"), AppError);
  EXPECT_EQ(fx.setting(kAppPinKey), second);

  pin_clear(fx.db());
  EXPECT_FALSE(pin_is_set(fx.db()));
  EXPECT_FALSE(pin_verify(fx.db(), "2468"));
  // Clearing a PIN that is already gone is allowed and changes nothing.
  pin_clear(fx.db());
  EXPECT_FALSE(pin_is_set(fx.db()));
}

TEST(AppPin, AnEmptyRowCountsAsSet) {
  PrivacyDb fx;
  fx.run("INSERT INTO settings (key, value) VALUES ('auth.pin_hash', '')");
  // The presence of the row decides, not its content. Verification then raises an error instead of
  // treating the empty text as no PIN.
  EXPECT_TRUE(pin_is_set(fx.db()));
  EXPECT_EQ(outcome([&] { return pin_verify(fx.db(), ""); }), "Auth error: password hash string missing field");
}

TEST(LockedPin, RefusesShortPinsAndReplacesOnSet) {
  PrivacyDb fx;
  EXPECT_EQ(error_of([&] { locked_pin_set(fx.db(), "abc"); }), "Invalid input: PIN must be at least 4 chars");
  // A new library already has this row with an empty value; the refused PIN must leave it that
  // way.
  EXPECT_EQ(fx.setting(kLockedPinKey), "");
  // Four characters of three bytes each, exactly the minimum length.
  locked_pin_set(fx.db(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE8\xAA\x9E");
  EXPECT_TRUE(locked_pin_verify(fx.db(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE8\xAA\x9E"));
  EXPECT_FALSE(locked_pin_verify(fx.db(), ""));
  locked_pin_set(fx.db(), "9999");
  EXPECT_FALSE(locked_pin_verify(fx.db(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE8\xAA\x9E"));
  EXPECT_TRUE(locked_pin_verify(fx.db(), "9999"));
  // The locked-folder PIN is its own secret.
  EXPECT_FALSE(pin_verify(fx.db(), "9999"));
  EXPECT_FALSE(decoy_check_pin(fx.db(), "9999"));
}

TEST(DecoyPin, SetDisableAndTheSwitch) {
  PrivacyDb fx;
  EXPECT_EQ(error_of([&] { decoy_set_pin(fx.db(), "abc"); }), "Invalid input: Decoy PIN must be at least 4 chars");
  EXPECT_EQ(fx.setting(kDecoyPinKey), "");
  // The switch starts at "0" and a refused PIN must not turn it on.
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "0");

  // The decoy PIN may equal the other PINs.
  pin_set(fx.db(), "1111");
  // Sharing a PIN with the app lock is accepted; the locked-folder PIN is the one the decoy is
  // compared with.
  decoy_set_pin(fx.db(), "1111");
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "1");
  EXPECT_TRUE(decoy_check_pin(fx.db(), "1111"));
  EXPECT_TRUE(pin_verify(fx.db(), "1111"));

  decoy_disable(fx.db());
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "0");
  // Disabling empties the hash as well as lowering the switch. Since the check below reads the
  // hash and not the switch, lowering the switch alone would leave the old PIN working.
  EXPECT_EQ(fx.setting(kDecoyPinKey), "");
  EXPECT_FALSE(decoy_check_pin(fx.db(), "1111"));

  // The stored hash alone decides, whatever the switch says.
  fx.run("UPDATE settings SET value = ?1 WHERE key = ?2", hash_secret("5555"), kDecoyPinKey);
  EXPECT_TRUE(decoy_check_pin(fx.db(), "5555"));
}

// One PIN never opens both the locked folder and the decoy, whichever is set first.
TEST(DecoyPin, EqualToTheLockedFolderPinIsRefused) {
  PrivacyDb fx;
  locked_pin_set(fx.db(), "2580");
  // Kept so that a refused change can be shown to leave the very same hash in place, not merely
  // one that still verifies.
  const auto locked_hash = fx.setting(kLockedPinKey);
  EXPECT_EQ(error_of([&] { decoy_set_pin(fx.db(), "2580"); }),
            "Invalid input: Decoy PIN must differ from the locked-folder PIN");
  EXPECT_EQ(fx.setting(kDecoyPinKey), "");
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "0");
  EXPECT_FALSE(decoy_check_pin(fx.db(), "2580"));

  decoy_set_pin(fx.db(), "1470");
  // The comparison works in both directions: now the decoy exists first and the locked-folder PIN
  // is the one refused.
  EXPECT_EQ(error_of([&] { locked_pin_set(fx.db(), "1470"); }),
            "Invalid input: Locked-folder PIN must differ from the decoy PIN");
  EXPECT_EQ(fx.setting(kLockedPinKey), locked_hash);
  EXPECT_TRUE(locked_pin_verify(fx.db(), "2580"));
  EXPECT_FALSE(locked_pin_verify(fx.db(), "1470"));

  // Once the decoy is switched off its old PIN is free again.
  decoy_disable(fx.db());
  // Disabling emptied the decoy hash, so there is nothing left for 1470 to clash with.
  locked_pin_set(fx.db(), "1470");
  EXPECT_TRUE(locked_pin_verify(fx.db(), "1470"));
  // A stored value that opens nothing blocks nothing.
  fx.run("UPDATE settings SET value = 'not a hash' WHERE key = ?1", kLockedPinKey);
  // Verifying against this text raises an error, as the table above shows for other text. While a
  // new decoy PIN is being set, that must count as no clash, or one damaged row would block the
  // change.
  decoy_set_pin(fx.db(), "1470");
  EXPECT_TRUE(decoy_check_pin(fx.db(), "1470"));
}

TEST(PinRows, MissingSeededRowsAreInsertedOnSet) {
  PrivacyDb fx;
  // An UPDATE on a missing row succeeds without storing anything, so the setters have to insert
  // the rows when they are gone.
  fx.run("DELETE FROM settings WHERE key LIKE 'privacy.%'");
  EXPECT_FALSE(locked_pin_verify(fx.db(), "4321"));
  locked_pin_set(fx.db(), "4321");
  EXPECT_TRUE(locked_pin_verify(fx.db(), "4321"));
  decoy_set_pin(fx.db(), "8765");
  EXPECT_TRUE(decoy_check_pin(fx.db(), "8765"));
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "1");
  // Disabling with a missing switch row changes what it can and fails nothing.
  fx.run("DELETE FROM settings WHERE key = ?1", kDecoyEnabledKey);
  decoy_disable(fx.db());
  // The hash row still existed and was emptied, which is enough to refuse the old PIN.
  EXPECT_FALSE(decoy_check_pin(fx.db(), "8765"));
}

// Both settings rows of the decoy change together or not at all.
TEST(DecoyPin, AFailingSecondStatementLeavesBothRowsAsBefore) {
  PrivacyDb fx;
  decoy_set_pin(fx.db(), "1111");
  const auto old_hash = fx.setting(kDecoyPinKey);

  // The switch is lowered by hand while the hash stays. A successful set would raise it to "1"
  // again, so a half-finished change would show in either row.
  fx.run("UPDATE settings SET value = '0' WHERE key = ?1", kDecoyEnabledKey);
  // Both triggers are needed because the switch may be written by an insert or by an update. ABORT
  // undoes just the failing statement and leaves an open transaction open, so the hash written
  // before it goes back only if the code rolls back.
  for (const char* when : {"INSERT", "UPDATE"})
    fx.run(fmt::format("CREATE TEMP TRIGGER no_switch_{0} BEFORE {0} ON main.settings "
                       "WHEN NEW.key = 'privacy.decoy_enabled' BEGIN SELECT RAISE(ABORT, 'switch blocked'); END",
                       when));
  EXPECT_EQ(error_of([&] { decoy_set_pin(fx.db(), "2222"); }), "Database error: switch blocked");
  EXPECT_EQ(fx.setting(kDecoyPinKey), old_hash);
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "0");
  EXPECT_TRUE(decoy_check_pin(fx.db(), "1111"));
  EXPECT_FALSE(decoy_check_pin(fx.db(), "2222"));
  // A transaction left open here would also swallow the statements that follow.
  EXPECT_FALSE(fx.db().lock()->in_transaction());

  // The triggers have to go before the next line that writes the switch, or that update would be
  // blocked too.
  fx.run("DROP TRIGGER no_switch_INSERT");
  fx.run("DROP TRIGGER no_switch_UPDATE");
  fx.run("UPDATE settings SET value = '1' WHERE key = ?1", kDecoyEnabledKey);
  fx.run("CREATE TEMP TRIGGER no_clear BEFORE UPDATE ON main.settings "
         "WHEN NEW.key = 'privacy.decoy_pin_hash' BEGIN SELECT RAISE(ABORT, 'hash blocked'); END");
  EXPECT_EQ(error_of([&] { decoy_disable(fx.db()); }), "Database error: hash blocked");
  // This time the hash write is the one that fails, and the switch must not stay lowered on its
  // own.
  EXPECT_EQ(fx.setting(kDecoyEnabledKey), "1");
  EXPECT_EQ(fx.setting(kDecoyPinKey), old_hash);
  EXPECT_FALSE(fx.db().lock()->in_transaction());
}

TEST(Marks, LockedAndDecoyAreIndependentOfEachOtherAndOfHidden) {
  PrivacyDb fx;
  // Only a starts out hidden, so a change to that mark would be seen whichever way it went.
  const std::int64_t a = fx.add_photo(true), b = fx.add_photo(), c = fx.add_photo();
  auto marks = [&](std::int64_t id) {
    return std::vector<std::int64_t>{fx.photo_i64(id, "locked"), fx.photo_i64(id, "decoy_visible"),
                                     fx.photo_i64(id, "hidden")};
  };
  using V = std::vector<std::int64_t>;

  // Ids without a photo, even a negative one, are skipped and do not stop the others from being
  // marked.
  set_locked(fx.db(), {a, b, 987654, -1}, true);
  EXPECT_EQ(marks(a), (V{1, 0, 1}));
  EXPECT_EQ(marks(b), (V{1, 0, 0}));
  EXPECT_EQ(marks(c), (V{0, 0, 0}));

  decoy_mark(fx.db(), {b, c}, true);
  EXPECT_EQ(marks(b), (V{1, 1, 0}));
  EXPECT_EQ(marks(c), (V{0, 1, 0}));

  // A repeated id has the same effect as a single one, and b keeps its decoy mark.
  set_locked(fx.db(), {b, b}, false);
  EXPECT_EQ(marks(b), (V{0, 1, 0}));
  // An empty list means no photos, not all of them: the marks of a and c survive both calls.
  set_locked(fx.db(), {}, false);
  decoy_mark(fx.db(), {}, false);
  EXPECT_EQ(marks(a), (V{1, 0, 1}));
  EXPECT_EQ(marks(c), (V{0, 1, 0}));
  decoy_mark(fx.db(), {c, 424242}, false);
  EXPECT_EQ(marks(c), (V{0, 0, 0}));
}

}  // namespace
}  // namespace glimmerdeck::privacy
