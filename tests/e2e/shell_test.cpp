// The stdio host, invoke and the dispatcher, driven through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// The value written by the first call is read back three times, twice with keys added that the
// command does not declare, so a stray key can neither fail the call nor change its answer.
TEST(StdioHost, SettingsRoundTripAndInjectedKeysIgnored) {
  E2eApp app;
  // A command with nothing to return answers null, and a JSON null compares equal to nullptr. An
  // error reply would not pass for it.
  EXPECT_EQ(app.call("settings_set", {{"key", "ui.theme_mode"}, {"value", "dark"}}), nullptr);
  EXPECT_EQ(app.call("settings_get", {{"key", "ui.theme_mode"}}), "dark");
  // Members named like injected parameters are not arguments.
  EXPECT_EQ(app.call("settings_get", {{"state", 1}, {"app", "x"}, {"window", nullptr}, {"key", "ui.theme_mode"}}),
            "dark");
  // Extra keys are ignored too.
  EXPECT_EQ(app.call("settings_get", {{"key", "ui.theme_mode"}, {"unused", 1}}), "dark");
  EXPECT_EQ(app.close(), 0);
}

// Lookup neither trims, folds case nor accepts a prefix, and the reply quotes the name as it was
// sent.
TEST(StdioHost, NamesMatchExactly) {
  E2eApp app;
  // Most names here are one small step from a real one: a letter more, another case, a trailing
  // space. The space must survive into the reply, so that text has two spaces before "not found".
  for (std::string name : {"settings_gett", "Settings_get", "settings_get ", "SETTINGS_GET", "nope", "",
                           "settings_get_with_a_far_too_long_name_here"}) {
    EXPECT_EQ(app.call_err(name, {{"key", "a"}}), "Command " + name + " not found");
  }
}

// The error texts are compared whole, so a change of wording, of the quoted argument name or of
// the expected type's name fails here.
TEST(StdioHost, BadArgumentsAnswerTheirTextAndWriteNothing) {
  E2eApp app;
  struct Case {
    const char* cmd;
    json args;
    // The complete error text, not a fragment of it.
    std::string expected;
  };
  // The rows cover an absent key, a wrong type and a number out of range. For u32 both ends are
  // tried: 4294967296 is 2^32, one more than the largest value, and -1 is one less than the
  // smallest. Both are integers, so the text says "invalid value" and not "invalid type".
  const std::vector<Case> cases = {
      {"get_photo", json::object(),
       "invalid args `id` for command `get_photo`: command get_photo missing required key id"},
      {"get_photo", {{"id", 1.5}}, "invalid args `id` for command `get_photo`: invalid type: floating point `1.5`, expected i64"},
      {"find_duplicates", {{"similarity", 4294967296LL}},
       "invalid args `similarity` for command `find_duplicates`: invalid value: integer `4294967296`, expected u32"},
      {"perf_set_throttle", {{"maxCpuPct", -1}, {"pauseOnBattery", true}},
       "invalid args `maxCpuPct` for command `perf_set_throttle`: invalid value: integer `-1`, expected u32"},
      {"set_favorite", {{"photoId", 1}, {"value", "yes"}},
       "invalid args `value` for command `set_favorite`: invalid type: a string, expected a boolean"},
      // Only an absent key is missing; null is a value of the wrong type.
      {"settings_set", {{"key", "probe"}, {"value", nullptr}},
       "invalid args `value` for command `settings_set`: invalid type: null, expected a string"},
      {"settings_set", {{"key", "probe"}, {"value", 7}},
       "invalid args `value` for command `settings_set`: invalid type: an integer, expected a string"},
      // The first failing argument in read order is the one reported.
      {"assign_tag", {{"photoIds", {1, "2"}}, {"tagId", "x"}},
       "invalid args `photoIds` for command `assign_tag`: invalid type: a string, expected i64"},
      {"count_photos", {{"filter", "all"}},
       "invalid args `filter` for command `count_photos`: invalid type: a string, expected struct PhotoFilter"},
  };
  // All rows share this one expectation, so the command and its arguments are printed to tell
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(app.call_err(c.cmd, c.args), c.expected) << c.cmd << " " << c.args.dump();

  // A repeated key needs the raw line: a JSON library would keep the last one.
  app.send_line(R"({"id":"dup1","cmd":"count_photos","args":{"filter":{"library_id":1,"library_id":2}}})");
  // The raw line chose its own id, a text, and the reply is looked up by that same text. The
  // repeated key sits inside the value of `filter`, yet the error is reported against `filter` and
  // names the inner key.
  EXPECT_EQ(app.wait_reply("dup1").error_text(),
            "invalid args `filter` for command `count_photos`: duplicate field `library_id`");
  // Here the argument itself is repeated. Neither "1" nor "2" may be stored, which the read of
  // `probe` at the end of the test confirms.
  app.send_line(R"({"id":"dup2","cmd":"settings_set","args":{"key":"probe","value":"1","value":"2"}})");
  EXPECT_EQ(app.wait_reply("dup2").error_text(),
            "invalid args `value` for command `settings_set`: duplicate field `value`");
  // A repeated key outside every argument is harmless.
  app.send_line(R"({"id":"dup3","cmd":"settings_get","args":{"key":"probe","other":1,"other":2}})");
  EXPECT_TRUE(app.wait_reply("dup3").ok);

  // None of the refused writes reached the settings table.
  EXPECT_EQ(app.call("settings_get", {{"key", "probe"}}), nullptr);
}

