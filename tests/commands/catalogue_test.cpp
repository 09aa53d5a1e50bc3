// The catalogue against the command tables as written down for the front end:
// every name, shape, injected parameter and argument key, in read order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "commands/catalogue.h"
#include "commands/registry.h"
#include "support/e2e.h"

namespace glimmerdeck::commands {
namespace {

// name, shape, injected ("-" none), arguments ("none" none), as the tables read.
const std::vector<std::string> kExpected = {
    "activity_list\tsync\tstate\tlimit integer (optional, default 50)",
    "activity_record\tsync\tstate\tkind text; title text; payload text (optional)",
    "add_watch_folder\tinline\tstate\tlibraryId integer; path text",
    "diagnostics_log_path\tsync\t-\tnone",
    "diagnostics_log_tail\tsync\t-\tlines unsigned integer (optional, default 200)",
    "diagnostics_send_report\tasync\tstate\tdescription text; includeLog boolean (optional, default true)",
    "list_watch_folders\tinline\tstate\tnone",
    "perf_on_battery\tsync\t-\tnone",
    "perf_set_throttle\tsync\t-\tmaxCpuPct unsigned 32-bit integer; pauseOnBattery boolean",
    "remove_watch_folder\tinline\tstate\tid integer",
    "set_wallpaper\tsync\t-\tpath text",
    "settings_get\tsync\tstate\tkey text",
    "settings_set\tsync\tstate\tkey text; value text",
    "assign_tag\tsync\tstate\tphotoIds array of integers; tagId integer",
    "backfill_photo_orientations\tasync\tstate\tnone",
    "backfill_video_dimensions\tasync\tstate\tnone",
    "count_photos\tsync\tstate\tfilter PhotoFilter object",
    "create_library\tinline\tstate\tname text; rootPath text",
    "create_tag\tsync\tstate\tname text; color text (optional)",
    "get_photo\tsync\tstate\tid integer",
    "get_photos\tsync\tstate\tids array of integers",
    "get_stats\tsync\tstate\tnone",
    "list_geo_points\tinline\tstate\tlimit integer (optional, default 50000)",
    "list_libraries\tinline\tstate\tnone",
    "list_tags\tsync\tstate\tnone",
    "photo_tags\tsync\tstate\tphotoId integer",
    "query_photo_ids\tsync\tstate\tfilter PhotoFilter object",
    "query_photos\tsync\tstate\tfilter PhotoFilter object",
    "query_photos_mini\tsync\tstate\tfilter PhotoFilter object",
    "query_photos_page\tsync\tstate\tfilter PhotoFilter object; cursor PhotoCursor object (optional); pageSize integer (optional)",
    "rotate_photos\tasync\tstate\tphotoIds array of integers; deltaDegrees 32-bit integer",
    "search_fts\tinline\tstate\tquery text; limit integer (optional, default 200)",
    "set_color_label\tsync\tstate\tphotoId integer; value 32-bit integer (optional)",
    "set_favorite\tsync\tstate\tphotoId integer; value boolean",
    "set_flag\tsync\tstate\tphotoIds array of integers; flag 32-bit integer",
    "set_hidden\tsync\tstate\tphotoId integer; value boolean",
    "set_rating\tsync\tstate\tphotoIds array of integers; rating 32-bit integer",
    "set_tag_parent\tsync\tstate\ttagId integer; parentTagId integer (optional)",
    "unassign_tag\tsync\tstate\tphotoIds array of integers; tagId integer",
    "batch_rename\tsync\tstate\tphotoIds array of integers; pattern text",
    "delete_custom_metadata\tsync\tstate\tid integer",
    "empty_trash_now\tsync\tstate\tnone",
    "ensure_thumbnails_batch\tasync\tstate\tphotoIds array of integers; sizeKey text",
    "geocode\tsync\t-\tlat number; lng number",
    "geocode_and_save\tsync\tstate\tphotoId integer; lat number; lng number",
    "get_exif\tsync\tstate\tphotoId integer",
    "get_location\tsync\tstate\tphotoId integer",
    "get_thumbnail\tasync\tstate\tphotoId integer; sizeKey text",
    "get_thumbs_root\tsync\tstate\tnone",
    "import_apple_photos\tasync\tapp, state\tlibraryId integer; libraryPath text",
    "import_folder\tasync\tapp, state\tlibraryId integer; path text",
    "import_google_takeout\tasync\tapp, state\tlibraryId integer; takeoutPath text",
    "import_lightroom\tasync\tapp, state\tlibraryId integer; catalogPath text; photosRoot text (optional)",
    "library_check_online\tsync\tstate\tlibraryId integer",
    "library_set_mount_root\tsync\tstate\tlibraryId integer; newRoot text",
    "list_custom_metadata\tsync\tstate\tphotoId integer",
    "move_to_trash\tsync\tstate\tphotoIds array of integers",
    "perf_cache_clear\tsync\tstate\tnone",
    "perf_cache_enforce_cap\tsync\tstate\tcapMb unsigned integer (optional)",
    "perf_cache_get_cap\tsync\tstate\tnone",
    "perf_cache_set_cap\tsync\tstate\tcapMb unsigned integer",
    "perf_disk_usage\tsync\tstate, app\tnone",
    "read_xmp_sidecar\tsync\t-\tpath text",
    "rebake_all_thumbnails\tasync\tstate\tnone",
    "rescan_library\tasync\tapp, state\tlibraryId integer",
    "restore_from_trash\tsync\tstate\tphotoIds array of integers",
    "set_capture_date\tsync\tstate\tphotoIds array of integers; isoDt text",
    "set_custom_metadata\tsync\tstate\tphotoId integer; key text; value text",
    "set_gps\tsync\tstate\tphotoIds array of integers; lat number; lng number",
    "set_metadata\tsync\tstate\tphotoId integer; patch MetadataPatch object",
    "shift_capture_date\tsync\tstate\tphotoIds array of integers; minutes integer",
    "template_apply\tsync\tstate\tphotoIds array of integers; fieldsJson text",
    "template_create\tsync\tstate\tname text; fieldsJson text",
    "template_delete\tsync\tstate\tid integer",
    "template_list\tsync\tstate\tnone",
    "volume_add\tsync\tstate\tlibraryId integer; rootPath text; label text",
    "volume_backfill_ids\tsync\tstate\tnone",
    "volume_check\tsync\tstate\tvolumeId integer",
    "volume_list\tsync\tstate\tlibraryId integer",
    "volume_remove\tsync\tstate\tvolumeId integer",
    "volume_set_default\tsync\tstate\tvolumeId integer",
    "write_xmp_sidecar\tsync\t-\tpath text; data XmpData object",
    "editor_auto_enhance\tasync\tstate\tphotoId integer",
    "editor_histogram\tasync\tstate\tphotoId integer",
    "editor_render_preview\tasync\tstate\tphotoId integer; paramsJson text; maxDim unsigned 32-bit integer",
    "edits_copy_paste\tsync\tstate\tsourceId integer; targetIds array of integers",
    "get_latest_edit\tsync\tstate\tphotoId integer",
    "preset_apply_to_photos\tsync\tstate\tpresetParamsJson text; photoIds array of integers",
    "preset_create\tsync\tstate\tname text; category text (optional); paramsJson text",
    "preset_delete\tsync\tstate\tid integer",
    "preset_list\tsync\tstate\tnone",
    "preset_rename\tsync\tstate\tid integer; name text",
    "revert_edits\tsync\tstate\tphotoId integer",
    "save_edit\tsync\tstate\tphotoId integer; paramsJson text",
    "snapshot_delete\tsync\tstate\tid integer",
    "snapshot_list\tsync\tstate\tphotoId integer",
    "snapshot_save\tsync\tstate\tphotoId integer; name text; paramsJson text",
    "virtual_copy_create\tsync\tstate\tphotoId integer; label text (optional)",
    "virtual_copy_list\tsync\tstate\tphotoId integer",
    "ai_capabilities\tsync\tstate\tnone",
    "ai_cluster_faces_now\tsync\tstate\tnone",
    "ai_discard_person\tsync\tstate\tpersonId integer",
    "ai_enqueue_all\tsync\tstate\tphotoId integer",
    "ai_enqueue_kind\tsync\tstate\tkinds array of texts; photoIds array of integers",
    "ai_face_crop\tsync\tstate\tfaceId integer; size unsigned 32-bit integer (optional, default 160)",
    "ai_face_crops_batch\tsync\tstate\tfaceIds array of integers; size unsigned 32-bit integer (optional, default 160)",
    "ai_face_crops_prewarm\tsync\tstate\tsize unsigned 32-bit integer (optional)",
    "ai_faces_of_person\tsync\tstate\tpersonId integer",
    "ai_list_persons\tsync\tstate\tnone",
    "ai_merge_persons\tsync\tstate\tprimary integer; secondary integer",
    "ai_model_download\tasync\tapp, state\tmodelId text",
    "ai_model_remove\tsync\tstate\tmodelId text",
    "ai_models_dir_default\tsync\t-\tnone",
    "ai_models_list\tsync\tstate\tnone",
    "ai_name_person\tsync\tstate\tpersonId integer; name text",
    "ai_photos_of_person\tsync\tstate\tpersonId integer",
    "ai_queue_clear_done\tsync\tstate\tnone",
    "ai_queue_is_paused\tsync\t-\tnone",
    "ai_queue_set_paused\tsync\t-\tpaused boolean",
    "ai_queue_stats\tsync\tstate\tnone",
    "ai_set_cover_face\tsync\tstate\tpersonId integer; faceId integer",
    "ai_split_faces_to_new_person\tsync\tstate\tfaceIds array of integers",
    "ai_best_of_burst\tsync\tstate\tburstId integer",
    "ai_build_scene_embeddings\tsync\tstate\tnone",
    "ai_list_ai_tags\tsync\tstate\tnone",
    "ai_list_things\tsync\tstate\tkind text (optional)",
    "ai_magic_eraser\tsync\tstate\treq HealRequest object",
    "ai_photo_tags\tsync\tstate\tphotoId integer",
    "ai_photos_with_label\tsync\tstate\tlabel text",
    "ai_photos_with_tag\tsync\tstate\ttagId integer",
    "ai_reindex_clip\tsync\tstate\tnone",
    "ai_remove_ai_tag\tsync\tstate\tphotoId integer; tagId integer",
    "ai_remove_background\tsync\tstate\treq BackgroundRemoveRequest object",
    "ai_scene_tag_library\tsync\tstate\tnone",
    "ai_score_photo\tasync\tstate\tphotoId integer",
    "ai_semantic_search\tasync\tstate\tquery text; k unsigned integer (optional, default 50)",
    "ai_sky_replace\tsync\tstate\treq SkyReplaceRequest object",
    "ai_style_transfer\tsync\tstate\treq StyleTransferRequest object",
    "ai_unblur\tsync\tstate\treq UnblurRequest object",
    "add_to_album\tsync\tstate\talbumId integer; photoIds array of integers",
    "album_clear_password\tsync\tstate\talbumId integer",
    "album_is_protected\tsync\tstate\talbumId integer",
    "album_set_password\tsync\tstate\talbumId integer; password text",
    "album_verify_password\tsync\tstate\talbumId integer; password text",
    "create_album\tsync\tstate\tname text; kind text (optional); ruleJson text (optional); parentId integer (optional)",
    "decoy_check_pin\tsync\tstate\tpin text",
    "decoy_disable\tsync\tstate\tnone",
    "decoy_mark\tsync\tstate\tphotoIds array of integers; visible boolean",
    "decoy_set_pin\tsync\tstate\tpin text",
    "delete_album\tsync\tstate\tid integer",
    "detect_bursts\tasync\tstate\tnone",
    "evaluate_smart_album\tsync\tstate\talbumId integer; limit integer (optional); offset integer (optional)",
    "find_duplicates\tinline\tstate\tsimilarity unsigned 32-bit integer (optional, default 8)",
    "list_albums\tsync\tstate\tnone",
    "list_burst_photos\tsync\tstate\tburstId integer",
    "list_bursts\tsync\tstate\tnone",
    "locked_pin_set\tsync\tstate\tpin text",
    "locked_pin_verify\tsync\tstate\tpin text",
    "pick_burst\tsync\tstate\tburstId integer; photoId integer",
    "pin_clear\tsync\tstate\tnone",
    "pin_is_set\tsync\tstate\tnone",
    "pin_set\tsync\tstate\tpin text",
    "pin_verify\tsync\tstate\tpin text",
    "remove_from_album\tsync\tstate\talbumId integer; photoIds array of integers",
    "rename_album\tsync\tstate\tid integer; name text",
    "reorder_album_photos\tsync\tstate\talbumId integer; photoIds array of integers",
    "screenshot_block\tsync\twindow\tblock boolean",
    "set_album_cover\tsync\tstate\talbumId integer; photoId integer (optional)",
    "set_album_location\tsync\tstate\tid integer; geoLat number (optional); geoLng number (optional); geoLabel text (optional)",
    "set_album_sort\tsync\tstate\talbumId integer; mode text",
    "set_locked\tsync\tstate\tphotoIds array of integers; value boolean",
    "ungroup_burst\tsync\tstate\tburstId integer",
    "burst_to_gif\tasync\t-\tphotoPaths array of texts; dst text; fps unsigned 32-bit integer; maxDim unsigned 32-bit integer",
    "ffmpeg_available\tsync\t-\tnone",
    "get_memories\tinline\tstate\tnone",
    "list_pinned_memories\tsync\tstate\tnone",
    "live_photo_bounce\tasync\t-\tmotionPath text; dst text",
    "live_photo_export_gif\tasync\t-\tmotionPath text; dst text; fps unsigned 32-bit integer; maxDim unsigned 32-bit integer",
    "live_photo_export_still\tasync\t-\tmotionPath text; timeS number; dst text",
    "live_photo_export_video\tasync\t-\tmotionPath text; dst text",
    "live_photo_loop\tasync\t-\tmotionPath text; dst text; count unsigned 32-bit integer",
    "on_this_day\tsync\tstate\tnone",
    "pin_memory\tsync\tstate\tmemory Memory object",
    "render_memory_reel\tasync\t-\topts ReelOptions object",
    "unpin_memory\tsync\tstate\tid integer",
    "video_extract_frame\tasync\t-\tsrc text; timeS number; dst text",
    "video_speed\tasync\t-\topts SpeedOptions object",
    "video_stabilize\tasync\t-\tsrc text; dst text",
    "video_trim\tasync\t-\topts TrimOptions object",
    "backup_export_library\tsync\tapp, state\tlibraryId integer; destZip text",
    "backup_import_library\tsync\tapp\tbackupZip text; originalsRoot text",
    "export_photo\tasync\tstate\tphotoId integer; destPath text; applyEdits boolean",
    "export_photos\tasync\tstate\tphotoIds array of integers; destDir text; spec ExportSpec object; asZip boolean",
    "print_to_pdf\tasync\t-\treq PrintRequest object; dst text",
    "create_share\tsync\tstate\tphotoIds array of integers; password text (optional)",
    "list_shares\tsync\tstate\tnone",
    "render_qr\tsync\t-\turl text; dst text; sizePx unsigned 32-bit integer",
    "revoke_share\tsync\tstate\ttoken text",
    "sync_complete_pairing\tsync\tstate\tcode text; peerDeviceId text; peerName text; peerPublicKey text; peerIp text",
    "sync_create_pairing\tsync\tstate\tnone",
    "sync_discovered_peers\tsync\t-\tnone",
    "sync_enable\tsync\tstate\tenabled boolean",
    "sync_list_devices\tsync\tstate\tnone",
    "sync_queue_clear_done\tsync\tstate\tnone",
    "sync_queue_list\tsync\tstate\tlimit integer (optional, default 100)",
    "sync_selective_photos\tsync\tstate\tnone",
    "sync_status\tsync\tstate\tnone",
    "sync_unpair\tsync\tstate\tdeviceId text",
    "authenticate_source\tasync\tstate\tsourceId integer",
    "cancel_sync\tsync\tapp\tsourceId integer",
    "create_source\tsync\tstate\tlibraryId integer; provider text; displayName text",
    "delete_provider_credentials\tsync\tstate\tprovider text",
    "delete_source\tsync\tstate, app\tsourceId integer",
    "list_cloud_providers\tsync\t-\tnone",
    "list_provider_credentials\tsync\tstate\tnone",
    "list_source_albums\tsync\tstate\tsourceId integer",
    "list_sources\tsync\tstate\tlibraryId integer",
    "pause_source\tsync\tstate\tsourceId integer; paused boolean",
    "save_provider_credentials\tsync\tstate\tprovider text; clientId text; redirectUri text (optional)",
    "set_source_filters\tsync\tstate\tsourceId integer; syncMode text; filters SyncFilters object",
    "start_sync\tasync\tapp, state\tlibraryId integer; sourceId integer",
};

// Compares what the program prints with the table above, line by line. A command that is added,
// removed or changed in shape, injected parameters or arguments needs its row changed here too,
// and a new or removed one also changes the counts at the end of the test.
TEST(Catalogue, ListingMatchesTheTablesExactly) {
  // The listing is taken from a run of the program and not from catalogue(), so the way a row is
  // turned into text is tested together with the data.
  testkit::RunResult r = testkit::run_glimmerdeck({"commands"});
  // Without a successful run there is no listing worth comparing, so the test stops here and shows
  // what the program wrote to its error stream.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> listed;
  std::istringstream in(r.out);
  // getline drops the line end, and a last line counts the same with or without one. An empty line
  // in the middle of the output would become an entry of its own and break the comparison.
  for (std::string line; std::getline(in, line);) listed.push_back(line);
  // The table is constant and grouped in the order it was read, so a copy is sorted instead. New
  // rows can therefore go into whichever group they belong to without regard to the alphabet.
  std::vector<std::string> expected = kExpected;
  // Only the expected side is sorted, which makes the order of the printed listing part of the
  // test. Whole lines are compared by byte, tab included: the tab after query_photos (9) is less
  // than the underscore in query_photos_mini (95), so the shorter name comes first.
  std::sort(expected.begin(), expected.end());
  // Vector equality covers the number of lines, their order and their full text, so a doubled
  // command fails just as a missing one does.
  EXPECT_EQ(listed, expected);

  // Counts the printed lines by shape, the second of the four tab-separated columns.
  std::map<std::string, int> shapes;
  for (const auto& line : listed) {
    // For the get_stats row the first tab is at 9 and the second at 14, so the cut starts at 10
    // and takes 14 - 9 - 1 = 4 characters: sync. The second search may use a because declarators
    // are initialized from left to right.
    auto a = line.find('\t'), b = line.find('\t', a + 1);
    // A shape seen for the first time starts at 0 in the map, so the increment needs no check
    // beforehand. A misspelled shape would get an entry of its own and leave one of the expected
    // counts short.
    ++shapes[line.substr(a + 1, b - a - 1)];
  }
  // The counts below add up to this total, 177 + 35 + 9 = 221, so together they leave no room for
  // a line of a fourth shape. They are written as numbers and not derived from the table, which
  // makes a row lost from both sides show up.
  EXPECT_EQ(listed.size(), 221u);
  EXPECT_EQ(shapes["sync"], 177);
  EXPECT_EQ(shapes["async"], 35);
  EXPECT_EQ(shapes["inline"], 9);
}

// Both limits are in use: geocode and pin_set have 7 bytes, and ai_split_faces_to_new_person has
// 28. A longer or shorter name therefore needs the limits, and the name of this test, changed with
// it.
TEST(Catalogue, NamesAreSnakeCaseOfSevenToTwentyEightBytes) {
  // Here the entries come straight from catalogue() inside the test process, without the text form
  // that the listing test reads.
  for (const auto& c : catalogue()) {
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 28u) << c.name;
    // Only the letters a to z and the underscore pass, so a digit, a capital or a hyphen in a name
    // fails. The ranges are written out instead of using islower, whose answer depends on the
    // locale.
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }))
        << c.name;
  }
}

