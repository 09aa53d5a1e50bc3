// Locks follow the file: a photo and its virtual copies show one file, so
// locking any of them keeps that file from every share and sync route.
#include <gtest/gtest.h>

#include <fstream>

#include "lan/router.h"
#include "privacy/pins.h"
#include "share/shares.h"
#include "sync/envelope.h"
#include "sync/proof.h"
#include "sync/routes_mobile.h"
#include "sync_fixture.h"
#include "trash/trash.h"
#include "versions/virtual_copies.h"

namespace glimmerdeck::sync {
namespace {

using lan::LanReply;
using lan::LanRequest;

struct Library : PairedPhone {
  std::string sha = std::string(64, 'a');
  std::int64_t parent = 0;
  Library() {
    auto path = home.root() / "p.jpg";
    std::ofstream(path, std::ios::binary) << "PIXELS";
    auto conn = db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, extension, mime_type, size_bytes, sha256) "
        "VALUES ('u1', 1, ?1, 'p.jpg', 'jpg', 'image/jpeg', 6, ?2)",
        path.string(), sha);
    parent = conn->query_i64("SELECT id FROM photos WHERE uuid = 'u1'");
  }
  std::int64_t copy_of(std::int64_t id) { return versions::virtual_copy_create(*db->lock(), id, std::nullopt); }
  LanReply get(const std::string& target) {
    LanRequest r;
    r.method = "GET";
    r.target = target;
    if (target.starts_with("/sync/")) r.headers = {{"X-Sync-Proof", make_proof(key, "GET", target, "", util::unix_now())}};
    return lan::route_lan_request(r, db);
  }
  // A sealed request of the paired phone; the opened reply.
  nlohmann::json post(const std::string& target, const std::string& request) {
    StringBody body(seal_envelope_text(key, request));
    LanRequest r;
    r.method = "POST";
    r.target = target;
    r.headers = {{"X-Glimmerdeck-Device", id}};
    r.body = &body;
    LanReply rep = lan::route_lan_request(r, db);
    EXPECT_EQ(rep.status(), 200) << target << ": " << rep.body();
    return rep.status() == 200 ? nlohmann::json::parse(open_envelope_text(key, rep.body())) : nlohmann::json();
  }
  // What a stranger with the link, and the paired phone, can get of `shown`.
  struct Seen {
    int share_photo;
    bool tile;
    int sync_file;
    std::string sync_thumb;
    bool exists;
    bool in_manifest;
  };
  Seen seen(const std::string& token, std::int64_t shown) {
    const std::string id = std::to_string(shown);
    auto page = get("/share/" + token);
    bool listed = false;
    const auto manifest = post("/sync/manifest", "{}");
    for (const auto& item : manifest["items"]) listed = listed || item["sha256"] == sha;
    return {get("/share/" + token + "/p/" + id).status(), page.body().find("/p/" + id + "\"") != std::string::npos,
            get("/sync/file/" + sha + "?device=" + this->id).status(),
            get("/sync/thumb/" + sha + "?device=" + this->id).body(),
            post("/sync/exists", "{\"sha256\":\"" + sha + "\"}")["exists"] == true, listed};
  }
};

TEST(LockedCopies, ALockOnAnyRowOfAFileKeepsItFromSharesAndSync) {
  install_mobile_routes();
  struct Case {
    const char* what;
    bool share_the_copy;  // else the parent is shared
    // Locks after the share was made: the parent, the copy, the copy that
    // then goes to the trash, or the parent's column alone (as rows written
    // before copies were locked with it).
    enum { Parent, Copy, CopyThenTrashed, ParentColumnOnly } lock;
  };
  const Case cases[] = {
      {"a copy made before its parent was locked", true, Case::Parent},
      {"a parent whose copy was locked", false, Case::Copy},
      {"a parent whose locked copy is in the trash", false, Case::CopyThenTrashed},
      {"a copy left unlocked beside its locked parent", true, Case::ParentColumnOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    const std::int64_t copy = lib.copy_of(lib.parent);
    const std::int64_t shown = c.share_the_copy ? copy : lib.parent;
    const std::string token = share::create_share(lib.db, {shown}, std::nullopt).token;
    auto before = lib.seen(token, shown);
    EXPECT_EQ(before.share_photo, 200);
    EXPECT_TRUE(before.tile);
    EXPECT_EQ(before.sync_file, 200);
    // The thumb route finds the photo (its file is another matter), so the
    // "not found" below is the lock's doing, not a query that fails.
    EXPECT_NE(before.sync_thumb, "not found");
    EXPECT_TRUE(before.exists);
    EXPECT_TRUE(before.in_manifest);

    if (c.lock == Case::Parent) privacy::set_locked(*lib.db, {lib.parent}, true);
    if (c.lock == Case::Copy || c.lock == Case::CopyThenTrashed) privacy::set_locked(*lib.db, {copy}, true);
    if (c.lock == Case::CopyThenTrashed) trash::move_to_trash(*lib.db->lock(), {copy});
    if (c.lock == Case::ParentColumnOnly) lib.db->lock()->execute("UPDATE photos SET locked = 1 WHERE id = ?1", lib.parent);
    auto after = lib.seen(token, shown);
    EXPECT_EQ(after.share_photo, 404);
    EXPECT_FALSE(after.tile);
    EXPECT_EQ(after.sync_file, 404);
    EXPECT_EQ(after.sync_thumb, "not found");
    EXPECT_FALSE(after.exists);
    EXPECT_FALSE(after.in_manifest);
    // A share made now leaves the photo out.
    const std::string later = share::create_share(lib.db, {shown}, std::nullopt).token;
    EXPECT_EQ(lib.get("/share/" + later + "/p/" + std::to_string(shown)).status(), 404);
    auto conn = lib.db->lock();
    share::revoke_share(*conn, token);
    share::revoke_share(*conn, later);
  }
}

TEST(LockedCopies, SetLockedSetsTheCopiesOfThePhotosItChanges) {
  Library lib;
  const std::int64_t copy = lib.copy_of(lib.parent);
  const std::int64_t copy_of_copy = lib.copy_of(copy);
  auto locked = [&](std::int64_t id) { return lib.db->lock()->query_i64("SELECT locked FROM photos WHERE id = ?1", id); };
  privacy::set_locked(*lib.db, {lib.parent}, true);
  EXPECT_EQ(locked(lib.parent), 1);
  EXPECT_EQ(locked(copy), 1);
  privacy::set_locked(*lib.db, {lib.parent}, false);
  EXPECT_EQ(locked(copy), 0);
  // A copy locked alone leaves its parent's row as it was.
  privacy::set_locked(*lib.db, {copy}, true);
  EXPECT_EQ(locked(lib.parent), 0);
  EXPECT_EQ(locked(copy_of_copy), 1);
}

}  // namespace
}  // namespace glimmerdeck::sync
