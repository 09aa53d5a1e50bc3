/*
 * Tests the routes a paired phone talks to, by calling the handlers directly with hand-built
 * requests, so no socket or router is involved. The multipart parser and the time format are
 * checked on fixed input first. The other tests each build a Phone, which sets up a fresh
 * database, a desktop identity and a paired device that shares a key with it. Requests then go out
 * sealed with that key, as plain JSON while pairing, or with a proof header for uploads and
 * downloads. Database locks are held in short blocks and released before the next route, which
 * gets the same handle.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.h"
#include "support/temp_home.h"
#include "sync_fixture.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/multipart.h"
#include "sync/pairing.h"
#include "sync/proof.h"
#include "sync/routes_mobile.h"
#include "util/text.h"

namespace glimmerdeck::sync {
namespace {

namespace fs = std::filesystem;
using lan::LanReply;
using lan::LanRequest;

// Table of bodies and the parts they must give, compared as whole lists, so a missing, extra or
// reordered part fails.
TEST(Multipart, Parsing) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // name, data
  };
  // The parser takes the delimiter with its two leading dashes, while multipart_boundary returns
  // the bare boundary. A caller has to add the dashes.
  const std::string d = "--XyZ";
  // Text before the first delimiter and after the closing one is dropped. Only the last CR LF
  // before a delimiter belongs to it: in the binary case the five bytes CR LF NUL CR LF give the
  // three bytes CR LF NUL. Header names match in either case, but the name parameter does not,
  // which leaves the part with an empty name.
  std::vector<Case> cases = {
      {"two parts and a closing delimiter",
       "pre\r\n--XyZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\r\n\r\nBYTES\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=sha256\r\n\r\nabc\r\n--XyZ--\r\nignored",
       {{"photo", "BYTES"}, {"sha256", "abc"}}},
      {"last part without a closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv1\r\n",
       {{"a", "v1"}}},
      {"LF-only parts are not found", "--XyZ\nContent-Disposition: form-data; name=\"photo\"\n\nBYTES\n--XyZ--", {}},
      {"part without disposition keeps an empty name", "--XyZ\r\nX-Other: 1\r\n\r\nv\r\n--XyZ--", {{"", "v"}}},
      {"binary content with CR LF inside", "--XyZ\r\nContent-Disposition: x; name=b\r\n\r\n" + std::string("\r\n\0\r\n", 5) + "--XyZ--",
       {{"b", std::string("\r\n\0", 3)}}},
      {"Name= is case-sensitive", "--XyZ\r\nContent-Disposition: form-data; Name=\"photo\"\r\n\r\nv\r\n--XyZ--", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    auto parts = parse_multipart(c.body, d);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& p : parts) got.emplace_back(p.name, std::string(p.data));
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The table doesn't compare filenames, so this does. The body also stops right after the data,
  // without a line end or closing delimiter, and still gives a part.
  EXPECT_EQ(parse_multipart("--XyZ\r\nContent-Disposition: a; name=\"photo\"; filename=\"x.jpg\"\r\n\r\nv", d)[0].filename,
            "x.jpg");
}

// Quotes around the value are removed. The parameter name must be in lower case, so "Boundary="
// counts as no boundary at all.
TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"abc\""), "abc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; Boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary(""), std::nullopt);
}

// The input is in nanoseconds since 1970. The fraction is left out when it is zero, otherwise it
// takes the shortest of three, six or nine digits that loses nothing: 120,000 ns is written
// .000120. UTC is spelled "+00:00", not "Z".
TEST(MobileRoutes, ServerTimeForm) {
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'120'000'000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'120'000), "2023-11-14T22:13:20.000120+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'000'001), "2023-11-14T22:13:20.000000001+00:00");
}

// A paired phone and its desktop in a temporary home. The home is declared before the database
// because it is needed to open it, and members are destroyed in reverse, so the database goes
// first.
struct Phone {
  testkit::TempHome home;
  db::DbHandle db = open_db(home);
  DeviceIdentity desk;
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string key;
  Phone() {
    ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
    auto conn = db->lock();
    // The desktop identity must exist before the key is derived, since that needs its public key.
    desk = load_or_create_identity(*conn);
    Key32 p{};
    util::random_bytes(p.data(), p.size());
    // The desktop stores only the phone's public key. It reaches the same shared key from that and
    // its own private key, as the phone side does below with the two roles swapped.
    upsert_paired_device(*conn, {id, "Phone", key_text(x25519_public(p)), "10.0.0.5"});
    key = derive_shared_key(key_text(p), desk.public_key);
  }
  // Runs one route on a raw body. The target is a placeholder, because the handler is chosen by
  // the function pointer and not by the path. The body is passed by address, so it has to outlive
  // the call.
  LanReply call(LanReply (*route)(LanRequest&, const db::DbHandle&), const std::string& body,
                bool with_header = true) {
    StringBody b(body);
    LanRequest r;
    r.method = "POST";
    r.target = "/sync/x";
    if (with_header) r.headers.push_back({"X-Glimmerdeck-Device", id});
    r.body = &b;
    return route(r, db);
  }
  // Seals the request, and opens and parses the reply. It is for requests that should succeed: the
  // envelope errors tested below come back as plain text, so use call for those.
  nlohmann::json sealed(LanReply (*route)(LanRequest&, const db::DbHandle&), const std::string& request) {
    LanReply rep = call(route, seal_envelope_text(key, request));
    EXPECT_EQ(rep.status(), 200) << rep.body();
    return nlohmann::json::parse(open_envelope_text(key, rep.body()));
  }
};

TEST(MobileRoutes, EnvelopeStepsAndReplies) {
  Phone ph;
  // The body is no envelope either, so this reply shows that the header is checked first.
  EXPECT_EQ(ph.call(route_ping, "x", false).body(), "Invalid input: missing X-Glimmerdeck-Device");
  EXPECT_EQ(ph.call(route_ping, "not an envelope").body().rfind("envelope: ", 0), 0u);
  EXPECT_EQ(ph.call(route_ping, "\xff\xfe").body().rfind("envelope: ", 0), 0u);
  // The phone's shared key is used here as if it were a private key, which gives a well-formed
  // envelope under a wrong key. It passes parsing and fails only at decryption.
  EXPECT_EQ(ph.call(route_ping, seal_envelope_text(derive_shared_key(ph.key, ph.desk.public_key), "{}")).body(),
            "envelope: Other: decrypt failed");
  auto p1 = ph.sealed(route_ping, "{}");
  EXPECT_EQ(p1["ok"], true);
  std::string t1 = p1["serverTime"];
  EXPECT_TRUE(t1.ends_with("+00:00"));

  {
    auto conn = ph.db->lock();
    // The paths don't exist on disk: the exists, search and manifest answers below come from the
    // rows alone.
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, locked) "
                  "VALUES ('u1', 1, '/nowhere/a.jpg', 'beach.jpg', 1, ?1, 1)",
                  std::string(64, 'a'));
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) "
                  "VALUES ('u2', 1, '/nowhere/b.jpg', 'beach2.jpg', 1, ?1)",
                  std::string(64, 'b'));
  }
  // A locked photo is not revealed, even when another live row holds the
  // same bytes; the hash is compared exactly as sent.
  auto exists = [&](const std::string& sha) {
    return ph.sealed(route_exists, "{\"sha256\":\"" + sha + "\"}")["exists"];
  };
  EXPECT_EQ(exists(std::string(64, 'b')), true);
  EXPECT_EQ(exists(std::string(64, 'a')), false);
  // The stored hash is in lower case, and the upper-case form doesn't match it.
  EXPECT_EQ(exists(std::string(64, 'B')), false);
  {
    auto conn = ph.db->lock();
    // An unlocked row with the hash of the locked one. The locked row has to win, or the phone
    // would learn that the bytes are there.
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) "
                  "VALUES ('u3', 1, '/nowhere/c.jpg', 'copy.jpg', 1, ?1)",
                  std::string(64, 'a'));
  }
  EXPECT_EQ(exists(std::string(64, 'a')), false);
  ph.db->lock()->execute("DELETE FROM photos WHERE uuid = 'u3'");
  // Correctly sealed, but without the sha256 field: this is an error, not an answer of false.
  EXPECT_EQ(ph.call(route_exists, seal_envelope_text(ph.key, "{}")).status(), 400);

  // Locked photos are never listed; k is a 32-bit integer.
  auto found = ph.sealed(route_search, "{\"query\":\"beach\"}");
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["filename"], "beach2.jpg");
  // A blank query finds nothing, rather than listing every photo.
  EXPECT_EQ(ph.sealed(route_search, "{\"query\":\"  \"}")["items"].size(), 0u);
  EXPECT_EQ(ph.sealed(route_search, "{\"query\":\"beach\",\"k\":-5}")["items"].size(), 1u);
  // 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits. It must be refused
  // instead.
  EXPECT_EQ(ph.call(route_search, seal_envelope_text(ph.key, "{\"query\":\"b\",\"k\":4294967297}")).status(), 400);

  auto page = ph.sealed(route_mobile_manifest, "{}");
  // Two rows are stored, and the locked one is left out. A null cursor marks the last page.
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_TRUE(page["next_cursor"].is_null());
}

// Pairing runs before the phone has a key or a device id, so these calls send plain JSON without
// the device header.
TEST(MobileRoutes, PairComplete) {
  Phone ph;
  std::string code;
  {
    auto conn = ph.db->lock();
    code = create_pairing(*conn, ph.desk.device_id, ph.desk.public_key).code;
  }
  EXPECT_EQ(ph.call(route_pair_complete, "nope", false).body().rfind("bad body: ", 0), 0u);
  LanReply ok = ph.call(route_pair_complete, "{\"code\":\"" + code + "\",\"mobile_pub\":\"K\"}", false);
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // Compared as text, so the order of the fields is fixed too. The phone needs desktop_pub to
  // derive the shared key.
  EXPECT_EQ(ok.body(), "{\"device_id\":\"" + ph.desk.device_id + "\",\"device_name\":\"" + ph.desk.device_name +
                           "\",\"desktop_pub\":\"" + ph.desk.public_key + "\"}");
  {
    auto conn = ph.db->lock();
    // Despite its name, the variable holds the device id. The request carried none, so the 32
    // characters were made on the desktop. The fixture's own device is called "Phone" and doesn't
    // match.
    auto name = conn->query_opt_text("SELECT device_id FROM sync_devices WHERE name = 'Mobile companion'");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 32u);
  }
  // A code works once. The same request again is refused, this time with a JSON error.
  LanReply used = ph.call(route_pair_complete, "{\"code\":\"" + code + "\",\"mobile_pub\":\"K\"}", false);
  EXPECT_EQ(used.status(), 400);
  EXPECT_EQ(used.body(), "{\"error\":\"Invalid input: Code already used\"}");
}

TEST(MobileRoutes, UploadAndDownloads) {
  Phone ph;
  // The proof covers the hash of the body exactly as sent, so even a broken form carries a valid
  // proof and gets as far as the check it is meant to fail.
  auto upload = [&](const std::string& content_type, const std::string& body, bool prove = true) {
    StringBody b(body);
    LanRequest r;
    r.method = "POST";
    r.target = "/sync/upload";
    r.headers = {{"X-Glimmerdeck-Device", ph.id}, {"Content-Type", content_type}};
    if (prove)
      r.headers.push_back({"X-Sync-Proof", make_proof(ph.key, "POST", "/sync/upload", sha256_hex(body), util::unix_now())});
    r.body = &b;
    return route_upload(r, ph.db);
  };
  const std::string photo = "JPEGDATA";
  const std::string sha = sha256_hex(photo);
  // Builds the photo and sha256 parts. The optional third part must end in CR LF, because the
  // closing delimiter is appended straight after it.
  auto form = [&](const std::string& sha_field, const std::string& filename_part) {
    std::string b = "--B\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x\"\r\n\r\n" + photo + "\r\n";
    b += "--B\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + sha_field + "\r\n";
    b += filename_part;
    return b + "--B--\r\n";
  };
  const std::string ct = "multipart/form-data; boundary=B";
  EXPECT_EQ(upload("multipart/form-data", form(sha, "")).body(), "no multipart boundary");
  EXPECT_EQ(upload(ct, form(sha, ""), false).body(), "unauthorized");
  // The newline stays in the field and is not trimmed, so the value is no longer a bare hash.
  EXPECT_EQ(upload(ct, form(sha + "\n", "")).body(), "bad sha256");
  // With a lower-case sha the field becomes 64 letters F: a well-formed hash, but not that of the
  // photo. That is why the reply differs from the one above.
  EXPECT_EQ(upload(ct, form(util::ascii_lower(sha) == sha ? std::string(64, 'F') : sha, "")).body(), "sha mismatch");
  // Lines ending in LF alone give no parts, so the photo is reported missing.
  EXPECT_EQ(upload(ct, "--B\nContent-Disposition: form-data; name=\"photo\"\n\nx\n--B--").body(), "missing photo part");
  std::string heic = "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nIMG_1.HEIC\r\n";
  // The phone may send the same photo twice and gets the same reply. The counts below show one
  // photo row but two activity entries.
  for (int i = 0; i < 2; ++i) {
    LanReply ok = upload(ct, form(sha, heic));
    ASSERT_EQ(ok.status(), 200) << ok.body();
    EXPECT_EQ(ok.body(), "{\"ok\":true,\"sha\":\"" + sha + "\"}");
  }
  // The stored name is the hash plus the extension from the filename part, with its case kept.
  EXPECT_TRUE(fs::exists(core::resolve_sync_inbox_dir() / (sha + ".HEIC")));
  {
    auto conn = ph.db->lock();
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE sha256 = ?1", sha), 1);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM recent_activity WHERE kind = 'sync.mobile'"), 2);
  }

  // The proof covers the target with its query string, which also names the device. The hash is
  // passed on its own because no router takes it from the path here.
  auto get = [&](LanReply (*route)(LanRequest&, const db::DbHandle&, std::string_view), const std::string& target,
                 bool prove = true) {
    LanRequest r;
    r.method = "GET";
    r.target = target;
    if (prove) r.headers = {{"X-Sync-Proof", make_proof(ph.key, "GET", target, "", util::unix_now())}};
    return route(r, ph.db, sha);
  };
  EXPECT_EQ(get(route_file, "/sync/file/" + sha + "?device=" + ph.id, false).body(), "unauthorized");
  LanReply file = get(route_file, "/sync/file/" + sha + "?device=" + ph.id);
  EXPECT_EQ(file.status(), 200);
  EXPECT_NE(file.file_body(), nullptr);
  // Only the four size names reach the thumbnail cache.
  EXPECT_EQ(get(route_thumb, "/sync/thumb/" + sha + "?device=" + ph.id + "&size=../x").body(), "file gone");
  {
    auto conn = ph.db->lock();
    conn->execute("UPDATE photos SET locked = 1");
  }
  EXPECT_EQ(get(route_file, "/sync/file/" + sha + "?device=" + ph.id).body(), "not found");
  EXPECT_EQ(get(route_thumb, "/sync/thumb/" + sha + "?device=" + ph.id).body(), "not found");
  // /sync/exists now denies the locked photo, so the phone sends it again:
  // answered as stored, and no visible copy of it is made.
  const std::string jpg = "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nIMG_2.JPG\r\n";
  EXPECT_EQ(upload(ct, form(sha, jpg)).body(), "{\"ok\":true,\"sha\":\"" + sha + "\"}");
  EXPECT_FALSE(fs::exists(core::resolve_sync_inbox_dir() / (sha + ".JPG")));
  {
    auto conn = ph.db->lock();
    // The repeated upload added neither an unlocked row nor, as the next check shows, an activity
    // entry, although the phone was told it succeeded.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE sha256 = ?1 AND locked = 0", sha), 0);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM recent_activity WHERE kind = 'sync.mobile'"), 2);
  }
}

}  // namespace
}  // namespace glimmerdeck::sync
