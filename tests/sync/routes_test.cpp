#include "sync/routes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "file_safety/input_file.h"
#include "core/paths.h"
#include "imaging/encode.h"
#include "support/temp_home.h"
#include "sync_fixture.h"
#include "sync/album_document.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/proof.h"
#include "sync/route_helpers.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::sync {
namespace {

namespace fs = std::filesystem;
using lan::LanReply;
using lan::LanRequest;

// A migrated library in a temporary home with this device's identity and
// one trusted peer whose keys the test holds.
struct Desk {
  testkit::TempHome home;
  db::DbHandle db = open_db(home);
  DeviceIdentity me;
  std::string peer_id = "feedfacefeedfacefeedfacefeedface";
  std::string peer_priv, peer_pub, key;
  Desk() {
    ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
    auto conn = db->lock();
    me = load_or_create_identity(*conn);
    Key32 p{};
    util::random_bytes(p.data(), p.size());
    peer_priv = key_text(p);
    peer_pub = key_text(x25519_public(p));
    upsert_paired_device(*conn, {peer_id, "Peer", peer_pub, "10.1.1.1"});
    key = derive_shared_key(peer_priv, me.public_key);
  }
  std::int64_t add_photo(const std::string& name, const std::string& bytes, bool locked = false,
                         bool deleted = false, bool virt = false) {
    fs::path p = home.root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    auto conn = db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, extension, size_bytes, sha256, locked, deleted_at, "
        "is_virtual) VALUES (?1, 1, ?2, ?3, 'jpg', ?4, ?5, ?6, ?7, ?8)",
        util::uuid_v4(), p.string(), name, static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes), locked ? 1 : 0,
        deleted ? std::optional<std::string>("2020-01-01") : std::nullopt, virt ? 1 : 0);
    return conn->last_insert_rowid();
  }
};

LanRequest request(std::string method, std::string target, std::vector<lan::LanHeader> headers = {},
                   lan::RequestBody* body = nullptr) {
  LanRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remote = lan::RemoteAddress{"10.9.9.9", 5000};
  r.body = body;
  return r;
}

std::vector<lan::LanHeader> proved(const Desk& d, const std::string& method, const std::string& target,
                                     const std::string& body_sha = "", std::int64_t skew = 0) {
  return {{"Authorization", "Bearer " + d.peer_id},
          {"X-Sync-Proof", make_proof(d.key, method, target, body_sha, util::unix_now() + skew)}};
}

TEST(SyncRoutes, QueryParam) {
  EXPECT_EQ(query_param("/x?device=a&device=b", "device"), "a");
  EXPECT_EQ(query_param("/x?device&x=1", "device"), "");
  EXPECT_EQ(query_param("/x?device=%FF&device=b", "device"), std::nullopt);
  EXPECT_EQ(query_param("/x?Device=a", "device"), std::nullopt);
  EXPECT_EQ(query_param("/x", "device"), std::nullopt);
  EXPECT_EQ(query_param("/x?d=%41%4+b", "d"), "A%4+b");
}

// Large writes go through a pipe; a file that takes no splice (opened for
// appending) gets the same bytes by plain writes.
TEST(SyncRoutes, WholeWritesWithAndWithoutSplicing) {
  testkit::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 29 + 1);
  for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
    const fs::path path = dir.path() / ("f" + std::to_string(flags));
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    file_safety::write_all_bytes(fd, "head:", "f");
    file_safety::write_all_bytes(fd, bytes, "f");
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == "head:" + bytes) << flags;
  }
  int closed = ::open((dir.path() / "x").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_THROW(file_safety::write_all_bytes(closed, bytes, "x"), AppError);
  ::close(closed);
}