// Each bad line is followed by another request to the same process, so a host that stopped or lost
// its place after one would fail at the next.
TEST(StdioHost, MalformedLinesAreAnsweredAndServingGoesOn) {
  E2eApp app;
  app.send_line("this is not json");
  // No id can be read from a line that does not parse, so its reply carries a null id and is
  // waited for under nullptr.
  EXPECT_NE(app.wait_reply(nullptr).error_text().find("invalid request"), std::string::npos);
  // This line is valid JSON but not an object, so it has no id either and is answered under null
  // as well.
  app.send_line("[1,2,3]");
  EXPECT_FALSE(app.wait_reply(nullptr).ok);
  // The id is readable although the request is refused, so the refusal must come back under 41 and
  // not under null.
  app.send_line(R"({"id":41,"args":{}})");
  EXPECT_EQ(app.wait_reply(41).error_text(), "invalid request: \"cmd\" must be a text");
  // Both values of the repeated key are names of real commands. Picking either the first or the
  // last would give a different answer from this refusal.
  app.send_line(R"({"id":42,"cmd":"settings_get","args":{"key":"a"},"cmd":"get_photo"})");
  EXPECT_EQ(app.wait_reply(42).error_text(), "invalid request: repeated key \"cmd\"");
  app.send_line("");  // blank lines are skipped
  // Invalid UTF-8 is refused by the parser; the answer quoting it is still
  // one valid UTF-8 line (the harness files unparsable lines under other_lines).
  app.send_line("{\"id\":43,\"cmd\":\"settings_set\",\"args\":{\"key\":\"bytes\",\"value\":\"a\xff\"}}");
  // The line holds id 43, but it fails to parse as a whole, so the refusal comes under a null id.
  EXPECT_FALSE(app.wait_reply(nullptr).ok);
  // The setting must not have been stored with the bad byte or with a cut-off value. This call
  // also shows that the host still serves.
  EXPECT_EQ(app.call("settings_get", {{"key", "bytes"}}), nullptr);
  EXPECT_TRUE(app.other_lines().empty());
  EXPECT_EQ(app.close(), 0);
}

// Ids are compared as text in the raw reply, since a number that is parsed and printed again may
// change its spelling: 1.50 would become 1.5.
TEST(StdioHost, RequestIdsAreEchoedDigitForDigit) {
  E2eApp app;
  // Each pair holds the id as written in the request and the JSON value under which the reply is
  // looked up. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so
  // the lookup value is a double while the reply must still show every digit.
  const std::vector<std::pair<std::string, json>> ids = {
      {"-99999999999999999999", -1e20},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.50", 1.5},
      {"1e2", 100.0},
      {"-0.0", -0.0},
      {"7", 7},
      {"\"x\"", "x"},
  };
  for (const auto& [text, value] : ids) {
    app.send_line(R"({"id":)" + text + R"(,"cmd":"settings_get","args":{"key":"k"}})");
    // The setting `k` is never written, so the result is null and the id is the only part of the
    // reply that differs between rounds.
    EXPECT_EQ(app.wait_reply(value).raw, R"({"id":)" + text + R"(,"ok":null})");
  }
  app.send_line(R"({"id":-99999999999999999999,"args":{}})");  // refused requests too
  EXPECT_EQ(app.wait_reply(-1e20).raw, R"({"id":-99999999999999999999,"err":"invalid request: \"cmd\" must be a text"})");
  EXPECT_EQ(app.close(), 0);
}

