// Share bookkeeping and the router's pieces that need no socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "core/paths.h"
#include "db/connection.h"
#include "lan/local_ip.h"
#include "lan/router.h"
#include "share/shares.h"
#include "support/temp_home.h"
#include "util/mime.h"

#include "imaging/encode.h"

namespace glimmerdeck::share {
namespace {

// Share pages are served through the LAN server and its router.
using namespace glimmerdeck::lan;

// Runs the router and the share handler on requests built in memory and checks their replies
// directly. The router tests go through route, which fills in only method and target, while the
// share tests call the share handler with the path already split and set a remote address where
// the limit per address matters. Between them stand table checks for path splitting, query
// decoding, the choice of local address and mime types. Active shares are counted apart from any
// one database, so the share tests compare against a starting count or revoke what they created.
LanReply route(const std::string& method, const std::string& target, const db::DbHandle& sync_db) {
  LanRequest req;
  req.method = method;
  req.target = target;
  return route_lan_request(req, sync_db);
}

// Without a database handle even an unknown name under /sync answers 503, so the missing context
// is noticed before the route is looked up. "//sync//" shows that extra slashes do not matter.
TEST(LanRouter, SyncPathsBeforeAndAfterTheContextIsSet) {
  for (const char* target : {"/sync", "/sync/ping", "/sync/nonexistent", "//sync//"}) {
    auto r = route("POST", target, nullptr);
    EXPECT_EQ(r.status(), 503) << target;
    EXPECT_EQ(r.body(), "sync not initialized") << target;
  }
  // A handle around a null connection is enough: the handle itself being set is what turns 503
  // into 404, and no query is run.
  auto db = std::make_shared<db::SharedConnection>(nullptr);
  EXPECT_EQ(route("GET", "/sync", db).status(), 404);
  EXPECT_EQ(route("GET", "/sync", db).body(), "Not Found");
  EXPECT_EQ(route("GET", "/", nullptr).body(), "GlimmerDeck LAN");
}

TEST(LanRouter, InstalledHandlersGetTheirParameterAndTheSharedConnection) {
  auto db = std::make_shared<db::SharedConnection>(nullptr);
  std::string seen;
  // Packs the parameter, the untouched target and the identity of the handle into one string, so a
  // single comparison covers all three.
  set_sync_route(SyncRoute::PhotoGet, [&](LanRequest& req, const db::DbHandle& h, std::string_view param) {
    seen = std::string(param) + "|" + req.target + "|" + (h == db ? "db" : "other");
    return LanReply::text(200, "photo");
  });
  set_sync_route(SyncRoute::PairComplete, [](LanRequest&, const db::DbHandle&, std::string_view param) {
    return LanReply::text(200, "complete:" + std::string(param));
  });
  // HEAD reaches the handler installed for fetching a photo. The parameter loses the trailing
  // slash and the query but stays percent-encoded as "ab%20c".
  EXPECT_EQ(route("HEAD", "//sync/photo/ab%20c/?device=x", db).body(), "photo");
  EXPECT_EQ(seen, "ab%20c|//sync/photo/ab%20c/?device=x|db");
  // This path has no segment after its name, so the handler gets an empty parameter.
  EXPECT_EQ(route("POST", "/sync/pair/complete", db).body(), "complete:");
  EXPECT_EQ(route("POST", "/sync/pair/other", db).body(), "Not Found");
  // A known route without a handler gives its own text, unlike the "Not Found" of an unknown one.
  EXPECT_EQ(route("POST", "/sync/ping", db).body(), "not available yet");
}

TEST(LanRouter, PathSegments) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_segments(""), V{});
  EXPECT_EQ(path_segments("/"), V{});
  // The query is cut off before splitting, so the slash inside it yields no segments.
  EXPECT_EQ(path_segments("//?a/b"), V{});
  EXPECT_EQ(path_segments("//sync//ping/"), (V{"sync", "ping"}));
  EXPECT_EQ(path_segments("/a/b?c/d"), (V{"a", "b"}));
  EXPECT_EQ(path_segments("nohead/x"), (V{"nohead", "x"}));
}