TEST(SyncRoutes, InboxFilesAreNamedOnlyByWellFormedHashes) {
  testkit::TempHome home;
  const std::string good(64, 'a');
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                "../" + std::string(61, 'a'), std::string(63, 'a') + '/',
                                std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a')}) {
    EXPECT_THROW(InboxFile(bad, "x.jpg"), AppError) << bad;
    EXPECT_FALSE(is_sha256_hex(bad));
  }
  EXPECT_TRUE(is_sha256_hex(good));
  InboxFile file(good, "x.jpg");
  file.write("abc", 3);
  EXPECT_EQ(file.commit(), (core::resolve_sync_inbox_dir() / (good + ".jpg")).string());
}

// Until commit() the inbox holds no file of the photo under either name: a
// dropped transfer leaves nothing, a committed one only its final name.
TEST(SyncRoutes, InboxFileIsWholeOrAbsent) {
  testkit::TempHome home;
  const fs::path inbox = core::resolve_sync_inbox_dir();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(inbox)) out.push_back(e.path().filename().string());
    return out;
  };
  const std::string sha(64, 'b');
  {
    InboxFile file(sha, "x.png");
    file.write("partial", 7);
    EXPECT_EQ(names().size(), 1u);
    EXPECT_FALSE(fs::exists(inbox / (sha + ".png")));
  }
  EXPECT_TRUE(names().empty());
  {
    InboxFile file(sha, "x.png");
    file.write("whole", 5);
    file.commit();
  }
  EXPECT_EQ(names(), std::vector<std::string>{sha + ".png"});
  std::ifstream in(inbox / (sha + ".png"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "whole");
}

TEST(SyncRoutes, StoredExtension) {
  EXPECT_EQ(stored_extension("IMG.HEIC"), "HEIC");
  EXPECT_EQ(stored_extension("noext"), "jpg");
  EXPECT_EQ(stored_extension(".hidden"), "jpg");
  EXPECT_EQ(stored_extension("ends."), "");
  EXPECT_EQ(stored_extension("a.b/c"), "jpg");
  EXPECT_EQ(stored_extension("dir\\x.png"), "png");
  EXPECT_EQ(stored_extension("x.a:b"), "jpg");
  EXPECT_EQ(stored_extension("x.abcdefghijklmnopq"), "jpg");
}