TEST(StdioHost, SlowAsyncCommandDoesNotHoldUpOthers) {
  E2eApp app;
  // The slow command runs until the test opens its gate, however loaded the machine.
  std::int64_t slow = app.send("test_gate_wait_async", {{"name", "slow"}});
  // Sent while the first command is held at its gate, so it can finish only if the two run side by
  // side.
  std::int64_t quick_async = app.send("test_sleep_async", {{"ms", 1}});
  // The synchronous command answers while the slow one still runs.
  EXPECT_EQ(app.call("settings_get", {{"key", "nothing.here"}}), nullptr);
  // This looks without waiting: an empty result means that the slow command has not answered yet.
  // Without this check, the quick answer above could have come after the slow one.
  EXPECT_FALSE(app.poll_reply(slow).has_value());
  // A second asynchronous command is not queued behind the first either.
  EXPECT_EQ(app.wait_reply(quick_async).value, 1);
  EXPECT_FALSE(app.poll_reply(slow).has_value());
  // The gate is opened only after both checks that the slow command is still pending. Opened
  // earlier, it would let that command finish and make those checks fail by chance.
  EXPECT_EQ(app.call("test_gate_open", {{"name", "slow"}}), nullptr);
  EXPECT_EQ(app.wait_reply(slow).value, true);
}

// The command is still sleeping when the input ends, and its reply must be written before the
// program exits.
TEST(StdioHost, EndOfInputWaitsForRunningAsyncCommands) {
  E2eApp app;
  std::int64_t id = app.send("test_sleep_async", {{"ms", 400}});
  EXPECT_EQ(app.close(), 0);
  // The program has already exited here, so there is nothing left to wait for: the reply either
  // arrived before the end or is lost.
  auto r = app.poll_reply(id);
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, 400);
}

TEST(StdioHost, EventsAreLinesOfTheirOwn) {
  E2eApp app;
  app.call("test_emit_event", {{"name", "scan_progress"}, {"payload", {{"done", 1}}}});
  app.call("test_emit_event", {{"name", "scan_progress"}, {"payload", {{"done", 2}}}});
  app.call("test_emit_event", {{"name", "scan_progress"}, {"payload", {{"done", 3}}}});
  // Waiting takes events in order and uses them up. This takes 1, the next wait passes over 2 and
  // takes 3, and so the third wait finds nothing and throws after its 200 ms. The full list still
  // holds all of them, which is why its front is the event with 1.
  EXPECT_EQ(app.wait_event("scan_progress")["done"], 1);
  EXPECT_EQ(app.wait_event_where("scan_progress", [](const json& p) { return p["done"] == 3; })["done"], 3);
  EXPECT_THROW(app.wait_event("scan_progress", std::chrono::milliseconds(200)), std::runtime_error);
  EXPECT_EQ(app.events("scan_progress").front().raw, R"({"event":"scan_progress","payload":{"done":1}})");
}

