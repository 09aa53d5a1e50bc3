/*
 * Fills a registry by calling the registration function of every feature in turn. The functions
 * are declared here and defined in the features' own wrapper files, so a missing definition shows
 * up when the program is linked. A new feature needs both a declaration and a call: with the
 * declaration alone the program still builds, but its commands are never registered.
 */
#include "commands/registry.h"

namespace glimmerdeck::commands {

// Each feature's wrappers file defines one of these.
void register_settings_commands(Registry& r);
void register_photos_commands(Registry& r);
void register_tags_commands(Registry& r);
void register_libraries_commands(Registry& r);
void register_system_commands(Registry& r);
void register_import_commands(Registry& r);
void register_volumes_commands(Registry& r);
void register_thumbnails_commands(Registry& r);
void register_trash_commands(Registry& r);
void register_rotation_commands(Registry& r);
void register_memories_commands(Registry& r);
void register_video_commands(Registry& r);
void register_albums_commands(Registry& r);
void register_duplicates_commands(Registry& r);
void register_bursts_commands(Registry& r);
void register_share_commands(Registry& r);
void register_privacy_commands(Registry& r);
void register_metadata_commands(Registry& r);
void register_editor_records_commands(Registry& r);
void register_ai_platform_commands(Registry& r);
void register_export_commands(Registry& r);
void register_ai_quality_commands(Registry& r);
void register_persons_commands(Registry& r);
void register_face_crops_commands(Registry& r);
void register_editor_render_commands(Registry& r);
void register_print_commands(Registry& r);
void register_backup_commands(Registry& r);
void register_cloud_commands(Registry& r);
void register_heal_commands(Registry& r);
void register_ai_search_commands(Registry& r);
void register_sync_commands(Registry& r);

// Must run once per registry. A second run on the same one throws at the first name that is
// already there, and any exception stops the remaining features from being registered.
void register_all_commands(Registry& r) {
  // Handlers are stored in a map by name, so the order of these calls does not affect lookup. It
  // only decides which error is met first when several registrations are wrong.
  register_settings_commands(r);
  register_photos_commands(r);
  register_tags_commands(r);
  register_libraries_commands(r);
  register_system_commands(r);
  register_import_commands(r);
  register_volumes_commands(r);
  register_thumbnails_commands(r);
  register_trash_commands(r);
  register_rotation_commands(r);
  register_memories_commands(r);
  register_video_commands(r);
  register_albums_commands(r);
  register_duplicates_commands(r);
  register_bursts_commands(r);
  register_share_commands(r);
  register_privacy_commands(r);
  register_metadata_commands(r);
  register_editor_records_commands(r);
  register_ai_platform_commands(r);
  register_export_commands(r);
  register_ai_quality_commands(r);
  register_persons_commands(r);
  register_face_crops_commands(r);
  register_editor_render_commands(r);
  register_print_commands(r);
  register_backup_commands(r);
  register_cloud_commands(r);
  register_heal_commands(r);
  register_ai_search_commands(r);
  // This call does more than add handlers: it also gives the sync code its readers for photo
  // filters and cursors, so leaving it out affects the mobile route too.
  register_sync_commands(r);
}

}  // namespace glimmerdeck::commands