TEST(SyncRoutes, EveryNamedDeviceRouteNeedsTheProof) {
  Desk d;
  std::string bytes = "jpeg bytes";
  d.add_photo("a.jpg", bytes);
  std::string sha = sha256_hex(bytes);
  struct Case {
    std::string method, target;
    std::function<LanReply(LanRequest&)> call;
  };
  std::vector<Case> cases = {
      {"GET", "/sync/manifest", [&](LanRequest& r) { return route_manifest(r, d.db); }},
      {"GET", "/sync/photo/" + sha, [&](LanRequest& r) { return route_photo_get(r, d.db, sha); }},
      {"GET", "/sync/album/u1", [&](LanRequest& r) { return route_album_get(r, d.db, "u1"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A device id alone opens nothing.
    auto bare = request(c.method, c.target, {{"Authorization", "Bearer " + d.peer_id}});
    EXPECT_EQ(c.call(bare).status(), 401);
    // Stale, wrong path, wrong method, wrong body hash, another key.
    for (auto headers : {proved(d, c.method, c.target, "", -301), proved(d, c.method, "/sync/other", ""),
                         proved(d, "POST", c.target, ""), proved(d, c.method, c.target, sha)}) {
      auto r = request(c.method, c.target, headers);
      EXPECT_EQ(c.call(r).status(), 401);
    }
    Key32 other{};
    other[0] = 5;
    auto foreign = request(c.method, c.target,
                           {{"Authorization", "Bearer " + d.peer_id},
                            {"X-Sync-Proof", make_proof(derive_shared_key(key_text(other), d.me.public_key), c.method,
                                                        c.target, "", util::unix_now())}});
    EXPECT_EQ(c.call(foreign).status(), 401);
    // A valid proof passes once; its replay does not.
    auto headers = proved(d, c.method, c.target);
    auto ok = request(c.method, c.target, headers);
    EXPECT_NE(c.call(ok).status(), 401);
    auto replay = request(c.method, c.target, headers);
    EXPECT_EQ(c.call(replay).status(), 401);
  }
  // The album merge needs the proof over its body.
  std::string doc = save_album_document(AlbumDocument{{{"dev", 1, "x"}}});
  StringBody b1(doc);
  auto r1 = request("POST", "/sync/album/u1/merge", {{"Authorization", "Bearer " + d.peer_id}}, &b1);
  EXPECT_EQ(route_album_merge(r1, d.db, "u1").status(), 401);
  StringBody b2(doc);
  auto r2 = request("POST", "/sync/album/u1/merge", proved(d, "POST", "/sync/album/u1/merge", ""), &b2);
  EXPECT_EQ(route_album_merge(r2, d.db, "u1").status(), 401);
}

TEST(SyncRoutes, ManifestAndPhotoFetch) {
  Desk d;
  d.add_photo("a.jpg", "visible");
  d.add_photo("b.jpg", "locked", true);
  d.add_photo("c.jpg", "trashed", false, true);
  d.add_photo("d.jpg", "virtual", false, false, true);
  {
    auto conn = d.db->lock();
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('nosha', 1, '/x', 'x.jpg', 1)");
  }
  auto r = request("GET", "/sync/manifest", proved(d, "GET", "/sync/manifest"));
  LanReply rep = route_manifest(r, d.db);
  ASSERT_EQ(rep.status(), 200);
  auto list = nlohmann::ordered_json::parse(rep.body());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["filename"], "a.jpg");
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "sha256", "captured_at", "size_bytes", "filename"}));
  EXPECT_TRUE(list[1]["sha256"].is_null());

  auto fetch = [&](const std::string& sha) {
    std::string t = "/sync/photo/" + sha;
    auto q = request("GET", t, proved(d, "GET", t));
    return route_photo_get(q, d.db, sha);
  };
  LanReply ok = fetch(sha256_hex("visible"));
  ASSERT_EQ(ok.status(), 200);
  std::string nonce;
  for (auto& h : ok.headers())
    if (h.name == "X-Nonce") nonce = h.value;
  // The photo is sealed while it is sent: the whole stream is the sealed body.
  ASSERT_NE(ok.stream_body(), nullptr);
  std::string sealed(ok.stream_body()->size(), '\0');
  std::size_t at = 0;
  while (std::size_t n = ok.stream_body()->read(sealed.data() + at, std::min<std::size_t>(5, sealed.size() - at)))
    at += n;
  EXPECT_EQ(at, sealed.size());
  EXPECT_EQ(decrypt_blob(d.key, sealed, *parse_nonce_hex(nonce)), "visible");
  EXPECT_EQ(fetch(sha256_hex("locked")).body(), "not found");
  EXPECT_EQ(fetch(sha256_hex("trashed")).body(), "not found");
  fs::remove(d.home.root() / "a.jpg");
  EXPECT_EQ(fetch(sha256_hex("visible")).body(), "file gone");
}

// Replaces `file`, once it has been opened and checked, by a link to
// `target`: what a swap between the check and the read would leave.
struct SwapAfterOpen {
  SwapAfterOpen(const fs::path& file, const fs::path& target) {
    file_safety::set_input_opened_hook([file, target](const fs::path& opened) {
      if (opened != file) return;
      fs::remove(file);
      fs::create_symlink(target, file);
    });
  }
  ~SwapAfterOpen() { file_safety::set_input_opened_hook({}); }
};