// Lookup gives a pointer to the entry, or null for a name it does not know. The rest of the test
// takes sample entries and checks the typed fields that the printed listing only shows as words.
TEST(Catalogue, LookupIsExactAndRowsCarryTypesAndDefaults) {
  ASSERT_NE(find_command("perf_set_throttle"), nullptr);
  // Three near misses of the name found above: a capital first letter, a trailing space and a bare
  // prefix. Each must give null, so the lookup neither folds case, nor trims, nor completes a
  // name.
  EXPECT_EQ(find_command("Perf_set_throttle"), nullptr);
  EXPECT_EQ(find_command("perf_set_throttle "), nullptr);
  EXPECT_EQ(find_command("perf_set"), nullptr);

  const CommandEntry* page = find_command("query_photos_page");
  // This has to be an ASSERT: an EXPECT would report the null pointer and then go on to
  // dereference it in the next line.
  ASSERT_NE(page, nullptr);
  // The size is settled first because the indexing below is unchecked. The three arguments are
  // filter, cursor and pageSize, in the order of the table row, which puts cursor at index 1.
  ASSERT_EQ(page->args.size(), 3u);
  EXPECT_EQ(page->args[1].key, "cursor");
  EXPECT_EQ(page->args[1].type, ArgType::Record);
  // For a Record argument the type alone does not tell which object is meant; its name is kept in
  // this separate field. The listing joins the two into "PhotoCursor object".
  EXPECT_EQ(page->args[1].record, "PhotoCursor");
  EXPECT_TRUE(page->args[1].optional);

  const CommandEntry* dup = find_command("find_duplicates");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->shape, Shape::Inline);
  EXPECT_EQ(dup->args.at(0).type, ArgType::U32);
  // The default is held as text, not as a number, and is the same 8 that the listing prints after
  // the word default. Unlike plain indexing, at() throws if the argument is missing, which fails
  // the test instead of reading past the end.
  EXPECT_EQ(dup->args.at(0).default_text, "8");

  const CommandEntry* del = find_command("delete_source");
  ASSERT_NE(del, nullptr);
  // The comparison depends on order: this command takes state before app, while start_sync has app
  // before state. Swapping the two in the entry would fail here as well as in the listing.
  EXPECT_EQ(del->injected, (std::vector<std::string>{"state", "app"}));
  // deltaDegrees is the second argument, after photoIds. It is the signed type, printed as "32-bit
  // integer", in contrast to the U32 of find_duplicates, so a turn can be given as a negative
  // number.
  EXPECT_EQ(find_command("rotate_photos")->args.at(1).type, ArgType::I32);

  // Path kinds are texts on the wire, with the kind the dispatcher checks.
  const CommandEntry* frame = find_command("video_extract_frame");
  ASSERT_NE(frame, nullptr);
  // The type stays Text for a path, so the listing shows src as plain text and gives no hint of
  // the path kind. That is why the kinds need checks of their own here.
  EXPECT_EQ(frame->args.at(0).type, ArgType::Text);
  EXPECT_EQ(frame->args.at(0).path, PathKind::Input);
  EXPECT_EQ(frame->args.at(0).input_noun, "video");
  // Index 2 is dst; index 1 is the number timeS, which lies between the two paths. One command can
  // thus have an input and an output path, each marked on its own argument.
  EXPECT_EQ(frame->args.at(2).path, PathKind::Output);
  const CommandEntry* gif = find_command("burst_to_gif");
  ASSERT_NE(gif, nullptr);
  // photoPaths is a list of texts, yet it carries a single path kind like the lone src above, so
  // the kind belongs to the argument as a whole and not to its elements.
  EXPECT_EQ(gif->args.at(0).type, ArgType::TextList);
  EXPECT_EQ(gif->args.at(0).path, PathKind::Input);
  // Index 2 is photosRoot, the optional last argument after libraryId and catalogPath. It has a
  // third kind, Root, apart from Input and Output.
  EXPECT_EQ(find_command("import_lightroom")->args.at(2).path, PathKind::Root);
  // Both arguments are objects, so their type cannot tell them apart; the flag does. It is set for
  // the req object of print_to_pdf and clear for the data object of write_xmp_sidecar, even though
  // that command takes a path in its other argument.
  EXPECT_TRUE(find_command("print_to_pdf")->args.at(0).record_has_files);
  EXPECT_FALSE(find_command("write_xmp_sidecar")->args.at(1).record_has_files);
}