// The commands built so far, one per line, sorted. Wiring a command's
// handler means adding its name here.
// ---- built commands: begin ----
const std::set<std::string> kBuiltCommands = {
    "activity_list",
    "activity_record",
    "add_to_album",
    "add_watch_folder",
    "ai_best_of_burst",
    "ai_build_scene_embeddings",
    "ai_capabilities",
    "ai_cluster_faces_now",
    "ai_discard_person",
    "ai_enqueue_all",
    "ai_enqueue_kind",
    "ai_face_crop",
    "ai_face_crops_batch",
    "ai_face_crops_prewarm",
    "ai_faces_of_person",
    "ai_list_ai_tags",
    "ai_list_persons",
    "ai_list_things",
    "ai_magic_eraser",
    "ai_merge_persons",
    "ai_model_download",
    "ai_model_remove",
    "ai_models_dir_default",
    "ai_models_list",
    "ai_name_person",
    "ai_photo_tags",
    "ai_photos_of_person",
    "ai_photos_with_label",
    "ai_photos_with_tag",
    "ai_queue_clear_done",
    "ai_queue_is_paused",
    "ai_queue_set_paused",
    "ai_queue_stats",
    "ai_reindex_clip",
    "ai_remove_ai_tag",
    "ai_remove_background",
    "ai_scene_tag_library",
    "ai_score_photo",
    "ai_semantic_search",
    "ai_set_cover_face",
    "ai_sky_replace",
    "ai_split_faces_to_new_person",
    "ai_style_transfer",
    "ai_unblur",
    "album_clear_password",
    "album_is_protected",
    "album_set_password",
    "album_verify_password",
    "assign_tag",
    "authenticate_source",
    "backfill_photo_orientations",
    "backfill_video_dimensions",
    "backup_export_library",
    "backup_import_library",
    "batch_rename",
    "burst_to_gif",
    "cancel_sync",
    "count_photos",
    "create_album",
    "create_library",
    "create_share",
    "create_source",
    "create_tag",
    "decoy_check_pin",
    "decoy_disable",
    "decoy_mark",
    "decoy_set_pin",
    "delete_album",
    "delete_custom_metadata",
    "delete_provider_credentials",
    "delete_source",
    "detect_bursts",
    "diagnostics_log_path",
    "diagnostics_log_tail",
    "diagnostics_send_report",
    "editor_auto_enhance",
    "editor_histogram",
    "editor_render_preview",
    "edits_copy_paste",
    "empty_trash_now",
    "ensure_thumbnails_batch",
    "evaluate_smart_album",
    "export_photo",
    "export_photos",
    "ffmpeg_available",
    "find_duplicates",
    "geocode",
    "geocode_and_save",
    "get_exif",
    "get_latest_edit",
    "get_location",
    "get_memories",
    "get_photo",
    "get_photos",
    "get_stats",
    "get_thumbnail",
    "get_thumbs_root",
    "import_apple_photos",
    "import_folder",
    "import_google_takeout",
    "import_lightroom",
    "library_check_online",
    "library_set_mount_root",
    "list_albums",
    "list_burst_photos",
    "list_bursts",
    "list_cloud_providers",
    "list_custom_metadata",
    "list_geo_points",
    "list_libraries",
    "list_pinned_memories",
    "list_provider_credentials",
    "list_shares",
    "list_source_albums",
    "list_sources",
    "list_tags",
    "list_watch_folders",
    "live_photo_bounce",
    "live_photo_export_gif",
    "live_photo_export_still",
    "live_photo_export_video",
    "live_photo_loop",
    "locked_pin_set",
    "locked_pin_verify",
    "move_to_trash",
    "on_this_day",
    "pause_source",
    "perf_cache_clear",
    "perf_cache_enforce_cap",
    "perf_cache_get_cap",
    "perf_cache_set_cap",
    "perf_disk_usage",
    "perf_on_battery",
    "perf_set_throttle",
    "photo_tags",
    "pick_burst",
    "pin_clear",
    "pin_is_set",
    "pin_memory",
    "pin_set",
    "pin_verify",
    "preset_apply_to_photos",
    "preset_create",
    "preset_delete",
    "preset_list",
    "preset_rename",
    "print_to_pdf",
    "query_photo_ids",
    "query_photos",
    "query_photos_mini",
    "query_photos_page",
    "read_xmp_sidecar",
    "rebake_all_thumbnails",
    "remove_from_album",
    "remove_watch_folder",
    "rename_album",
    "render_memory_reel",
    "render_qr",
    "reorder_album_photos",
    "rescan_library",
    "restore_from_trash",
    "revert_edits",
    "revoke_share",
    "rotate_photos",
    "save_edit",
    "save_provider_credentials",
    "screenshot_block",
    "search_fts",
    "set_album_cover",
    "set_album_location",
    "set_album_sort",
    "set_capture_date",
    "set_color_label",
    "set_custom_metadata",
    "set_favorite",
    "set_flag",
    "set_gps",
    "set_hidden",
    "set_locked",
    "set_metadata",
    "set_rating",
    "set_source_filters",
    "set_tag_parent",
    "set_wallpaper",
    "settings_get",
    "settings_set",
    "shift_capture_date",
    "snapshot_delete",
    "snapshot_list",
    "snapshot_save",
    "start_sync",
    "sync_complete_pairing",
    "sync_create_pairing",
    "sync_discovered_peers",
    "sync_enable",
    "sync_list_devices",
    "sync_queue_clear_done",
    "sync_queue_list",
    "sync_selective_photos",
    "sync_status",
    "sync_unpair",
    "template_apply",
    "template_create",
    "template_delete",
    "template_list",
    "unassign_tag",
    "ungroup_burst",
    "unpin_memory",
    "video_extract_frame",
    "video_speed",
    "video_stabilize",
    "video_trim",
    "virtual_copy_create",
    "virtual_copy_list",
    "volume_add",
    "volume_backfill_ids",
    "volume_check",
    "volume_list",
    "volume_remove",
    "volume_set_default",
    "write_xmp_sidecar",
};
// ---- built commands: end ----