TEST(SyncRoutes, APhotoIsSentFromTheFileThatWasCheckedNeverTheDatabase) {
  Desk d;
  const fs::path database = d.home.data_dir() / "glimmerdeck.db";
  auto fetch = [&](const std::string& sha) {
    std::string t = "/sync/photo/" + sha;
    auto q = request("GET", t, proved(d, "GET", t));
    return route_photo_get(q, d.db, sha);
  };
  auto opened = [&](LanReply r) {
    if (r.status() != 200 || !r.stream_body()) return r.body();
    std::string nonce;
    for (auto& h : r.headers())
      if (h.name == "X-Nonce") nonce = h.value;
    std::string sealed(r.stream_body()->size(), '\0');
    std::size_t at = 0;
    while (std::size_t n = r.stream_body()->read(sealed.data() + at, sealed.size() - at)) at += n;
    return decrypt_blob(d.key, sealed, *parse_nonce_hex(nonce));
  };
  auto read_bytes = [&](const std::string&, const fs::path& file) {
    std::string error;
    auto bytes = read_file_bytes(file.string(), error);
    return bytes ? *bytes : error;
  };
  struct Sender {
    std::string name;
    std::string file;
    std::function<std::string(const std::string& sha, const fs::path& file)> send;
    std::string refusal;  // what a second send says once the name leads to the database
  };
  const std::vector<Sender> senders = {
      {"peer photo route", "a.jpg", [&](const std::string& sha, const fs::path&) { return opened(fetch(sha)); }, "file gone"},
      {"push worker", "b.jpg", read_bytes, "Invalid input: the photo names the library database"},
  };
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    const std::string bytes = "photo bytes of " + s.file;
    d.add_photo(s.file, bytes);
    const fs::path file = d.home.root() / s.file;
    SwapAfterOpen swap(file, database);
    const std::string first = s.send(sha256_hex(bytes), file);
    EXPECT_TRUE(first == bytes) << first.substr(0, 16);
    EXPECT_TRUE(fs::is_symlink(file));
    const std::string second = s.send(sha256_hex(bytes), file);
    EXPECT_TRUE(second == s.refusal) << second.substr(0, 16);
  }
}

