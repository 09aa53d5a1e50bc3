// Wrappers of the library backup and restore (synchronous; each takes the
// main connection's lock only for the steps that need it).
#include "backup/backup.h"
#include "commands/registry.h"
#include "core/paths.h"

namespace glimmerdeck::commands {

void register_backup_commands(Registry& r) {
  r.add<"backup_export_library">([](Context& ctx, const auto& args) -> Json {
    auto library_id = args.i64("libraryId"_key);
    auto dest = args.output("destZip"_key);
    const auto result = backup::export_backup(*ctx.state.db, core::resolve_db_path(), library_id, dest);
    Json out = Json::object();
    out["path"] = result.path;
    out["size_bytes"] = result.size_bytes;
    return out;
  });
  r.add<"backup_import_library">([](Context& ctx, const auto& args) -> Json {
    auto zip = args.input("backupZip"_key).path;
    auto root = args.path("originalsRoot"_key);
    const auto report = backup::import_backup(zip, *ctx.state.db, core::resolve_db_path(), root);
    Json out = Json::object();
    out["photos_in_manifest"] = report.photos_in_manifest;
    out["originals_found"] = report.originals_found;
    out["originals_missing"] = report.originals_missing;
    out["missing_sample"] = report.missing_sample;
    return out;
  });
}

}  // namespace glimmerdeck::commands
