// The catalogue table. One row per command: name, shape (S synchronous,
// A asynchronous, I inline), injected parameters, and the argument keys in
// the order the command reads them. Argument notation: key:type with type
// one of i64 i32 u32 u64 f64 str bool i64[] str[] {Record}; "?" marks an
// optional key, "=text" the default the command applies when it is absent.
#include "commands/catalogue.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

namespace glimmerdeck::commands {

namespace {

struct Row {
  const char* name;
  char shape;
  const char* injected;  // comma-separated
  const char* args;      // blank-separated
};

constexpr char S = 'S', A = 'A', I = 'I';

// clang-format off
constexpr Row kRows[] = {
    // Application core
    {"activity_list", S, "state", "limit:i64?=50"},
    {"activity_record", S, "state", "kind:str title:str payload:str?"},
    {"add_watch_folder", I, "state", "libraryId:i64 path:str"},
    {"diagnostics_log_path", S, "", ""},
    {"diagnostics_log_tail", S, "", "lines:u64?=200"},
    {"diagnostics_send_report", A, "state", "description:str includeLog:bool?=true"},
    {"list_watch_folders", I, "state", ""},
    {"perf_on_battery", S, "", ""},
    {"perf_set_throttle", S, "", "maxCpuPct:u32 pauseOnBattery:bool"},
    {"remove_watch_folder", I, "state", "id:i64"},
    {"set_wallpaper", S, "", "path:str"},
    {"settings_get", S, "state", "key:str"},
    {"settings_set", S, "state", "key:str value:str"},
    // Photo library and queries
    {"assign_tag", S, "state", "photoIds:i64[] tagId:i64"},
    {"backfill_photo_orientations", A, "state", ""},
    {"backfill_video_dimensions", A, "state", ""},
    {"count_photos", S, "state", "filter:{PhotoFilter}"},
    {"create_library", I, "state", "name:str rootPath:str"},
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
    {"import_apple_photos", A, "app,state", "libraryId:i64 libraryPath:str"},
    {"import_folder", A, "app,state", "libraryId:i64 path:str"},
    {"import_google_takeout", A, "app,state", "libraryId:i64 takeoutPath:str"},
    {"import_lightroom", A, "app,state", "libraryId:i64 catalogPath:str photosRoot:str?"},
    {"library_check_online", S, "state", "libraryId:i64"},
    {"library_set_mount_root", S, "state", "libraryId:i64 newRoot:str"},
    {"list_custom_metadata", S, "state", "photoId:i64"},
    {"move_to_trash", S, "state", "photoIds:i64[]"},
    {"perf_cache_clear", S, "state", ""},
    {"perf_cache_enforce_cap", S, "state", "capMb:u64?"},
    {"perf_cache_get_cap", S, "state", ""},
    {"perf_cache_set_cap", S, "state", "capMb:u64"},
    {"perf_disk_usage", S, "state,app", ""},
    {"read_xmp_sidecar", S, "", "path:str"},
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
    {"volume_add", S, "state", "libraryId:i64 rootPath:str label:str"},
    {"volume_backfill_ids", S, "state", ""},
    {"volume_check", S, "state", "volumeId:i64"},
    {"volume_list", S, "state", "libraryId:i64"},
    {"volume_remove", S, "state", "volumeId:i64"},
    {"volume_set_default", S, "state", "volumeId:i64"},
    {"write_xmp_sidecar", S, "", "path:str data:{XmpData}"},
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
    {"burst_to_gif", A, "", "photoPaths:str[] dst:str fps:u32 maxDim:u32"},
    {"ffmpeg_available", S, "", ""},
    {"get_memories", I, "state", ""},
    {"list_pinned_memories", S, "state", ""},
    {"live_photo_bounce", A, "", "motionPath:str dst:str"},
    {"live_photo_export_gif", A, "", "motionPath:str dst:str fps:u32 maxDim:u32"},
    {"live_photo_export_still", A, "", "motionPath:str timeS:f64 dst:str"},
    {"live_photo_export_video", A, "", "motionPath:str dst:str"},
    {"live_photo_loop", A, "", "motionPath:str dst:str count:u32"},
    {"on_this_day", S, "state", ""},
    {"pin_memory", S, "state", "memory:{Memory}"},
    {"render_memory_reel", A, "", "opts:{ReelOptions}"},
    {"unpin_memory", S, "state", "id:i64"},
    {"video_extract_frame", A, "", "src:str timeS:f64 dst:str"},
    {"video_speed", A, "", "opts:{SpeedOptions}"},
    {"video_stabilize", A, "", "src:str dst:str"},
    {"video_trim", A, "", "opts:{TrimOptions}"},
    // Export, print and backup
    {"backup_export_library", S, "app,state", "libraryId:i64 destZip:str"},
    {"backup_import_library", S, "app", "backupZip:str originalsRoot:str"},
    {"export_photo", A, "state", "photoId:i64 destPath:str applyEdits:bool"},
    {"export_photos", A, "state", "photoIds:i64[] destDir:str spec:{ExportSpec} asZip:bool"},
    {"print_to_pdf", A, "", "req:{PrintRequest} dst:str"},
    // LAN server, sharing and device sync
    {"create_share", S, "state", "photoIds:i64[] password:str?"},
    {"list_shares", S, "state", ""},
    {"render_qr", S, "", "url:str dst:str sizePx:u32"},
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

ArgType parse_type(std::string_view t, std::string& record) {
  static const std::map<std::string_view, ArgType> kTypes = {
      {"i64", ArgType::I64},  {"i32", ArgType::I32},   {"u32", ArgType::U32},
      {"u64", ArgType::U64},  {"f64", ArgType::F64},   {"str", ArgType::Text},
      {"bool", ArgType::Bool}, {"i64[]", ArgType::I64List}, {"str[]", ArgType::TextList}};
  if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
    record = std::string(t.substr(1, t.size() - 2));
    return ArgType::Record;
  }
  auto it = kTypes.find(t);
  if (it == kTypes.end()) throw std::logic_error(fmt::format("catalogue: unknown type {}", t));
  return it->second;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto p = s.find(sep);
    auto part = s.substr(0, p);
    if (!part.empty()) out.push_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

ArgEntry parse_arg(std::string_view text) {
  ArgEntry a;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) throw std::logic_error(fmt::format("catalogue: bad argument {}", text));
  a.key = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (auto eq = rest.find('='); eq != std::string_view::npos) {
    a.default_text = std::string(rest.substr(eq + 1));
    rest = rest.substr(0, eq);
  }
  if (!rest.empty() && rest.back() == '?') {
    a.optional = true;
    rest.remove_suffix(1);
  }
  a.type = parse_type(rest, a.record);
  return a;
}

std::vector<CommandEntry> build() {
  std::vector<CommandEntry> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    CommandEntry c;
    c.name = r.name;
    c.shape = r.shape == 'A' ? Shape::Async : r.shape == 'I' ? Shape::Inline : Shape::Sync;
    for (auto inj : split(r.injected, ',')) c.injected.emplace_back(inj);
    for (auto arg : split(r.args, ' ')) c.args.push_back(parse_arg(arg));
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].name == out[i].name) throw std::logic_error("catalogue: duplicate " + out[i].name);
  return out;
}

}  // namespace