TEST(SyncRoutes, Push) {
  Desk d;
  auto push = [&](const std::string& plain, std::vector<lan::LanHeader> extra, const std::string* body_override = nullptr) {
    auto sealed = encrypt_blob(d.key, plain);
    std::vector<lan::LanHeader> h = {{"Authorization", "Bearer " + d.peer_id},
                                       {"X-Nonce", util::ascii_lower(nonce_hex(sealed.nonce))}};
    for (auto& e : extra) h.push_back(e);
    StringBody body(body_override ? *body_override : sealed.body);
    auto r = request("POST", "/sync/photo", h, &body);
    auto rep = route_photo_post(r, d.db);
    return std::make_pair(rep, body.reads_);
  };
  // A bad nonce is refused before the body is read.
  {
    StringBody body("xxxxxxxxxxxxxxxxxxxx");
    auto r = request("POST", "/sync/photo",
                     {{"Authorization", "Bearer " + d.peer_id}, {"X-Nonce", "0011223344556677889900"}}, &body);
    EXPECT_EQ(route_photo_post(r, d.db).body(), "bad nonce");
    EXPECT_EQ(body.reads_, 0);
  }
  auto [rep, reads] = push("pixels", {{"X-Photo-Uuid", "u-1"}, {"X-Filename", "IMG.HEIC"}});
  ASSERT_EQ(rep.status(), 200) << rep.body();
  EXPECT_EQ(rep.body(), "{\"received\":6,\"sha\":\"" + sha256_hex("pixels") + "\"}");
  fs::path stored = core::resolve_sync_inbox_dir() / (sha256_hex("pixels") + ".HEIC");
  EXPECT_TRUE(fs::exists(stored));
  // Twice: one row, two activity entries.
  push("pixels", {{"X-Photo-Uuid", "u-1"}, {"X-Filename", "IMG.HEIC"}});
  {
    auto conn = d.db->lock();
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE uuid = 'u-1'"), 1);
    EXPECT_EQ(conn->query_i64("SELECT orientation FROM photos WHERE uuid = 'u-1'"), 0);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE photo_uuid = 'u-1'"), 1);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM recent_activity WHERE kind = 'sync'"), 2);
  }
  // No headers: ".jpg", a new uuid.
  auto [r2, _] = push("other", {});
  ASSERT_EQ(r2.status(), 200);
  {
    auto conn = d.db->lock();
    EXPECT_EQ(conn->query_opt_text("SELECT filename FROM photos WHERE sha256 = ?1", sha256_hex("other")), ".jpg");
    EXPECT_EQ(conn->query_opt_text("SELECT extension FROM photos WHERE sha256 = ?1", sha256_hex("other")), "jpg");
  }
  // A body sealed with another key does not open.
  std::string wrong = encrypt_blob(derive_shared_key(d.peer_priv, d.peer_pub), "x").body;
  EXPECT_EQ(push("x", {}, &wrong).first.body(), "decrypt");
  // A real insert error fails the receive.
  {
    auto conn = d.db->lock();
    conn->execute("CREATE TRIGGER no_photos BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto [r3, __] = push("refused", {});
  EXPECT_EQ(r3.status(), 500);
  EXPECT_EQ(r3.body(), "write");
}

TEST(SyncRoutes, PairAndDeviceInfo) {
  Desk d;
  std::string code;
  {
    auto conn = d.db->lock();
    code = create_pairing(*conn, d.me.device_id, d.me.public_key).code;
  }
  auto pair = [&](const std::string& body) {
    StringBody b(body);
    auto r = request("POST", "/sync/pair", {}, &b);
    return route_pair(r, d.db);
  };
  EXPECT_EQ(pair("{\"code\":\"1\",\"peer_device_id\":\"x\",\"peer_public_key\":\"k\"}").body(), "bad body");
  EXPECT_EQ(pair("{\"code\":\"1\"} x").body(), "bad body");
  LanReply ok = pair("{\"code\":\"" + code +
                     "\",\"peer_device_id\":\"p2\",\"peer_name\":\"N\",\"peer_public_key\":\"K\",\"extra\":1}");
  ASSERT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"device_id\":\"" + d.me.device_id + "\",\"device_name\":\"" + d.me.device_name +
                           "\",\"public_key\":\"" + d.me.public_key + "\"}");
  LanReply used = pair("{\"code\":\"" + code +
                       "\",\"peer_device_id\":\"p3\",\"peer_name\":\"N\",\"peer_public_key\":\"K\"}");
  EXPECT_EQ(used.status(), 400);
  EXPECT_EQ(used.body(), "{\"error\":\"Invalid input: Code already used\"}");
  auto info = request("PUT", "/sync/device-info");
  EXPECT_EQ(route_device_info(info, d.db).body(), ok.body());
}

TEST(SyncRoutes, AlbumMerge) {
  Desk d;
  auto merge = [&](const std::string& doc) {
    StringBody b(doc);
    auto r = request("POST", "/sync/album/u1/merge", proved(d, "POST", "/sync/album/u1/merge", sha256_hex(doc)), &b);
    return route_album_merge(r, d.db, "u1");
  };
  EXPECT_EQ(merge("not a document").body(), "bad document");
  {
    auto conn = d.db->lock();
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM shared_albums"), 0);
  }
  std::string a = save_album_document(AlbumDocument{{{"dev", 1, "x"}}});
  EXPECT_EQ(merge(a).body(), "ok");
  auto get = request("GET", "/sync/album/u1", proved(d, "GET", "/sync/album/u1"));
  EXPECT_EQ(route_album_get(get, d.db, "u1").body(), a);
  EXPECT_EQ(merge("garbage").body(), "bad document");
  auto get2 = request("GET", "/sync/album/u1", proved(d, "GET", "/sync/album/u1"));
  EXPECT_EQ(route_album_get(get2, d.db, "u1").body(), a);
}

}  // namespace
}  // namespace glimmerdeck::sync
