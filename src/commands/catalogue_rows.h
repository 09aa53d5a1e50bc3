#pragma once
// The catalogue's rows as compile-time data: the one place each command's
// name, shape, injected parameters and argument keys are written. The
// catalogue (catalogue.h) builds its entries from these rows at start-up, and
// a handler's typed view (command_args.h) checks each key it reads against
// its row while the wrapper is compiled. Included only by commands/ sources.
//
// Argument notation: key:type, blank-separated, in the order the command
// reads them, with type one of
//   i64 i32 u32 u64 f64 str bool i64[] str[] {Record}
//   path        a file or folder name, read absolute and lexically normal
//   root        a path that later paths are matched under (empty refused)
//   out         a file the command writes: the dispatcher runs the
//               destination guard on it, with the command's inputs
//   in.NOUN     a file the command reads: the dispatcher opens and checks it
//               as "the NOUN" before the handler runs
//   in.NOUN[]   a list of such files
// "?" marks an optional key, "=text" the default the command applies when it
// is absent. Path kinds are texts on the wire and are listed as such.
#include <cstddef>
#include <string_view>

namespace glimmerdeck::commands::rows {

struct Row {
  std::string_view name;
  char shape;                 // S synchronous, A asynchronous, I inline
  std::string_view injected;  // comma-separated
  std::string_view args;      // blank-separated
};

inline constexpr char S = 'S', A = 'A', I = 'I';

// clang-format off
inline constexpr Row kRows[] = {
    // Application core
    {"activity_list", S, "state", "limit:i64?=50"},
    {"activity_record", S, "state", "kind:str title:str payload:str?"},
    {"add_watch_folder", I, "state", "libraryId:i64 path:path"},
    {"diagnostics_log_path", S, "", ""},
    {"diagnostics_log_tail", S, "", "lines:u64?=200"},
    {"diagnostics_send_report", A, "state", "description:str includeLog:bool?=true"},
    {"list_watch_folders", I, "state", ""},
    {"perf_on_battery", S, "", ""},
    {"perf_set_throttle", S, "", "maxCpuPct:u32 pauseOnBattery:bool"},
    {"remove_watch_folder", I, "state", "id:i64"},
    {"set_wallpaper", S, "", "path:in.wallpaper"},
    {"settings_get", S, "state", "key:str"},
    {"settings_set", S, "state", "key:str value:str"},
    // Photo library and queries
    {"assign_tag", S, "state", "photoIds:i64[] tagId:i64"},
    {"backfill_photo_orientations", A, "state", ""},
    {"backfill_video_dimensions", A, "state", ""},
    {"count_photos", S, "state", "filter:{PhotoFilter}"},
    {"create_library", I, "state", "name:str rootPath:root"},
    {"create_tag", S, "state", "name:str color:str?"},
    {"get_photo", S, "state", "id:i64"},
    {"get_photos", S, "state", "ids:i64[]"},
    {"get_stats", S, "state", ""},
    {"list_geo_points", I, "state", "limit:i64?=50000"},
    {"list_libraries", I, "state", ""},
    {"list_tags", S, "state", ""},
    {"photo_tags", S, "state", "photoId:i64"},
    {"query_photo_ids", S, "state", "filter:{PhotoFilter}"},
    {"query_photos", S, "state", "filter:{PhotoFilter}"},
    {"query_photos_mini", S, "state", "filter:{PhotoFilter}"},
    {"query_photos_page", S, "state", "filter:{PhotoFilter} cursor:{PhotoCursor}? pageSize:i64?"},
    {"rotate_photos", A, "state", "photoIds:i64[] deltaDegrees:i32"},
    {"search_fts", I, "state", "query:str limit:i64?=200"},
    {"set_color_label", S, "state", "photoId:i64 value:i32?"},
    {"set_favorite", S, "state", "photoId:i64 value:bool"},
    {"set_flag", S, "state", "photoIds:i64[] flag:i32"},
    {"set_hidden", S, "state", "photoId:i64 value:bool"},
    {"set_rating", S, "state", "photoIds:i64[] rating:i32"},
    {"set_tag_parent", S, "state", "tagId:i64 parentTagId:i64?"},
    {"unassign_tag", S, "state", "photoIds:i64[] tagId:i64"},
    // Import, metadata and thumbnails
    {"batch_rename", S, "state", "photoIds:i64[] pattern:str"},
    {"delete_custom_metadata", S, "state", "id:i64"},
    {"empty_trash_now", S, "state", ""},
    {"ensure_thumbnails_batch", A, "state", "photoIds:i64[] sizeKey:str"},
    {"geocode", S, "", "lat:f64 lng:f64"},
    {"geocode_and_save", S, "state", "photoId:i64 lat:f64 lng:f64"},
    {"get_exif", S, "state", "photoId:i64"},
    {"get_location", S, "state", "photoId:i64"},
    {"get_thumbnail", A, "state", "photoId:i64 sizeKey:str"},
    {"get_thumbs_root", S, "state", ""},
    {"import_apple_photos", A, "app,state", "libraryId:i64 libraryPath:root"},
    {"import_folder", A, "app,state", "libraryId:i64 path:path"},
    {"import_google_takeout", A, "app,state", "libraryId:i64 takeoutPath:path"},
    {"import_lightroom", A, "app,state", "libraryId:i64 catalogPath:in.catalog photosRoot:root?"},
    {"library_check_online", S, "state", "libraryId:i64"},
    {"library_set_mount_root", S, "state", "libraryId:i64 newRoot:root"},
    {"list_custom_metadata", S, "state", "photoId:i64"},
    {"move_to_trash", S, "state", "photoIds:i64[]"},
    {"perf_cache_clear", S, "state", ""},
    {"perf_cache_enforce_cap", S, "state", "capMb:u64?"},
    {"perf_cache_get_cap", S, "state", ""},
    {"perf_cache_set_cap", S, "state", "capMb:u64"},
    {"perf_disk_usage", S, "state,app", ""},
    {"read_xmp_sidecar", S, "", "path:in.sidecar"},
    {"rebake_all_thumbnails", A, "state", ""},
    {"rescan_library", A, "app,state", "libraryId:i64"},
    {"restore_from_trash", S, "state", "photoIds:i64[]"},
    {"set_capture_date", S, "state", "photoIds:i64[] isoDt:str"},
    {"set_custom_metadata", S, "state", "photoId:i64 key:str value:str"},
    {"set_gps", S, "state", "photoIds:i64[] lat:f64 lng:f64"},
    {"set_metadata", S, "state", "photoId:i64 patch:{MetadataPatch}"},
    {"shift_capture_date", S, "state", "photoIds:i64[] minutes:i64"},
    {"template_apply", S, "state", "photoIds:i64[] fieldsJson:str"},
    {"template_create", S, "state", "name:str fieldsJson:str"},
    {"template_delete", S, "state", "id:i64"},
    {"template_list", S, "state", ""},
    {"volume_add", S, "state", "libraryId:i64 rootPath:root label:str"},
    {"volume_backfill_ids", S, "state", ""},
    {"volume_check", S, "state", "volumeId:i64"},
    {"volume_list", S, "state", "libraryId:i64"},
    {"volume_remove", S, "state", "volumeId:i64"},
    {"volume_set_default", S, "state", "volumeId:i64"},
    {"write_xmp_sidecar", S, "", "path:out data:{XmpData}"},
    // Editor
    {"editor_auto_enhance", A, "state", "photoId:i64"},
    {"editor_histogram", A, "state", "photoId:i64"},
    {"editor_render_preview", A, "state", "photoId:i64 paramsJson:str maxDim:u32"},
    {"edits_copy_paste", S, "state", "sourceId:i64 targetIds:i64[]"},
    {"get_latest_edit", S, "state", "photoId:i64"},
    {"preset_apply_to_photos", S, "state", "presetParamsJson:str photoIds:i64[]"},
    {"preset_create", S, "state", "name:str category:str? paramsJson:str"},
    {"preset_delete", S, "state", "id:i64"},
    {"preset_list", S, "state", ""},
    {"preset_rename", S, "state", "id:i64 name:str"},
    {"revert_edits", S, "state", "photoId:i64"},
    {"save_edit", S, "state", "photoId:i64 paramsJson:str"},
    {"snapshot_delete", S, "state", "id:i64"},
    {"snapshot_list", S, "state", "photoId:i64"},
    {"snapshot_save", S, "state", "photoId:i64 name:str paramsJson:str"},
    {"virtual_copy_create", S, "state", "photoId:i64 label:str?"},
    {"virtual_copy_list", S, "state", "photoId:i64"},
    // AI platform and faces
    {"ai_capabilities", S, "state", ""},
    {"ai_cluster_faces_now", S, "state", ""},
    {"ai_discard_person", S, "state", "personId:i64"},
    {"ai_enqueue_all", S, "state", "photoId:i64"},
    {"ai_enqueue_kind", S, "state", "kinds:str[] photoIds:i64[]"},
    {"ai_face_crop", S, "state", "faceId:i64 size:u32?=160"},
    {"ai_face_crops_batch", S, "state", "faceIds:i64[] size:u32?=160"},
    {"ai_face_crops_prewarm", S, "state", "size:u32?"},
    {"ai_faces_of_person", S, "state", "personId:i64"},
    {"ai_list_persons", S, "state", ""},
    {"ai_merge_persons", S, "state", "primary:i64 secondary:i64"},
    {"ai_model_download", A, "app,state", "modelId:str"},
    {"ai_model_remove", S, "state", "modelId:str"},
    {"ai_models_dir_default", S, "", ""},
    {"ai_models_list", S, "state", ""},
    {"ai_name_person", S, "state", "personId:i64 name:str"},
    {"ai_photos_of_person", S, "state", "personId:i64"},
    {"ai_queue_clear_done", S, "state", ""},
    {"ai_queue_is_paused", S, "", ""},
    {"ai_queue_set_paused", S, "", "paused:bool"},
    {"ai_queue_stats", S, "state", ""},
    {"ai_set_cover_face", S, "state", "personId:i64 faceId:i64"},
    {"ai_split_faces_to_new_person", S, "state", "faceIds:i64[]"},
    // AI search, tagging and image tools
    {"ai_best_of_burst", S, "state", "burstId:i64"},
    {"ai_build_scene_embeddings", S, "state", ""},
    {"ai_list_ai_tags", S, "state", ""},
    {"ai_list_things", S, "state", "kind:str?"},
    {"ai_magic_eraser", S, "state", "req:{HealRequest}"},
    {"ai_photo_tags", S, "state", "photoId:i64"},
    {"ai_photos_with_label", S, "state", "label:str"},
    {"ai_photos_with_tag", S, "state", "tagId:i64"},
    {"ai_reindex_clip", S, "state", ""},
    {"ai_remove_ai_tag", S, "state", "photoId:i64 tagId:i64"},
    {"ai_remove_background", S, "state", "req:{BackgroundRemoveRequest}"},
    {"ai_scene_tag_library", S, "state", ""},
    {"ai_score_photo", A, "state", "photoId:i64"},
    {"ai_semantic_search", A, "state", "query:str k:u64?=50"},
    {"ai_sky_replace", S, "state", "req:{SkyReplaceRequest}"},
    {"ai_style_transfer", S, "state", "req:{StyleTransferRequest}"},
    {"ai_unblur", S, "state", "req:{UnblurRequest}"},
    // Organisation and privacy
    {"add_to_album", S, "state", "albumId:i64 photoIds:i64[]"},
    {"album_clear_password", S, "state", "albumId:i64"},
    {"album_is_protected", S, "state", "albumId:i64"},
    {"album_set_password", S, "state", "albumId:i64 password:str"},
    {"album_verify_password", S, "state", "albumId:i64 password:str"},
    {"create_album", S, "state", "name:str kind:str? ruleJson:str? parentId:i64?"},
    {"decoy_check_pin", S, "state", "pin:str"},
    {"decoy_disable", S, "state", ""},
    {"decoy_mark", S, "state", "photoIds:i64[] visible:bool"},
    {"decoy_set_pin", S, "state", "pin:str"},
    {"delete_album", S, "state", "id:i64"},
    {"detect_bursts", A, "state", ""},
    {"evaluate_smart_album", S, "state", "albumId:i64 limit:i64? offset:i64?"},
    {"find_duplicates", I, "state", "similarity:u32?=8"},
    {"list_albums", S, "state", ""},
    {"list_burst_photos", S, "state", "burstId:i64"},
    {"list_bursts", S, "state", ""},
    {"locked_pin_set", S, "state", "pin:str"},
    {"locked_pin_verify", S, "state", "pin:str"},
    {"pick_burst", S, "state", "burstId:i64 photoId:i64"},
    {"pin_clear", S, "state", ""},
    {"pin_is_set", S, "state", ""},
    {"pin_set", S, "state", "pin:str"},
    {"pin_verify", S, "state", "pin:str"},
    {"remove_from_album", S, "state", "albumId:i64 photoIds:i64[]"},
    {"rename_album", S, "state", "id:i64 name:str"},
    {"reorder_album_photos", S, "state", "albumId:i64 photoIds:i64[]"},
    {"screenshot_block", S, "window", "block:bool"},
    {"set_album_cover", S, "state", "albumId:i64 photoId:i64?"},
    {"set_album_location", S, "state", "id:i64 geoLat:f64? geoLng:f64? geoLabel:str?"},
    {"set_album_sort", S, "state", "albumId:i64 mode:str"},
    {"set_locked", S, "state", "photoIds:i64[] value:bool"},
    {"ungroup_burst", S, "state", "burstId:i64"},
    // Memories and video
    {"burst_to_gif", A, "", "photoPaths:in.photo[] dst:out fps:u32 maxDim:u32"},
    {"ffmpeg_available", S, "", ""},
    {"get_memories", I, "state", ""},
    {"list_pinned_memories", S, "state", ""},
    {"live_photo_bounce", A, "", "motionPath:in.video dst:out"},
    {"live_photo_export_gif", A, "", "motionPath:in.video dst:out fps:u32 maxDim:u32"},
    {"live_photo_export_still", A, "", "motionPath:in.video timeS:f64 dst:out"},
    {"live_photo_export_video", A, "", "motionPath:in.video dst:out"},
    {"live_photo_loop", A, "", "motionPath:in.video dst:out count:u32"},
    {"on_this_day", S, "state", ""},
    {"pin_memory", S, "state", "memory:{Memory}"},
    {"render_memory_reel", A, "", "opts:{ReelOptions}"},
    {"unpin_memory", S, "state", "id:i64"},
    {"video_extract_frame", A, "", "src:in.video timeS:f64 dst:out"},
    {"video_speed", A, "", "opts:{SpeedOptions}"},
    {"video_stabilize", A, "", "src:in.video dst:out"},
    {"video_trim", A, "", "opts:{TrimOptions}"},
    // Export, print and backup
    {"backup_export_library", S, "app,state", "libraryId:i64 destZip:out"},
    {"backup_import_library", S, "app", "backupZip:in.backup originalsRoot:path"},
    {"export_photo", A, "state", "photoId:i64 destPath:path applyEdits:bool"},
    {"export_photos", A, "state", "photoIds:i64[] destDir:path spec:{ExportSpec} asZip:bool"},
    {"print_to_pdf", A, "", "req:{PrintRequest} dst:out"},
    // LAN server, sharing and device sync
    {"create_share", S, "state", "photoIds:i64[] password:str?"},
    {"list_shares", S, "state", ""},
    {"render_qr", S, "", "url:str dst:out sizePx:u32"},
    {"revoke_share", S, "state", "token:str"},
    {"sync_complete_pairing", S, "state", "code:str peerDeviceId:str peerName:str peerPublicKey:str peerIp:str"},
    {"sync_create_pairing", S, "state", ""},
    {"sync_discovered_peers", S, "", ""},
    {"sync_enable", S, "state", "enabled:bool"},
    {"sync_list_devices", S, "state", ""},
    {"sync_queue_clear_done", S, "state", ""},
    {"sync_queue_list", S, "state", "limit:i64?=100"},
    {"sync_selective_photos", S, "state", ""},
    {"sync_status", S, "state", ""},
    {"sync_unpair", S, "state", "deviceId:str"},
    // Cloud sources
    {"authenticate_source", A, "state", "sourceId:i64"},
    {"cancel_sync", S, "app", "sourceId:i64"},
    {"create_source", S, "state", "libraryId:i64 provider:str displayName:str"},
    {"delete_provider_credentials", S, "state", "provider:str"},
    {"delete_source", S, "state,app", "sourceId:i64"},
    {"list_cloud_providers", S, "", ""},
    {"list_provider_credentials", S, "state", ""},
    {"list_source_albums", S, "state", "sourceId:i64"},
    {"list_sources", S, "state", "libraryId:i64"},
    {"pause_source", S, "state", "sourceId:i64 paused:bool"},
    {"save_provider_credentials", S, "state", "provider:str clientId:str redirectUri:str?"},
    {"set_source_filters", S, "state", "sourceId:i64 syncMode:str filters:{SyncFilters}"},
    {"start_sync", A, "app,state", "libraryId:i64 sourceId:i64"},
};
// clang-format on

// Records whose readers declare files (RecordReader::input, output, …):
// the dispatcher's path gate waits for such a record to be read before it
// checks the command's files, and only these are read with a reader that
// declares files.
inline constexpr std::string_view kRecordsWithFiles[] = {
    "BackgroundRemoveRequest", "HealRequest", "PrintRequest",  "ReelOptions",   "SkyReplaceRequest",
    "SpeedOptions",            "StyleTransferRequest",         "TrimOptions",   "UnblurRequest",
};

// Whether a row type "{Name}" is a record whose reader declares files.
constexpr bool record_has_files(std::string_view type) {
  if (type.size() < 3 || type.front() != '{' || type.back() != '}') return false;
  for (std::string_view r : kRecordsWithFiles)
    if (type.substr(1, type.size() - 2) == r) return true;
  return false;
}

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One argument as the notation writes it; `found` is false for a key the row
// lacks.
struct ArgText {
  bool found = false;
  std::string_view key;
  std::string_view type;  // "i64", "{PhotoFilter}", "in.video[]", ...
  bool optional = false;
  std::string_view default_text;
};

// Parses one "key:type?=default" item; an item without ':' has no type.
constexpr ArgText parse_arg(std::string_view text) {
  ArgText a;
  a.found = true;
  const std::size_t colon = text.find(':');
  a.key = text.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
    a.default_text = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
  }
  if (!rest.empty() && rest.back() == '?') {
    a.optional = true;
    rest.remove_suffix(1);
  }
  a.type = rest;
  return a;
}