TEST(ShareQuery, FirstParameterDecodedAsFormData) {
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  };
  // Parameters are split at & before decoding, so %26 stays part of the value. Names are decoded
  // too: p%77 is pw. Malformed escapes such as %zz are kept as typed, while the byte from %ff is
  // not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. A name without = gives an empty value,
  // which differs from a missing one.
  const std::vector<Case> cases = {
      {"/share/t", "pw", std::nullopt},
      {"/share/t?pw=a+b%26c%22d&t=x", "pw", "a b&c\"d"},
      {"/share/t?t=x&pw=one&pw=two", "pw", "one"},
      {"/share/t?pw", "pw", ""},
      {"/share/t?pw=", "pw", ""},
      {"/share/t?p%77=enc", "pw", "enc"},
      {"/share/t?pw=%zz%4", "pw", "%zz%4"},
      {"/share/t?pw=%ff", "pw", "\xEF\xBF\xBD"},
      {"/share/t?a=1&&pw=x?y=z", "pw", "x?y=z"},
      {"/share/t?k=abc", "pw", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.value) << c.target;
}

TEST(LocalAddress, FirstAddressOfTheFirstInterfaceWithTheDefaultRoute) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string wlan_default = "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const std::string eth_subnet = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string eth_default = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // This order decides between several default routes: eth0 stands before wlan0 here, so it wins
  // although its route comes second in the table.
  const std::vector<std::pair<std::string, std::string>> addrs = {
      {"lo", "127.0.0.1"}, {"eth0", "192.168.1.5"}, {"wlan0", "10.0.0.7"}, {"wlan0", "10.0.0.8"}};
  // eth0 is listed first but has only a subnet route, so it is passed over; wlan0 holds the
  // default route, and the first of its two addresses is taken.
  EXPECT_EQ(pick_local_ipv4(head + eth_subnet + wlan_default, addrs), "10.0.0.7");
  // Two default routes: the interface the system lists first wins.
  EXPECT_EQ(pick_local_ipv4(head + wlan_default + eth_default, addrs), "192.168.1.5");
  // Loopback is the fallback in three cases: no default route, an empty table, and a default route
  // on an interface that has no address.
  EXPECT_EQ(pick_local_ipv4(head + eth_subnet, addrs), "127.0.0.1");
  EXPECT_EQ(pick_local_ipv4("", addrs), "127.0.0.1");
  EXPECT_EQ(pick_local_ipv4(head + wlan_default, {{"eth0", "192.168.1.5"}}), "127.0.0.1");
  // The real answer depends on the machine, so only its presence can be checked.
  EXPECT_FALSE(local_ipv4().empty());
}

TEST(MimeTable, ByExtensionIgnoringCase) {
  EXPECT_EQ(util::mime_for_path("/a/b.jpg"), "image/jpeg");
  EXPECT_EQ(util::mime_for_path("/a/b.JPEG"), "image/jpeg");
  EXPECT_EQ(util::mime_for_path("/a/b.Png"), "image/png");
  EXPECT_EQ(util::mime_for_path("/a/b.mp4"), "video/mp4");
  EXPECT_EQ(util::mime_for_path("/a/b.heic"), "image/heic");
  EXPECT_EQ(util::mime_for_path("/a/b.unknownext"), "application/octet-stream");
  EXPECT_EQ(util::mime_for_path("/a/noext"), "application/octet-stream");
  // A name that is only a dot and letters has no extension, so this is not taken for a JPEG.
  EXPECT_EQ(util::mime_for_path("/a/.jpg"), "application/octet-stream");
  // A byte outside ASCII must pass through the case folding unharmed and end at the default type.
  EXPECT_EQ(util::mime_for_path("/a/b.\xff"), "application/octet-stream");
  EXPECT_EQ(util::mime_for_path("/a/b."), "application/octet-stream");
}

