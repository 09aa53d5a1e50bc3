// Edit versions, snapshots, virtual copies and presets on a real library file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/connection.h"
#include "presets/presets.h"
#include "support/temp_home.h"
#include "util/text.h"
#include "versions/edit_versions.h"
#include "versions/snapshots.h"
#include "versions/virtual_copies.h"

using namespace glimmerdeck;
using namespace glimmerdeck::versions;

namespace {

// The declaration order matters: the database is opened inside dir, and conn locks the handle.
// Destruction runs the other way, so the guard is released first, then the handle, then the
// directory. The guard is held for the whole test, and the helpers use it instead of taking a lock
// of their own.
struct Library : ::testing::Test {
  testkit::TempDir dir;
  db::DbHandle handle = db::open_database(dir.path() / "t.db");
  db::SharedConnection::Guard conn = handle->lock();
  std::int64_t library = 0;
  int serial = 0;

  void SetUp() override {
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'L', '/p')");
    library = conn->last_insert_rowid();
  }
  // The serial number gives each photo its own path. The first one in a test is /p/1.jpg with a
  // size of 7, values the virtual copy test looks for.
  std::int64_t photo() {
    ++serial;
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, ?4, 7, 0)",
        util::uuid_v4(), library, "/p/" + std::to_string(serial) + ".jpg", std::to_string(serial) + ".jpg");
    return conn->last_insert_rowid();
  }
  // The photo's stack as "version:text" entries, oldest first.
  std::vector<std::string> stack(std::int64_t id) {
    std::vector<std::string> out;
    auto st = conn->prepare("SELECT version, params_json FROM edits WHERE photo_id = ?1 ORDER BY version");
    // Parameters are numbered from 1, the columns read below from 0.
    st.bind(1, id);
    while (st.step()) out.push_back(std::to_string(st.get_i64(0)) + ":" + st.get_text(1));
    return out;
  }
  // A new row has no modified_at, so an empty result means that no edit has touched the photo yet.
  std::optional<std::string> modified_at(std::int64_t id) {
    return conn->query_opt_text("SELECT modified_at FROM photos WHERE id = ?1", id);
  }
  std::int64_t count(const char* sql) { return conn->query_i64(sql); }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(Library, VersionsNumberFromOneAndRestartAfterRevert) {
  const std::int64_t a = photo();
  EXPECT_EQ(get_latest_edit(*conn, a), std::nullopt);
  revert_edits(*conn, a);  // nothing to revert is fine
  // A revert that finds no versions must not stamp the photo as modified.
  EXPECT_EQ(modified_at(a), std::nullopt);

  // Texts are kept byte for byte: unknown keys, non-ASCII, escapes, spacing.
  const std::string texts[] = {"{\"later\":[1,{\"x\":null}]}", "{\"filter\":\"caf\xc3\xa9\\n\\u00e9\"}",
                               "  {\"exposure\" : 1.50}  "};
  // After the loop this holds the id of the third save, which has to be the latest edit.
  std::int64_t last_id = 0;
  for (const auto& t : texts) last_id = save_edit(*conn, a, t);
  // Parsing and writing the texts anew would turn 1.50 into 1.5 and lose the outer spaces, so this
  // comparison shows they are stored as given.
  EXPECT_EQ(stack(a), (V{"1:" + texts[0], "2:" + texts[1], "3:" + texts[2]}));
  auto latest = get_latest_edit(*conn, a);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, last_id);
  EXPECT_EQ(latest->photo_id, a);
  EXPECT_EQ(latest->version, 3);
  EXPECT_EQ(latest->params_json, texts[2]);
  EXPECT_EQ(latest->created_at.size(), 19u);
  // The dump is compared as text, so the order of the keys counts too. params_json stays a string,
  // which the nested dump quotes and escapes, and does not become an embedded object.
  EXPECT_EQ(edit_version_json(*latest).dump(),
            "{\"id\":" + std::to_string(last_id) + ",\"photo_id\":" + std::to_string(a) +
                ",\"version\":3,\"params_json\":" + nlohmann::json(texts[2]).dump() + ",\"created_at\":\"" +
                latest->created_at + "\"}");
  ASSERT_TRUE(modified_at(a));

  // A revert keeps modified_at; numbering starts again at 1.
  conn->execute("UPDATE photos SET modified_at = 'before' WHERE id = ?1", a);
  revert_edits(*conn, a);
  // 'before' is a marker that no clock would write: finding it here shows the revert left the
  // column alone, and losing it below shows the save wrote a new time.
  EXPECT_EQ(modified_at(a), "before");
  EXPECT_EQ(get_latest_edit(*conn, a), std::nullopt);
  save_edit(*conn, a, "{}");
  EXPECT_EQ(stack(a), (V{"1:{}"}));
  EXPECT_NE(modified_at(a), "before");

  // No photo: the foreign key refuses, and nothing is left behind.
  try {
    save_edit(*conn, 9999, "{}");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM edits WHERE photo_id = 9999"), 0);
  // SQLite refuses BEGIN inside an open transaction, so one left behind by the failed save would
  // upset later writes on this connection.
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(Library, BatchesAreAllOrNothing) {
  const std::int64_t s = photo(), a = photo(), b = photo();
  // a starts with a version of its own, which shows that a paste adds to a stack and does not
  // replace it.
  save_edit(*conn, a, "{\"filter\":\"a1\"}");

  // No source version: 0, no transaction, no target touched.
  EXPECT_EQ(edits_copy_paste(*conn, s, {a, b}), 0);
  EXPECT_EQ(stack(a), (V{"1:{\"filter\":\"a1\"}"}));
  EXPECT_EQ(stack(b), V{});

  save_edit(*conn, s, "{\"filter\":\"s1\"}");
  save_edit(*conn, s, "{\"filter\":\"s2\"}");
  // The source is skipped and not counted; a repeated id counts twice.
  EXPECT_EQ(edits_copy_paste(*conn, s, {s, a, b, b}), 3);
  // Only the source's latest text, s2, is pasted. The count of 3 is one for a and two for b, whose
  // repeated id gives it versions 1 and 2 with the same text.
  EXPECT_EQ(stack(s), (V{"1:{\"filter\":\"s1\"}", "2:{\"filter\":\"s2\"}"}));
  EXPECT_EQ(stack(a), (V{"1:{\"filter\":\"a1\"}", "2:{\"filter\":\"s2\"}"}));
  EXPECT_EQ(stack(b), (V{"1:{\"filter\":\"s2\"}", "2:{\"filter\":\"s2\"}"}));
  EXPECT_EQ(edits_copy_paste(*conn, s, {}), 0);

  // Repeated ids are not merged here either: a gains versions 3 and 4.
  EXPECT_EQ(preset_apply_to_photos(*conn, "{\"filter\":\"p\"}", {a, a}), 2);
  EXPECT_EQ(stack(a),
            (V{"1:{\"filter\":\"a1\"}", "2:{\"filter\":\"s2\"}", "3:{\"filter\":\"p\"}", "4:{\"filter\":\"p\"}"}));
  EXPECT_EQ(preset_apply_to_photos(*conn, "{\"filter\":\"p\"}", {}), 0);

  // One id naming no photo among good ones: the error, and no stack changes.
  for (int which = 0; which < 2; ++which) {
    // In the first round a comes before the bad id, in the second both a and b do, so their rows
    // may already be written when the foreign key fails. Unchanged stacks show that the whole
    // batch is undone.
    try {
      if (which == 0) edits_copy_paste(*conn, s, {a, 9999, b});
      else preset_apply_to_photos(*conn, "{\"filter\":\"q\"}", {a, b, 9999});
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
    }
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(stack(a),
            (V{"1:{\"filter\":\"a1\"}", "2:{\"filter\":\"s2\"}", "3:{\"filter\":\"p\"}", "4:{\"filter\":\"p\"}"}));
    EXPECT_EQ(stack(b), (V{"1:{\"filter\":\"s2\"}", "2:{\"filter\":\"s2\"}"}));
  }
}

TEST_F(Library, SnapshotsNewestFirstAndKeptApartFromTheStack) {
  const std::int64_t a = photo();
  EXPECT_TRUE(snapshot_list(*conn, a).empty());
  const std::int64_t s1 = snapshot_save(*conn, a, "Look", "{\"exposure\":1}");
  const std::int64_t s2 = snapshot_save(*conn, a, "Look", "{\"filter\":\"x\"}");  // names need not be unique
  const std::int64_t s3 = snapshot_save(*conn, a, "Old", "{\"filter\":\"y\"}");
  // Saves made in one run can share a second, so the times are set by hand. s3 has the highest id
  // but the oldest time, and s1 and s2 tie; the expected order s2, s1, s3 therefore needs time
  // first and id second, both descending.
  conn->execute("UPDATE edit_snapshots SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", s3);
  conn->execute("UPDATE edit_snapshots SET created_at = '2030-01-01 00:00:00' WHERE id IN (?1, ?2)", s1, s2);
  auto list = snapshot_list(*conn, a);
  ASSERT_EQ(list.size(), 3u);
  // Same second: the newer id first.
  EXPECT_EQ(list[0].id, s2);
  EXPECT_EQ(list[1].id, s1);
  EXPECT_EQ(list[2].id, s3);
  EXPECT_EQ(list[1].params_json, "{\"exposure\":1}");
  EXPECT_EQ(edit_snapshot_json(list[1]).dump(),
            "{\"id\":" + std::to_string(s1) + ",\"photo_id\":" + std::to_string(a) +
                ",\"name\":\"Look\",\"params_json\":\"{\\\"exposure\\\":1}\",\"created_at\":\"2030-01-01 00:00:00\"}");
  // Three snapshots were saved, and none of them may count as an edit version.
  EXPECT_EQ(get_latest_edit(*conn, a), std::nullopt);

  // A row that cannot be read is left out.
  conn->execute("UPDATE edit_snapshots SET name = x'00ff' WHERE id = ?1", s3);
  // The name is now a blob, which SQLite keeps as it is even in a text column. Listing skips s3
  // for it and still returns the other two.
  EXPECT_EQ(snapshot_list(*conn, a).size(), 2u);

  snapshot_delete(*conn, s1);
  // An id that names no snapshot is not an error.
  snapshot_delete(*conn, 424242);
  // This is s2; s3 is still in the table but cannot be read.
  EXPECT_EQ(snapshot_list(*conn, a).size(), 1u);
  EXPECT_THROW(snapshot_save(*conn, 9999, "n", "{}"), AppError);
}

TEST_F(Library, VirtualCopiesShareTheFileAndStartFromTheCurrentEdit) {
  const std::int64_t a = photo();
  // The columns get values unlike those of a plain row, so that a copied column can be told from
  // one that starts afresh, such as orientation 90 against 0 or rating 5 against 0.
  conn->execute(
      "UPDATE photos SET extension = 'jpg', mime_type = 'image/jpeg', sha256 = 'abc', phash = 'ph', width = 4000,"
      " height = 3000, orientation = 90, captured_at = '2020-01-01T00:00:00', is_video = 0, is_raw = 1,"
      " is_live_photo = 1, motion_path = '/p/m.mov', hidden = 1, locked = 1, decoy_visible = 1, favorite = 1,"
      " rating = 5, caption = 'c', title = 't' WHERE id = ?1",
      a);
  // The next insert names this tag as id 1, which holds only while it is the first row in tags.
  conn->execute("INSERT INTO tags (name) VALUES ('t1')");
  conn->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 1)", a);
  save_edit(*conn, a, "{\"filter\":\"v1\"}");
  save_edit(*conn, a, "{\"filter\":\"v2\"}");
  save_edit(*conn, a, "{\"filter\":\"v3\"}");
  // The parent needs a snapshot of its own, or the later check that the copy has none would prove
  // nothing.
  snapshot_save(*conn, a, "s", "{\"filter\":\"snap\"}");

  const std::int64_t c = virtual_copy_create(*conn, a, std::nullopt);
  // The indexes below follow the order of this column list, from library_id at 0 to uuid at 26. A
  // column added in the middle shifts all those after it.
  auto st = conn->prepare(
      "SELECT library_id, path, filename, extension, mime_type, size_bytes, sha256, phash, width, height, orientation,"
      " captured_at, is_raw, is_live_photo, motion_path, parent_photo_id, is_virtual, virtual_label, hidden, locked,"
      " decoy_visible, favorite, rating, caption, title, modified_at, uuid FROM photos WHERE id = ?1");
  st.bind(1, c);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_i64(0), library);
  EXPECT_EQ(st.get_text(1), "/p/1.jpg");
  EXPECT_EQ(st.get_text(2), "1.jpg");
  EXPECT_EQ(st.get_text(3), "jpg");
  EXPECT_EQ(st.get_text(4), "image/jpeg");
  EXPECT_EQ(st.get_i64(5), 7);
  EXPECT_EQ(st.get_text(6), "abc");
  EXPECT_EQ(st.get_text(7), "ph");
  EXPECT_EQ(st.get_i64(8), 4000);
  EXPECT_EQ(st.get_i64(9), 3000);
  EXPECT_EQ(st.get_i64(10), 0);  // a copy starts unrotated
  EXPECT_EQ(st.get_text(11), "2020-01-01T00:00:00");
  EXPECT_EQ(st.get_i64(12), 1);
  EXPECT_EQ(st.get_i64(13), 1);
  EXPECT_EQ(st.get_text(14), "/p/m.mov");
  EXPECT_EQ(st.get_i64(15), a);
  EXPECT_EQ(st.get_i64(16), 1);
  // No label was given, so the copy gets this default.
  EXPECT_EQ(st.get_text(17), "Copy");
  EXPECT_EQ(st.get_i64(18), 1);  // hidden, locked and decoy visibility are inherited
  EXPECT_EQ(st.get_i64(19), 1);
  EXPECT_EQ(st.get_i64(20), 1);
  EXPECT_EQ(st.get_i64(21), 0);  // everything else starts afresh
  EXPECT_EQ(st.get_i64(22), 0);
  EXPECT_TRUE(st.is_null(23));
  EXPECT_TRUE(st.is_null(24));
  EXPECT_TRUE(st.is_null(25));
  const std::string uuid = st.get_text(26);
  EXPECT_EQ(uuid.size(), 36u);
  // After 8 digits, a hyphen, 4 digits and another hyphen, index 14 is the version digit of a
  // UUID.
  EXPECT_EQ(uuid[14], '4');
  // st lives until the end of the test. Without the reset its unfinished SELECT would stay open on
  // this connection during the writes that follow.
  st.reset();

  // Only the parent's latest text comes along, and it is numbered from 1 again.
  EXPECT_EQ(stack(c), (V{"1:{\"filter\":\"v3\"}"}));
  EXPECT_TRUE(snapshot_list(*conn, c).empty());
  // MAX(id) means the copy only while it is the newest photo, so these two checks must come before
  // more photos are added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_tags WHERE photo_id = (SELECT MAX(id) FROM photos)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exif WHERE photo_id = (SELECT MAX(id) FROM photos)"), 0);

  // A label of its own, a copy of a copy, a parent without edits.
  const std::int64_t c2 = virtual_copy_create(*conn, a, std::string("B & W \xc3\xa9"));
  // The copy of a copy hangs from c, not from a, and takes c's current edit.
  const std::int64_t cc = virtual_copy_create(*conn, c, std::nullopt);
  const std::int64_t b = photo();
  const std::int64_t cb = virtual_copy_create(*conn, b, std::nullopt);
  EXPECT_EQ(conn->query_opt_text("SELECT virtual_label FROM photos WHERE id = ?1", c2), "B & W \xc3\xa9");
  EXPECT_EQ(conn->query_i64("SELECT parent_photo_id FROM photos WHERE id = ?1", cc), c);
  EXPECT_EQ(stack(cc), (V{"1:{\"filter\":\"v3\"}"}));
  // A parent without edits gives its copy no version at all, not an empty one.
  EXPECT_EQ(get_latest_edit(*conn, cb), std::nullopt);

  // Direct, untrashed children only.
  auto ids = [&](std::int64_t parent) {
    std::vector<std::int64_t> out;
    for (const auto& p : virtual_copy_list(*conn, parent)) out.push_back(p.id);
    // Sorting keeps these checks independent of the order in which the copies are listed.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{c, c2}));
  conn->execute("UPDATE photos SET deleted_at = '2024-01-01T00:00:00' WHERE id = ?1", c2);
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{c}));
  conn->execute("UPDATE photos SET imported_at = x'00ff' WHERE id = ?1", cc);  // the mapper cannot read it
  // cc is the only child of c, so leaving out its unreadable row empties the list without an
  // error.
  EXPECT_TRUE(ids(c).empty());

  try {
    virtual_copy_create(*conn, 9999, std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    // The missing parent is reported by its id, not as a foreign key error as in save_edit.
    EXPECT_EQ(e.printed(), "Not found: photo 9999");
  }
  EXPECT_FALSE(conn->in_transaction());

  // Deleting the parent removes its copies with their edits and snapshots.
  snapshot_save(*conn, c, "s", "{\"filter\":\"x\"}");
  // Six photos exist here. Deleting a takes c and the trashed c2 with it, and through c also cc. b
  // and its copy never had edits, so both of the other tables end up empty.
  conn->execute("DELETE FROM photos WHERE id = ?1", a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 2);  // b and its copy
  EXPECT_EQ(count("SELECT COUNT(*) FROM edits"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edit_snapshots"), 0);
}

TEST_F(Library, AFailedCopyLeavesNoHalfMadeRow) {
  const std::int64_t a = photo();
  save_edit(*conn, a, "{\"filter\":\"v1\"}");
  // The trigger must come after the save above, which itself inserts a version 1. From here on it
  // refuses the first edit of the new copy. RAISE(ABORT) undoes only the failing statement, so a
  // photo row inserted earlier in the same transaction goes away only if the whole transaction is
  // rolled back.
  conn->execute_batch(
      "CREATE TEMP TRIGGER refuse_copy_edit BEFORE INSERT ON edits WHEN NEW.version = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::int64_t before = count("SELECT COUNT(*) FROM photos");
  try {
    virtual_copy_create(*conn, a, std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: refused");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), before);
  EXPECT_FALSE(conn->in_transaction());

  // A parent whose required column cannot be read answers the Db error.
  conn->execute_batch("DROP TRIGGER refuse_copy_edit");
  // SQLite keeps text that is no number even in an integer column, so the update succeeds and the
  // trouble first shows when the copy reads the parent.
  conn->execute("UPDATE photos SET size_bytes = 'many' WHERE id = ?1", a);
  try {
    virtual_copy_create(*conn, a, std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Db);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), before);
}

TEST_F(Library, PresetsBuiltInFirstAndUserPresetsEditable) {
  using namespace glimmerdeck::presets;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : preset_list(*conn)) out.push_back(p.name);
    return out;
  };
  // The positions matter as well as the names: the checks below take index 0 as Mono, index 6 as
  // Vivid, and index 13, just past the thirteen built-ins, as the first user preset.
  const V builtins = {"Mono",       "Noir",      "Silvertone", "Dramatic", "Dramatic Cool", "Dramatic Warm", "Vivid",
                      "Vivid Cool", "Vivid Warm", "Cinematic", "Matte",    "Sepia",         "Vintage"};
  EXPECT_EQ(names(), builtins);
  auto list = preset_list(*conn);
  EXPECT_EQ(list[0].uuid, "preset-mono");
  EXPECT_EQ(list[0].category, "B&W");
  EXPECT_EQ(list[0].params_json, R"({"filter":"mono","filter_intensity":1})");
  EXPECT_TRUE(list[0].is_builtin);
  EXPECT_EQ(list[6].params_json, R"({"saturation":0.25,"contrast":0.15,"clarity":0.1})");

  // Mine is created first but is expected after Bare, so the order of creation does not decide the
  // listing.
  const std::int64_t mine = preset_create(*conn, "Mine", std::string("Zeta"), "{\"exposure\":0.5}");
  const std::int64_t bare = preset_create(*conn, "Bare", std::nullopt, "[]");
  V want = builtins;
  want.push_back("Bare");  // no category sorts before any category
  want.push_back("Mine");
  EXPECT_EQ(names(), want);
  // The earlier list was read before the two presets were created and has to be fetched again.
  list = preset_list(*conn);
  EXPECT_EQ(list[13].category, std::nullopt);
  EXPECT_FALSE(list[13].is_builtin);
  EXPECT_EQ(list[13].uuid.size(), 36u);
  EXPECT_EQ(list[13].params_json, "[]");
  // A missing category is written as null and its key is kept, while is_builtin comes out as a
  // JSON boolean.
  EXPECT_EQ(edit_preset_json(list[13]).dump(),
            "{\"id\":" + std::to_string(bare) + ",\"uuid\":\"" + list[13].uuid +
                "\",\"name\":\"Bare\",\"category\":null,\"params_json\":\"[]\",\"is_builtin\":false,"
                "\"created_at\":\"" + list[13].created_at + "\"}");

  // The unary plus turns each lambda into a plain function pointer. The two then share one type,
  // which the braced list needs for its element type to be deduced. Both attempts take a
  // built-in's name, so names are unique across built-in and user presets.
  for (auto attempt : {+[](db::Connection& c, std::int64_t) { preset_create(c, "Vivid", std::nullopt, "{}"); },
                       +[](db::Connection& c, std::int64_t id) { preset_rename(c, id, "Noir"); }}) {
    try {
      attempt(*conn, mine);
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Database error: UNIQUE constraint failed: edit_presets.name");
    }
  }
  // Keeping the same name must not count as a clash with itself.
  preset_rename(*conn, mine, "Mine");  // its own name
  preset_rename(*conn, mine, "Ours");
  const std::int64_t vivid = list[6].id;
  // Renaming or deleting a built-in preset does nothing and raises no error; the name list and the
  // text at index 6 below show Vivid unchanged.
  preset_rename(*conn, vivid, "Loud");
  preset_delete(*conn, vivid);
  preset_delete(*conn, 424242);
  preset_delete(*conn, bare);
  want = builtins;
  want.push_back("Ours");
  EXPECT_EQ(names(), want);
  EXPECT_EQ(preset_list(*conn)[6].params_json, R"({"saturation":0.25,"contrast":0.15,"clarity":0.1})");
}

// A text no render could use is refused by every command that stores one,
// with the key that is wrong (or the reader's message), and nothing is kept.
TEST_F(Library, MistakenEditTextsAreRefusedWhenStored) {
  const std::int64_t a = photo();
  struct Case {
    std::string text;
    std::string error;  // the whole message, or its start when it ends in ": "
  };
  // The limit is that of a 32-bit float, about 3.4028e38: -3.4e38 still fits, so the error names
  // tint with 4e38, and 1e39 is refused though a double could hold it. NaN and -Infinity are not
  // JSON, yet the message names their key. Columns count from 1: the string "bright" ends at
  // column 21, and the text after the object starts at 17.
  const std::vector<Case> cases = {
      {"not json at all", "Invalid input: edit parameters: "},
      {"{\"exposure\": NaN}", "Invalid input: edit parameters: exposure is not a finite number"},
      {"{\"contrast\": -Infinity}", "Invalid input: edit parameters: contrast is not a finite number"},
      {"{\"exposure\": 1e999}", "Invalid input: edit parameters: exposure is not a finite number"},
      {"{\"vignette\": -3.4e38, \"tint\": 4e38}", "Invalid input: edit parameters: tint is not a finite number"},
      {"{\"tone_curve\": [{\"x\": 0, \"y\": 0}, {\"x\": 1, \"y\": 1e39}]}",
       "Invalid input: edit parameters: tone_curve[1].y is not a finite number"},
      {"{\"hsl\": {\"hue\": [0, 0, 0, 0, 0, 0, 0, 1e40]}}",
       "Invalid input: edit parameters: hsl.hue[7] is not a finite number"},
      {"{\"masks\": [{\"kind\": \"radial\", \"params\": {\"cx\": 1, \"cy\": 1, \"rx\": 1e39, \"ry\": 1, "
       "\"feather\": 0, \"invert\": false}, \"adjustments\": {}}]}",
       "Invalid input: edit parameters: masks[0].params.rx is not a finite number"},
      {"{\"exposure\": \"bright\"}",
       "Invalid input: edit parameters: invalid type: string \"bright\", expected f32 at line 1 column 21"},
      {"{\"exposure\": 1} trailing", "Invalid input: edit parameters: trailing characters at line 1 column 17"},
  };
  // The sum includes the built-in presets, so it is compared with its value before the commands
  // and not with zero.
  auto stored = [&] {
    return count("SELECT (SELECT COUNT(*) FROM edits) + (SELECT COUNT(*) FROM edit_snapshots) + "
                 "(SELECT COUNT(*) FROM edit_presets)");
  };
  const std::int64_t before = stored();
  // Each command is wrapped as a function of the text alone, so that all of them run through the
  // same cases.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> commands = {
      {"save_edit", [&](const std::string& t) { save_edit(*conn, a, t); }},
      {"snapshot_save", [&](const std::string& t) { snapshot_save(*conn, a, "look", t); }},
      {"preset_create", [&](const std::string& t) { presets::preset_create(*conn, "mine", std::nullopt, t); }},
      {"preset_apply_to_photos", [&](const std::string& t) { preset_apply_to_photos(*conn, t, {a}); }},
  };
  for (const auto& [name, store] : commands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.text);
      try {
        store(c.text);
        // Unlike FAIL(), this does not return from the test, so the remaining cases still run.
        ADD_FAILURE() << "stored";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
        // An expected text ending in ": " leaves the reader's own message open, and rfind from
        // position 0 then tests only the start. The size check comes first because size() - 2
        // would wrap around for a shorter string.
        if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ")
          EXPECT_EQ(e.printed().rfind(c.error, 0), 0u) << e.printed();
        else
          EXPECT_EQ(e.printed(), c.error);
      }
      EXPECT_FALSE(conn->in_transaction());
    }
  }
  EXPECT_EQ(stored(), before);
  // save_edit and preset_apply_to_photos were both aimed at this photo, and neither may have
  // stamped it.
  EXPECT_EQ(modified_at(a), std::nullopt);
}