// The check runs one way: each registered name must be in the catalogue. A catalogue command that
// has no handler does not fail this loop.
TEST(Registry, EveryRegisteredHandlerIsACatalogueCommand) {
  Registry r;
  // add throws for an unknown or repeated name, as shown further down, so one bad registration
  // already fails here. The loop after it then confirms the names through find_command.
  ASSERT_NO_THROW(register_all_commands(r));
  for (const auto& name : r.names()) EXPECT_NE(find_command(name), nullptr) << name;

  // A second, empty registry is used because settings_get may already be taken in the first, and
  // the add that has to succeed would then throw.
  Registry typo;
  // One letter too many makes the name unknown to the catalogue, and add refuses it at once
  // instead of waiting for a call. The lambdas name Json as their return type so that nullptr
  // becomes a JSON null.
  EXPECT_THROW(typo.add("settings_gett", [](Context&, const Args&) -> Json { return nullptr; }), AppError);
  // The same handler under the right name must be accepted, which shows that the refusal above was
  // about the name. It also sets up the duplicate for the next line.
  typo.add("settings_get", [](Context&, const Args&) -> Json { return nullptr; });
  // A repeated name is an error and does not replace the earlier handler without notice, so two
  // modules cannot both claim one command.
  EXPECT_THROW(typo.add("settings_get", [](Context&, const Args&) -> Json { return nullptr; }), AppError);
}

}  // namespace
}  // namespace glimmerdeck::commands