// A payload that passes the catalogue's checks of a command (parsed from its
// `glimmerdeck commands` line): every argument given a value of its type.
json valid_arguments(const std::string& line) {
  // The line is split at tabs. The fourth column describes the arguments, and a line with fewer
  // columns or with "none" there gives an empty object.
  std::vector<std::string> cols;
  std::istringstream in(line);
  for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
  json args = json::object();
  if (cols.size() < 4 || cols[3] == "none") return args;
  std::string list = cols[3];
  // Arguments are separated by "; ". With "id integer; name text", 21 characters long, the first
  // item ends at 10 and the next starts at 12. The last one ends at 21, which moves `at` to 23 and
  // stops the loop.
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find("; ", at);
    if (end == std::string::npos) end = list.size();
    std::string arg = list.substr(at, end - at);
    at = end + 2;
    // The key ends at the first space and the rest is the type, which may hold spaces itself, as
    // in "array of integers".
    std::string key = arg.substr(0, arg.find(' '));
    std::string type = arg.substr(arg.find(' ') + 1);
    // A note in parentheses after the type is cut off. Without one, find returns npos and the type
    // stays whole.
    type = type.substr(0, type.find(" ("));
    // The types are matched by their full text, except objects, which are known by the ending "
    // object". The length test must come before that comparison, since size() - 7 would wrap
    // around for a shorter type. Whatever matches no branch gets the integer 1, so a new kind of
    // type in the catalogue needs a branch of its own if 1 does not suit it.
    if (type == "text") args[key] = "x";
    else if (type == "boolean") args[key] = false;
    else if (type == "number") args[key] = 0.5;
    else if (type == "array of integers") args[key] = json::array({1});
    else if (type == "array of texts") args[key] = json::array({"x"});
    else if (type.size() > 7 && type.compare(type.size() - 7, 7, " object") == 0) args[key] = json::object();
    else args[key] = 1;  // the integer types
  }
  return args;
}