TEST(Shares, AFailedRowInsertLeavesNoShareActive) {
  testkit::TempHome home;
  auto db = db::open_database(home.root() / "lib.db");
  {
    auto conn = db->lock();
    // The trigger aborts the insert, and its message comes back as the text of the AppError
    // checked below. The enclosing block gives the connection back before create_share needs it.
    conn->execute_batch(
        "CREATE TRIGGER no_shares BEFORE INSERT ON lan_shares BEGIN SELECT RAISE(ABORT, 'no shares'); END;");
  }
  // Other tests in the process may affect the count, so it is compared with this starting value
  // and not with zero.
  const std::size_t before = active_share_count();
  try {
    create_share(db, {}, std::string("pw"));
    ADD_FAILURE() << "created";
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: no shares");
  }
  // A share whose row could not be written must not stay active in memory.
  EXPECT_EQ(active_share_count(), before);
  {
    auto conn = db->lock();
    conn->execute_batch("DROP TRIGGER no_shares;");
  }
  // With the trigger gone the same call succeeds and moves the count, so the refusal above came
  // from the insert alone.
  auto info = create_share(db, {}, std::nullopt);
  EXPECT_EQ(active_share_count(), before + 1);
  auto conn = db->lock();
  revoke_share(*conn, info.token);
  EXPECT_EQ(active_share_count(), before);
}

TEST(Shares, PasswordChecksAfterOneVerifiedPassword) {
  testkit::TempHome home;
  auto db = db::open_database(home.root() / "lib.db");
  auto info = create_share(db, {}, std::string("right pw"));
  auto status = [&](const std::string& query) {
    LanRequest req;
    req.method = "GET";
    req.target = "/share/" + info.token + query;
    // The segments are views into info.token, which outlives the call.
    const std::vector<std::string_view> segs{"share", info.token};
    return handle_share_request(req, segs).status();
  };
  // Each row runs after the ones before it: a remembered password never
  // lets another text in, and the share's revocation ends it.
  const std::pair<const char*, int> steps[] = {
      {"?pw=wrong", 401}, {"?pw=right+pw", 200}, {"?pw=right+pw", 200}, {"?pw=right", 401},
      {"", 401},          {"?pw=right%20pw", 200}, {"?pw=Right+pw", 401}, {"?pw=right+pw", 200},
  };
  for (const auto& [query, expected] : steps) EXPECT_EQ(status(query), expected) << query;
  {
    auto conn = db->lock();
    revoke_share(*conn, info.token);
  }
  // The answer is 404 and not 401: after revocation the share is no longer found, whatever
  // password is offered.
  EXPECT_EQ(status("?pw=right+pw"), 404);
}

TEST(Shares, WrongPasswordsAreLimitedPerAddress) {
  testkit::TempHome home;
  auto db = db::open_database(home.root() / "lib.db");
  auto info = create_share(db, {}, std::string("right pw"));
  auto get = [&](const std::string& ip, const std::string& query) {
    LanRequest req;
    req.method = "GET";
    req.target = "/share/" + info.token + query;
    // The limit follows the address, so the port can be the same for every simulated device.
    req.remote = RemoteAddress{ip, 40000};
    const std::vector<std::string_view> segs{"share", info.token};
    return handle_share_request(req, segs);
  };
  auto says_wrong = [](const LanReply& r) { return r.body().find("<p>Wrong password</p>") != std::string::npos; };
  // The form alone is no guess, and does not say one was wrong.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(says_wrong(get("10.0.0.1", "")));
  // The eight form requests before this used up none of the five guesses, or a 429 would come
  // within this loop.
  for (int i = 0; i < 5; ++i) {
    auto r = get("10.0.0.1", "?pw=guess" + std::to_string(i));
    EXPECT_EQ(r.status(), 401);
    EXPECT_TRUE(says_wrong(r));
  }
  // Another address is let in; its verified password is remembered, yet the
  // address that guessed is refused it before anything is compared.
  EXPECT_EQ(get("10.0.0.2", "?pw=right+pw").status(), 200);
  // Even the right password gets 429 here; a 200 would tell the guessing address that it had found
  // it.
  auto refused = get("10.0.0.1", "?pw=right+pw");
  EXPECT_EQ(refused.status(), 429);
  // The refusal still shows the form, so the visitor can try again later from the same page.
  EXPECT_NE(refused.body().find("name=\"pw\""), std::string::npos);
  EXPECT_EQ(get("10.0.0.1", "?pw=guess").status(), 429);
  // Right passwords are not counted.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(get("10.0.0.3", "?pw=right+pw").status(), 200);
  auto conn = db->lock();
  revoke_share(*conn, info.token);
}