// Takes the next blank-separated item off `rest`; false when none is left.
constexpr bool next_item(std::string_view& rest, std::string_view& item, char sep = ' ') {
  while (!rest.empty() && rest.front() == sep) rest.remove_prefix(1);
  if (rest.empty()) return false;
  const std::size_t end = rest.find(sep);
  item = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return true;
}

// The index of the row named `name` in kRows, or kNone.
constexpr std::size_t row_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].name == name) return i;
  return kNone;
}

// The argument `key` of row `row` (found == false when the row lacks it).
constexpr ArgText find_arg(std::size_t row, std::string_view key) {
  if (row >= std::size(kRows)) return {};
  std::string_view rest = kRows[row].args, item;
  while (next_item(rest, item)) {
    ArgText a = parse_arg(item);
    if (a.key == key) return a;
  }
  return {};
}

// Path kinds of the notation.
constexpr bool is_input(std::string_view type) { return type.starts_with("in."); }
constexpr bool is_list(std::string_view type) { return type.ends_with("[]"); }
// "video" of "in.video" and of "in.video[]".
constexpr std::string_view input_noun(std::string_view type) {
  std::string_view noun = type.substr(3);
  if (is_list(noun)) noun.remove_suffix(2);
  return noun;
}

}  // namespace glimmerdeck::commands::rows
