// Edit versions, snapshots, virtual copies and presets through the real
// program, on photos it imported itself.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "db/connection.h"
#include "imaging/decode.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The row id of the library made for the test, and the ids of its photos in ascending order. The
// order follows the ids, not the file names, so a test may pick photos[0] without knowing which
// PNG it is.
struct Imported {
  std::int64_t library = 0;
  std::vector<std::int64_t> photos;
};

// Writes `n` small PNGs into `folder`, registers a library there and imports it.
Imported import_photos(E2eApp& app, const fs::path& folder, int n) {
  // vips has to be initialised in the test's own process too, before the first image operation
  // below.
  imaging::init_vips();
  // Width and grey both depend on i, so the files differ in size and content: i = 0 gives 8 × 6
  // black, i = 2 gives 10 × 6 at grey 80. The greys fit a byte up to i = 6 (240).
  for (int i = 0; i < n; ++i) {
    (vips::VImage::black(8 + i, 6, vips::VImage::option()->set("bands", 3)) + 40 * i)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file((folder / ("p" + std::to_string(i) + ".png")).c_str());
  }
  app.call("settings_get", {{"key", "x"}});  // set-up has finished: the database exists
  Imported out;
  {
    // The library row is written straight into the program's database. The block ends the
    // connection before the import starts, so the test holds none open while the program writes.
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('e2e-lib', 'E2E', ?1)", folder.string());
    // SQLite keeps the last row id per connection, so it is read here, on the connection that made
    // the insert.
    out.library = conn.last_insert_rowid();
  }
  EXPECT_EQ(app.call("import_folder", {{"libraryId", out.library}, {"path", folder.string()}}), n);
  // The photos are queried only after the scan has reported its end; progress events of other
  // phases do not satisfy the condition.
  app.wait_event_where("scan_progress", [](const json& p) { return p["phase"] == "done"; });
  for (const auto& p : app.call("query_photos", {{"filter", json::object()}})) out.photos.push_back(p["id"]);
  // Sorting makes the result independent of the order in which the query answers.
  std::sort(out.photos.begin(), out.photos.end());
  EXPECT_EQ(out.photos.size(), static_cast<std::size_t>(n));
  return out;
}