TEST(StdioHost, BuiltCommandsAnswerAndTheRestAreNotAvailableYet) {
  // The names come from the program's own catalogue, so a command added there is tested without
  // being written here, apart from the count below.
  RunResult listing = run_glimmerdeck({"commands"});
  ASSERT_EQ(listing.exit_code, 0);
  std::vector<std::string> names, lines;
  std::istringstream in(listing.out);
  for (std::string line; std::getline(in, line);) {
    // `names` and `lines` are filled together, so one index finds a command's name and its full
    // line in the loops below.
    names.push_back(line.substr(0, line.find('\t')));
    lines.push_back(line);
  }
  // The size of the catalogue is fixed here, so adding or removing a command must change this
  // number too.
  ASSERT_EQ(names.size(), 221u);
  // The loops further down walk the catalogue and not this set, so a misspelt entry in the set
  // would otherwise only show up as its real command missing.
  for (const auto& b : kBuiltCommands)
    EXPECT_NE(std::find(names.begin(), names.end(), b), names.end()) << b << " is not in the catalogue";

  E2eApp app;
  // Every request is sent before the first reply is read. Replies may therefore arrive in any
  // order, and each is found by the id kept at its command's index.
  std::vector<std::int64_t> ids;
  // Built commands get an empty argument object: they either run or name
  // their first missing key. The rest get arguments that pass the catalogue's
  // checks, so that only the missing handler can answer.
  for (std::size_t i = 0; i < names.size(); ++i)
    ids.push_back(app.send(names[i], kBuiltCommands.count(names[i]) ? json::object() : valid_arguments(lines[i])));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The limit is generous because all the commands are outstanding at once, and a reply may have
    // to wait for others' work.
    Reply r = app.wait_reply(ids[i], std::chrono::seconds(300));
    const std::string not_available = "Other: not available yet: " + names[i];
    if (kBuiltCommands.count(names[i])) {
      // Success needs no further check. A failure is fine too, such as a missing key, unless its
      // text says that the command is unknown or has no handler.
      if (!r.ok) {
        EXPECT_NE(r.error_text(), "Command " + names[i] + " not found") << r.raw;
        EXPECT_NE(r.error_text(), not_available) << r.raw;
      }
    } else {
      // This guards the other direction: a handler wired without adding its name to the set fails
      // here, so the set cannot fall behind the program.
      EXPECT_FALSE(r.ok) << names[i] << " answered although it is not in the list of built commands: " << r.raw;
      EXPECT_EQ(r.error_text(), not_available) << r.raw;
    }
  }
}

// The exit code tells the outcomes apart: 0 for a result, 1 for an error answered by the command
// or its lookup, 2 when the command line itself cannot be used.
TEST(Invoke, PrintsTheReplyAndExitsWithItsOutcome) {
  testkit::E2eOptions opts;
  auto ok = run_glimmerdeck({"invoke", "settings_get", R"({"key":"no.such.key"})"}, opts);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "null\n");

  auto bad = run_glimmerdeck({"invoke", "get_photo", "{}"}, opts);
  EXPECT_EQ(bad.exit_code, 1);
  // An error is printed as a JSON text, quotes included, and on standard output like a result.
  // Only the exit code tells the two apart.
  EXPECT_EQ(bad.out, "\"invalid args `id` for command `get_photo`: command get_photo missing required key id\"\n");

  // No payload is given at all, and the name is still what gets reported.
  auto unknown = run_glimmerdeck({"invoke", "get_photoz"}, opts);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "\"Command get_photoz not found\"\n");

  // The payload is not JSON, so no command is reached and the code is 2, not the 1 of a refused
  // command.
  auto not_json = run_glimmerdeck({"invoke", "settings_get", "{key:"}, opts);
  EXPECT_EQ(not_json.exit_code, 2);

  // Events go to standard error, the reply alone to standard output.
  auto ev = run_glimmerdeck({"invoke", "test_emit_event", R"({"name":"tray:import","payload":null})"}, opts);
  EXPECT_EQ(ev.exit_code, 0);
  EXPECT_EQ(ev.out, "null\n");
  // A search and not an equality, so other lines on standard error do not matter.
  EXPECT_NE(ev.err.find(R"({"event":"tray:import","payload":null})"), std::string::npos);

  EXPECT_EQ(run_glimmerdeck({"bogus"}, opts).exit_code, 2);
}

TEST(Invoke, StateSurvivesBetweenRunsInOneHome) {
  testkit::TempDir home;
  E2eOptions opts;
  // Both runs are given the same home. They are separate processes, so the value can pass between
  // them only through what the first one left on disk.
  opts.home = home.path();
  // If the write failed, the read below would prove nothing, so the test stops here.
  ASSERT_EQ(run_glimmerdeck({"invoke", "settings_set", R"({"key":"k","value":"v"})"}, opts).exit_code, 0);
  auto r = run_glimmerdeck({"invoke", "settings_get", R"({"key":"k"})"}, opts);
  EXPECT_EQ(r.out, "\"v\"\n");
}

}  // namespace
}  // namespace glimmerdeck::testkit