std::span<const CommandEntry> catalogue() {
  static const std::vector<CommandEntry> kCatalogue = build();
  return kCatalogue;
}

const CommandEntry* find_command(std::string_view name) {
  auto all = catalogue();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const CommandEntry& c, std::string_view n) { return c.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view shape_name(Shape s) {
  switch (s) {
    case Shape::Sync: return "sync";
    case Shape::Async: return "async";
    case Shape::Inline: return "inline";
  }
  return "sync";
}

std::string arg_type_text(const ArgEntry& a) {
  switch (a.type) {
    case ArgType::I64: return "integer";
    case ArgType::I32: return "32-bit integer";
    case ArgType::U32: return "unsigned 32-bit integer";
    case ArgType::U64: return "unsigned integer";
    case ArgType::F64: return "number";
    case ArgType::Text: return "text";
    case ArgType::Bool: return "boolean";
    case ArgType::I64List: return "array of integers";
    case ArgType::TextList: return "array of texts";
    case ArgType::Record: return a.record + " object";
  }
  return "";
}

std::string catalogue_line(const CommandEntry& c) {
  std::string injected;
  for (const auto& i : c.injected) injected += (injected.empty() ? "" : ", ") + i;
  std::string args;
  for (const auto& a : c.args) {
    if (!args.empty()) args += "; ";
    args += fmt::format("{} {}", a.key, arg_type_text(a));
    if (a.optional && a.default_text.empty()) args += " (optional)";
    if (a.optional && !a.default_text.empty()) args += fmt::format(" (optional, default {})", a.default_text);
  }
  return fmt::format("{}\t{}\t{}\t{}", c.name, shape_name(c.shape), injected.empty() ? "-" : injected,
                     args.empty() ? "none" : args);
}

}  // namespace glimmerdeck::commands