TEST(Shares, ATileIsAnImageOrAnError) {
  namespace fs = std::filesystem;
  testkit::TempHome home;
  // The library the opener protects is this process's own.
  const fs::path database = core::resolve_db_path();
  auto db = db::open_database(database);
  const fs::path dir = home.root() / "pics";
  fs::create_directories(dir);
  // A 4 × 3 image with three channels takes 36 bytes, all set to 80.
  const std::vector<std::uint8_t> png =
      imaging::encode_for_extension(imaging::Image{4, 3, 3, std::vector<std::uint8_t>(4 * 3 * 3, 80)}, "png");
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the handler opens it.
  std::ofstream(dir / "ok.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                         static_cast<std::streamsize>(png.size()));
  std::ofstream(dir / "empty.jpg").flush();
  std::ofstream(dir / "empty.tif").flush();
  std::ofstream(dir / "broken.tif") << "not a tiff";
  // Both links have a photo's extension but lead to the database and its write-ahead log, so a
  // check of the name alone would serve them.
  fs::create_symlink(database, dir / "db.jpg");
  fs::create_symlink(database.string() + "-wal", dir / "wal.jpg");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  struct Case {
    std::string file;
    int status;
    std::string body;  // empty: the file's own bytes
  };
  // A regular file that opens but cannot be turned into an image gives 500; a path that is absent
  // or must not be served gives 404 with the same text for each. missing.jpg gets a row below but
  // no file.
  const std::vector<Case> cases = {
      {"ok.png", 200, ""},
      {"empty.jpg", 500, "render failed"},
      {"empty.tif", 500, "render failed"},
      {"broken.tif", 500, "render failed"},
      {"db.jpg", 404, "file gone"},
      {"wal.jpg", 404, "file gone"},
      {"pipe.jpg", 404, "file gone"},
      {"missing.jpg", 404, "file gone"},
  };
  std::vector<std::int64_t> ids;
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('l', 'L', ?1, 1)", dir.string());
    const std::int64_t lib = conn->last_insert_rowid();
    for (const Case& c : cases) {
      // The size is stored as 0 even for ok.png, so the size checked below must come from the
      // opened file and not from the row. ?1 fills both the uuid and the filename.
      conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?1, 0)",
                    c.file, lib, (dir / c.file).string());
      // Kept in step with cases, because the loop below uses one index for both.
      ids.push_back(conn->last_insert_rowid());
    }
  }
  auto info = create_share(db, ids, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    // Named so that it outlives the view of it in segs.
    const std::string id = std::to_string(ids[i]);
    LanRequest req;
    req.method = "GET";
    req.target = "/share/" + info.token + "/p/" + id;
    const std::vector<std::string_view> segs{"share", info.token, "p", id};
    const LanReply r = handle_share_request(req, segs);
    EXPECT_EQ(r.status(), cases[i].status);
    if (cases[i].body.empty()) {
      // ASSERT leaves the test on null, before the pointer is used below.
      ASSERT_NE(r.file_body(), nullptr);
      EXPECT_EQ(r.file_body()->size(), png.size());
      std::string sent(png.size(), '\0');
      EXPECT_EQ(r.file_body()->read_at(sent.data(), sent.size(), 0), png.size());
      // char may be signed, so a PNG's first byte, 0x89, would compare as a negative number
      // against the unsigned one; the cast makes them equal.
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), png.begin(), png.end(),
                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    } else {
      // An error is answered as text, with no file attached.
      EXPECT_EQ(r.file_body(), nullptr);
      EXPECT_EQ(r.body(), cases[i].body);
    }
  }
  auto conn = db->lock();
  revoke_share(*conn, info.token);
}

}  // namespace
}  // namespace glimmerdeck::share