// Three photos with separate version stacks: a gets its edits by saving, b by pasting and c from a
// preset. The version numbers checked along the way depend on the calls before them, so the order
// of the steps matters.
TEST(EditorRecordsE2e, VersionsStackPasteAndPresetsApply) {
  E2eApp app;
  TempDir media;
  const Imported lib = import_photos(app, media.path(), 3);
  const std::int64_t a = lib.photos[0], b = lib.photos[1], c = lib.photos[2];

  // A photo without edits answers null, not an error.
  EXPECT_TRUE(app.call("get_latest_edit", {{"photoId", a}}).is_null());
  // Text that would change if it were parsed and written again: é as raw UTF-8, a NUL as the
  // six-character escape, and two trailing spaces. The comparison with params_json below shows it
  // is stored verbatim.
  const std::string odd = "{\"filter\":\"caf\xc3\xa9\\u0000\"}  ";
  const json id1 = app.call("save_edit", {{"photoId", a}, {"paramsJson", "{\"exposure\":0.5}"}});
  const json id2 = app.call("save_edit", {{"photoId", a}, {"paramsJson", odd}});
  EXPECT_TRUE(id1.is_number_integer());
  EXPECT_GT(id2, id1);
  Reply latest = app.request("get_latest_edit", {{"photoId", a}});
  ASSERT_TRUE(latest.ok) << latest.raw;
  // The plain json type sorts its keys, so the check of the key order needs the ordered form of
  // the reply.
  const auto v = latest.ordered();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "photo_id", "version", "params_json", "created_at"}));
  EXPECT_EQ(v["id"], id2);
  EXPECT_EQ(v["version"], 2);
  EXPECT_EQ(v["params_json"], odd);

  // Pasting a onto itself is skipped, while b, named twice, gets two versions. That makes the
  // answer 2, leaves b at version 2, and a is still at version 2 further down.
  EXPECT_EQ(app.call("edits_copy_paste", {{"sourceId", a}, {"targetIds", {a, b, b}}}), 2);
  EXPECT_EQ(app.call("get_latest_edit", {{"photoId", b}})["version"], 2);
  // A source without edits pastes nothing and answers 0.
  EXPECT_EQ(app.call("edits_copy_paste", {{"sourceId", c}, {"targetIds", {a}}}), 0);
  // The valid target c comes before the unknown id, yet it has no edit afterwards: one failing
  // target undoes the whole paste.
  EXPECT_EQ(app.call_err("edits_copy_paste", {{"sourceId", a}, {"targetIds", {c, 99999}}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(app.call("get_latest_edit", {{"photoId", c}}).is_null());

  // Duplicates are not merged here either: c had no edits, gets version 1 and then version 2, and
  // both count.
  EXPECT_EQ(app.call("preset_apply_to_photos", {{"presetParamsJson", "{\"saturation\":0.25}"}, {"photoIds", {c, c}}}), 2);
  EXPECT_EQ(app.call("get_latest_edit", {{"photoId", c}})["version"], 2);
  // Again all or nothing: a comes first in the list but stays at version 2 when the second id
  // fails.
  EXPECT_EQ(app.call_err("preset_apply_to_photos", {{"presetParamsJson", "{}"}, {"photoIds", {a, 99999}}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(app.call("get_latest_edit", {{"photoId", a}})["version"], 2);
  EXPECT_EQ(app.call("preset_apply_to_photos", {{"presetParamsJson", "{}"}, {"photoIds", json::array()}}), 0);

  // Reverting drops the whole stack instead of stepping back one version, so the latest edit is
  // null and the next save starts again at version 1.
  EXPECT_TRUE(app.call("revert_edits", {{"photoId", a}}).is_null());
  EXPECT_TRUE(app.call("get_latest_edit", {{"photoId", a}}).is_null());
  app.call("save_edit", {{"photoId", a}, {"paramsJson", "{}"}});
  EXPECT_EQ(app.call("get_latest_edit", {{"photoId", a}})["version"], 1);
  EXPECT_EQ(app.call_err("save_edit", {{"photoId", 99999}, {"paramsJson", "{}"}}),
            "Database error: FOREIGN KEY constraint failed");
  // For a missing argument only its name is looked for, which leaves the wording of the message
  // free.
  EXPECT_NE(app.call_err("save_edit", {{"photoId", a}}).find("paramsJson"), std::string::npos);
  EXPECT_EQ(app.close(), 0);
}

TEST(EditorRecordsE2e, SnapshotsAndVirtualCopies) {
  E2eApp app;
  TempDir media;
  const Imported lib = import_photos(app, media.path(), 2);
  const std::int64_t a = lib.photos[0];

  EXPECT_EQ(app.call("snapshot_list", {{"photoId", a}}), json::array());
  // Both snapshots carry the name One: names need not be unique per photo, and the second save
  // does not replace the first.
  const json s1 = app.call("snapshot_save", {{"photoId", a}, {"name", "One"}, {"paramsJson", "{\"exposure\":1}"}});
  const json s2 = app.call("snapshot_save", {{"photoId", a}, {"name", "One"}, {"paramsJson", "{\"filter\":\"x\"}"}});
  const json list = app.call("snapshot_list", {{"photoId", a}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], s2);  // saved within the same second: newest id first
  EXPECT_EQ(list[1]["params_json"], "{\"exposure\":1}");
  EXPECT_TRUE(app.call("snapshot_delete", {{"id", s1}}).is_null());
  // Deleting an unknown id answers null like a real deletion, and the list below still holds the
  // other snapshot.
  EXPECT_TRUE(app.call("snapshot_delete", {{"id", 424242}}).is_null());
  EXPECT_EQ(app.call("snapshot_list", {{"photoId", a}}).size(), 1u);
  EXPECT_EQ(app.call_err("snapshot_save", {{"photoId", 99999}, {"name", "n"}, {"paramsJson", "{}"}}),
            "Database error: FOREIGN KEY constraint failed");

  // Two versions, so that the copies show which one they take: c1 starts its own stack at version
  // 1 with the text of v2.
  app.call("save_edit", {{"photoId", a}, {"paramsJson", "{\"filter\":\"v1\"}"}});
  app.call("save_edit", {{"photoId", a}, {"paramsJson", "{\"filter\":\"v2\"}"}});
  // The label is left out here and null in the next call; both end up as "Copy". The last copy,
  // cc, is made from c1 and not from a.
  const json c1 = app.call("virtual_copy_create", {{"photoId", a}});
  const json c2 = app.call("virtual_copy_create", {{"photoId", a}, {"label", nullptr}});
  const json c3 = app.call("virtual_copy_create", {{"photoId", a}, {"label", "Warm"}});
  const json cc = app.call("virtual_copy_create", {{"photoId", c1}});
  // An unknown photo is reported by this command's own message, not by the foreign key error that
  // save_edit gives.
  EXPECT_EQ(app.call_err("virtual_copy_create", {{"photoId", 99999}}), "Not found: photo 99999");

  const json copy = app.call("get_latest_edit", {{"photoId", c1}});
  EXPECT_EQ(copy["version"], 1);
  EXPECT_EQ(copy["params_json"], "{\"filter\":\"v2\"}");
  EXPECT_EQ(app.call("get_latest_edit", {{"photoId", cc}})["params_json"], "{\"filter\":\"v2\"}");

  // Three and not four: cc belongs to c1, its direct parent, and is listed there.
  json copies = app.call("virtual_copy_list", {{"photoId", a}});
  ASSERT_EQ(copies.size(), 3u);
  // Looked up by id, so the checks do not rely on the order of the list.
  std::map<std::int64_t, json> by_id;
  for (const auto& p : copies) by_id[p["id"]] = p;
  const json parent = app.call("get_photo", {{"id", a}});
  EXPECT_EQ(by_id[c1]["virtual_label"], "Copy");
  EXPECT_EQ(by_id[c2]["virtual_label"], "Copy");
  EXPECT_EQ(by_id[c3]["virtual_label"], "Warm");
  EXPECT_EQ(by_id[c1]["is_virtual"], true);
  EXPECT_EQ(by_id[c1]["parent_photo_id"], a);
  // A copy points at the same file as its parent, with equal path and sha256, but has a uuid of
  // its own.
  EXPECT_EQ(by_id[c1]["path"], parent["path"]);
  EXPECT_EQ(by_id[c1]["sha256"], parent["sha256"]);
  EXPECT_EQ(by_id[c1]["orientation"], 0);
  EXPECT_NE(by_id[c1]["uuid"], parent["uuid"]);

  // A trashed copy drops out of its parent's list, which shrinks from 3 to 2.
  app.call("move_to_trash", {{"photoIds", {c2}}});
  EXPECT_EQ(app.call("virtual_copy_list", {{"photoId", a}}).size(), 2u);
  EXPECT_EQ(app.call("virtual_copy_list", {{"photoId", c1}}).size(), 1u);

  // Re-importing the folder adds no row: the copies share their parent's path.
  const std::int64_t before = app.call("count_photos", {{"filter", json::object()}});
  EXPECT_EQ(app.call("import_folder", {{"libraryId", lib.library}, {"path", media.path().string()}}), 0);
  app.wait_event_where("scan_progress", [](const json& p) { return p["phase"] == "done"; });
  EXPECT_EQ(app.call("count_photos", {{"filter", json::object()}}), before);
  EXPECT_EQ(app.close(), 0);
}

TEST(EditorRecordsE2e, PresetsListCreateRenameDelete) {
  E2eApp app;
  Reply r = app.request("preset_list");
  ASSERT_TRUE(r.ok) << r.raw;
  ASSERT_EQ(r.value.size(), 13u);
  // Keys in order, a real boolean, the seed text verbatim.
  EXPECT_NE(r.raw.find(R"("ok":[{"id":)"), std::string::npos) << r.raw;
  // Searched in the raw reply, because parsing would lose the key order and the spelling. The
  // pattern stops at the opening quote of created_at, as the time itself varies.
  EXPECT_NE(r.raw.find(R"(,"uuid":"preset-mono","name":"Mono","category":"B&W",)"
                       R"("params_json":"{\"filter\":\"mono\",\"filter_intensity\":1}","is_builtin":true,"created_at":")"),
            std::string::npos)
      << r.raw;
  std::vector<std::string> names;
  for (const auto& p : r.value) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Mono", "Noir", "Silvertone", "Dramatic", "Dramatic Cool",
                                             "Dramatic Warm", "Vivid", "Vivid Cool", "Vivid Warm", "Cinematic",
                                             "Matte", "Sepia", "Vintage"}));

  // Created without a category, which the list further down shows as null.
  const json mine = app.call("preset_create", {{"name", "Mine"}, {"paramsJson", "{\"exposure\":0.3}"}});
  // Built-in presets take part in the unique name rule, so Vivid is already taken.
  EXPECT_EQ(app.call_err("preset_create", {{"name", "Vivid"}, {"category", nullptr}, {"paramsJson", "{}"}}),
            "Database error: UNIQUE constraint failed: edit_presets.name");
  // Renaming a preset to the name it already has is no conflict.
  EXPECT_TRUE(app.call("preset_rename", {{"id", mine}, {"name", "Mine"}}).is_null());
  // Entries 0 and 1 are the built-in Mono and Noir. Renaming and deleting them answer null like a
  // success but change nothing, as the next list shows.
  EXPECT_TRUE(app.call("preset_rename", {{"id", r.value[0]["id"]}, {"name", "Colour"}}).is_null());
  EXPECT_TRUE(app.call("preset_delete", {{"id", r.value[1]["id"]}}).is_null());
  const json after = app.call("preset_list");
  // The 13 built-in presets plus Mine, which comes last.
  ASSERT_EQ(after.size(), 14u);
  EXPECT_EQ(after[0]["name"], "Mono");
  EXPECT_EQ(after[1]["name"], "Noir");
  EXPECT_EQ(after[13]["name"], "Mine");
  EXPECT_TRUE(after[13]["category"].is_null());
  EXPECT_EQ(after[13]["is_builtin"], false);
  EXPECT_TRUE(app.call("preset_delete", {{"id", mine}}).is_null());
  EXPECT_EQ(app.call("preset_list").size(), 13u);
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
