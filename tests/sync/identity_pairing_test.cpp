/*
 * Checks how a device gets and keeps its identity, and how pairing codes are made, consumed and
 * limited. The identity spans two places: the private key lives in a credential store, the id and
 * public key in the settings table, and the tests change one side and load again to see which
 * survives. Pairing tests pass a clock that reads a local variable, so they cross time limits
 * without sleeping. A code goes from create_pairing to complete_pairing, which marks it consumed
 * and inserts or updates the device.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/error.h"
#include "core/logging.h"
#include "platform/credential_store.h"
#include "app_state/settings.h"
#include "support/temp_home.h"
#include "sync_fixture.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "util/base64.h"

namespace glimmerdeck::sync {
namespace {

namespace fs = std::filesystem;

// Each Fixture starts with no identity: a new library, and a file-backed store in a folder of its
// own. The folders are declared before what uses them, so they are removed last.
struct Fixture {
  testkit::TempHome home;
  testkit::TempDir store_dir;
  db::DbHandle db = open_db(home);
  std::unique_ptr<platform::CredentialStore> store = platform::make_file_credential_store(store_dir.path() / "c");
};

// Counts warning lines of the identity logger while alive.
struct WarnCounter {
  // The sink keeps a reference to this stream, so the stream must be declared first and outlive
  // it.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  std::shared_ptr<spdlog::logger> log = core::logger("glimmerdeck_lib::sync::identity");
  // Attaches to the logger that the identity code fetches by the same name. The destructor pops
  // the last sink, so counters must end in reverse order of creation and nothing else may add a
  // sink meanwhile.
  WarnCounter() { log->sinks().push_back(sink); }
  ~WarnCounter() { log->sinks().pop_back(); }
  int rotations() const {
    std::string s = out.str();
    int n = 0;
    // Counts by message text, so rewording the warning in the identity code would make this return
    // 0.
    for (std::size_t p = 0; (p = s.find("rotating legacy identity", p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

TEST(Identity, FreshThenStable) {
  Fixture f;
  WarnCounter warns;
  auto conn = f.db->lock();
  DeviceIdentity a = load_or_create_identity(*conn, *f.store);
  EXPECT_EQ(a.device_id.size(), 32u);
  EXPECT_EQ(a.device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.device_name, host_device_name());
  EXPECT_EQ(a.public_key.size(), 43u);
  EXPECT_EQ(app_state::get_setting(*conn, "sync.public_key"), a.public_key);
  auto priv = f.store->get(kKeyService, kKeyAccount);
  ASSERT_TRUE(priv);
  // The stored private key must pass the strict decoder and yield the published public key;
  // otherwise the next load would rotate it.
  EXPECT_EQ(key_text(x25519_public(*decode_key32_strict(*priv))), a.public_key);
  DeviceIdentity b = load_or_create_identity(*conn, *f.store);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.device_name, b.device_name);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(warns.rotations(), 0);
  // settings_get never shows the private key.
  EXPECT_NE(app_state::settings_get(*conn, "sync.private_key"), priv);
  // A deleted id row gives a new id.
  conn->execute("DELETE FROM settings WHERE key = 'sync.device_id'");
  // The id lives only in its settings row, so losing that row changes the id even though the store
  // still holds the key.
  EXPECT_NE(load_or_create_identity(*conn, *f.store).device_id, a.device_id);
}

TEST(Identity, SettingsKeyMovesIntoTheStore) {
  Fixture f;
  auto conn = f.db->lock();
  Key32 k{};
  k[0] = 7;
  std::string text = key_text(k);
  // The key starts in the settings table with the store empty. Loading must adopt it, copy it to
  // the store and delete the row, so that the private key does not stay in the database.
  app_state::put_setting(*conn, "sync.private_key", text);
  auto id = load_or_create_identity(*conn, *f.store);
  EXPECT_EQ(id.public_key, key_text(x25519_public(k)));
  EXPECT_EQ(f.store->get(kKeyService, kKeyAccount), text);
  EXPECT_FALSE(app_state::get_setting(*conn, "sync.private_key"));
  // The store wins over another settings text, which is deleted.
  app_state::put_setting(*conn, "sync.private_key", key_text(Key32{9}));
  // Key32{9} is a valid but different key, so an unchanged public key proves that the settings
  // text was ignored.
  EXPECT_EQ(load_or_create_identity(*conn, *f.store).public_key, id.public_key);
  EXPECT_FALSE(app_state::get_setting(*conn, "sync.private_key"));
}

TEST(Identity, StrictCheckRotatesOnceWithAWarning) {
  Key32 k{};
  k[3] = 1;
  std::string good = key_text(k);
  std::string b31 = util::base64_encode(k.data(), 31, util::kBase64Unpadded);
  std::string b33 = util::base64_encode(std::string(33, 'q').data(), 33, util::kBase64Unpadded);
  // Four texts the strict decoder refuses: 64 characters (48 bytes), a good key with padding, 31
  // bytes and 33 bytes. The padded one would pass the lenient decoder, so it shows which of the
  // two is used here.
  for (const std::string& bad : {std::string(64, 'a'), good + "=", b31, b33}) {
    Fixture f;
    WarnCounter warns;
    auto conn = f.db->lock();
    f.store->set(kKeyService, kKeyAccount, bad);
    auto id = load_or_create_identity(*conn, *f.store);
    EXPECT_EQ(warns.rotations(), 1) << bad;
    EXPECT_EQ(id.public_key.size(), 43u);
    EXPECT_NE(f.store->get(kKeyService, kKeyAccount), bad);
    // The replacement key must itself pass the check, so a second load adds no warning.
    load_or_create_identity(*conn, *f.store);
    EXPECT_EQ(warns.rotations(), 1) << bad;
  }
  // An empty stored text makes a new pair without the warning.
  Fixture f;
  WarnCounter warns;
  auto conn = f.db->lock();
  f.store->set(kKeyService, kKeyAccount, "");
  load_or_create_identity(*conn, *f.store);
  EXPECT_EQ(warns.rotations(), 0);
}

TEST(Identity, ReadErrorNeverMintsANewId) {
  Fixture f;
  auto conn = f.db->lock();
  auto first = load_or_create_identity(*conn, *f.store);
  // Renaming the table turns the lookup into an SQL error instead of an empty result. Were the two
  // confused, a passing database fault would give the device a new id, and its peers know it by
  // the old one.
  conn->execute("ALTER TABLE settings RENAME TO settings_gone");
  EXPECT_THROW(load_or_create_identity(*conn, *f.store), AppError);
  conn->execute("ALTER TABLE settings_gone RENAME TO settings");
  EXPECT_EQ(load_or_create_identity(*conn, *f.store).device_id, first.device_id);
}

TEST(Pairing, CodesAreUniformDigits) {
  std::array<int, 10> counts{};
  for (int i = 0; i < 2000; ++i)
    for (char c : pairing_code(6)) {
      ASSERT_TRUE(c >= '0' && c <= '9');
      ++counts[c - '0'];
    }
  // 2000 codes of 6 digits make 12000 draws with a standard deviation of about 33 per digit, so
  // 900 lies some nine deviations below the mean: a fair generator practically never fails, a
  // clearly skewed one does.
  for (int c : counts) EXPECT_GT(c, 900);  // 1200 expected per digit
}

TEST(Pairing, CodeRules) {
  Fixture f;
  auto conn = f.db->lock();
  std::int64_t now = 1'700'000'000;
  // Captures `now` by reference, so each later change to it moves the time that pairing sees.
  UnixClock clock = [&] { return now; };
  auto offer = create_pairing(*conn, "dev", "pk", clock);
  auto qr = nlohmann::json::parse(offer.qr_payload);
  EXPECT_EQ(qr.size(), 4u);
  EXPECT_EQ(qr["code"], offer.code);
  EXPECT_EQ(qr["v"], 1);
  // The JSON library treats 1 and 1.0 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(qr["v"].is_number_integer());
  EXPECT_EQ(offer.qr_payload.find(' '), std::string::npos);

  PeerDescription peer{"peer1", "Peer", "key1", "10.0.0.2"};
  // Expects completion to be refused with exactly `text`. Acceptance is recorded as a failure
  // without stopping the test.
  auto expect_err = [&](std::string_view code, const char* text) {
    try {
      complete_pairing(*conn, code, peer, clock);
      ADD_FAILURE() << "accepted " << code;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), text);
    }
  };
  // The code is compared as given: a leading space is not trimmed.
  expect_err(" " + offer.code, "Invalid input: Invalid pairing code");
  expect_err("000000x", "Invalid input: Invalid pairing code");
  now += 300;  // the expiry second itself is valid
  auto id = complete_pairing(*conn, offer.code, peer, clock);
  EXPECT_GT(id, 0);
  expect_err(offer.code, "Invalid input: Code already used");

  auto late = create_pairing(*conn, "dev", "pk", clock);
  // One second beyond the 300 that were still accepted above.
  now += 301;
  expect_err(late.code, "Invalid input: Code expired");

  // Re-pairing keeps id and paired_at, refreshes the rest.
  conn->execute("UPDATE sync_devices SET is_trusted = 0, paired_at = '2001-01-01 00:00:00'");
  auto again = create_pairing(*conn, "dev", "pk", clock);
  PeerDescription renamed{"peer1", "Renamed", "key2", "10.0.0.3"};
  // The device is matched by its id "peer1", so a new name, key and address update the same row
  // and return the same row id.
  EXPECT_EQ(complete_pairing(*conn, again.code, renamed, clock), id);
  auto devices = list_devices(*conn);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Renamed");
  EXPECT_EQ(devices[0].public_key, "key2");
  EXPECT_EQ(devices[0].last_seen_ip, "10.0.0.3");
  EXPECT_EQ(devices[0].paired_at, "2001-01-01 00:00:00");
  EXPECT_TRUE(devices[0].is_trusted);
  EXPECT_EQ(sync_device_json(devices[0]).begin().key(), "id");

  // Newest row with a code wins.
  conn->execute("INSERT INTO sync_pairings (code, expires_at, consumed) VALUES ('123456', '9999-01-01T00:00:00', 0)");
  // The older row with this code is still open, so "already used" can only come from the newer,
  // consumed one.
  conn->execute("INSERT INTO sync_pairings (code, expires_at, consumed) VALUES ('123456', '9999-01-01T00:00:00', 1)");
  expect_err("123456", "Invalid input: Code already used");

  unpair(*conn, "peer1");
  // Unpairing an unknown device is not an error.
  unpair(*conn, "nobody");
  EXPECT_TRUE(list_devices(*conn).empty());
}

TEST(Pairing, ConsumeAndUpsertAreOneTransaction) {
  Fixture f;
  auto conn = f.db->lock();
  auto offer = create_pairing(*conn, "dev", "pk");
  // A device upsert that fails leaves the code unconsumed.
  conn->execute("CREATE TRIGGER no_devices BEFORE INSERT ON sync_devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the device insert after the code has been found valid. If marking the code
  // consumed were committed on its own, the user would lose a good code to a failed pairing; the
  // same code must work once the trigger is gone.
  EXPECT_THROW(complete_pairing(*conn, offer.code, {"p", "n", "k", "a"}), AppError);
  EXPECT_EQ(conn->query_i64("SELECT consumed FROM sync_pairings WHERE code = ?1", offer.code), 0);
  conn->execute("DROP TRIGGER no_devices");
  EXPECT_GT(complete_pairing(*conn, offer.code, {"p", "n", "k", "a"}), 0);
}

TEST(Pairing, WrongCodesAreLimitedPerAddress) {
  Fixture f;
  auto conn = f.db->lock();
  std::int64_t now = 1'700'000'000;
  UnixClock clock = [&] { return now; };
  PairingLimiter limiter;
  auto offer = create_pairing(*conn, "dev", "pk", clock);
  // Picks a wrong code that cannot happen to equal the random one on offer.
  std::string wrong = offer.code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i)
    EXPECT_THROW(complete_pairing_limited(*conn, wrong, {"p", "n", "k", "10.0.0.9"}, limiter, clock), AppError);
  try {
    // Five wrong codes use up the allowance, so even the right code is now refused. It must stay
    // unconsumed, since the limiter answers before the code is looked at.
    complete_pairing_limited(*conn, offer.code, {"p", "n", "k", "10.0.0.9"}, limiter, clock);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Invalid input: too many pairing attempts from this address; try again in a minute");
  }
  EXPECT_EQ(conn->query_i64("SELECT consumed FROM sync_pairings WHERE code = ?1", offer.code), 0);
  // Another address is not held back; after the minute this one may try again.
  EXPECT_THROW(complete_pairing_limited(*conn, wrong, {"p", "n", "k", "10.0.0.8"}, limiter, clock), AppError);
  // The attempts no longer count after 60 seconds, while the offer, good for 300, is still valid.
  now += 60;
  EXPECT_GT(complete_pairing_limited(*conn, offer.code, {"p", "n", "k", "10.0.0.9"}, limiter, clock), 0);
}

}  // namespace
}  // namespace glimmerdeck::sync
