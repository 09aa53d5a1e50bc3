// Wrappers of the system services: CPU throttle, battery, wallpaper, recent
// activity, diagnostics and the watch-folder list.
#include "commands/registry.h"
#include "diagnostics/activity.h"
#include "diagnostics/diagnostics.h"
#include "import/watch_folders.h"
#include "throttle/throttle.h"
#include "platform/battery.h"
#include "platform/wallpaper.h"
#include "util/text.h"

namespace glimmerdeck::commands {

// Registers the commands for throttling, battery state, wallpaper, the activity log, diagnostics
// and watch folders. Platform and throttle calls use no database, and neither do the log path and
// log tail. Activity entries and the folder list are handled on a connection locked here, whereas
// sending a report and adding or removing a watch folder receive the database object and are
// called with no lock held. Several arguments are optional, and their defaults are set in the
// handlers.
void register_system_commands(Registry& r) {
  r.add<"perf_set_throttle">([](Context&, const auto& args) -> Json {
    auto max_cpu_pct = args.u32("maxCpuPct"_key);
    auto pause_on_battery = args.boolean("pauseOnBattery"_key);
    throttle::perf_set_throttle(max_cpu_pct, pause_on_battery);
    return nullptr;
  });
  r.add<"perf_on_battery">([](Context&, const auto&) -> Json { return platform::on_battery(); });
  r.add<"set_wallpaper">([](Context&, const auto& args) -> Json {
    // input() returns more than a path, and only its path member is needed for the wallpaper.
    auto path = args.input("path"_key).path;
    platform::set_desktop_wallpaper(path);
    return nullptr;
  });

  r.add<"activity_record">([](Context& ctx, const auto& args) -> Json {
    auto kind = args.str("kind"_key);
    auto title = args.str("title"_key);
    auto payload = args.opt_str("payload"_key);
    auto conn = ctx.state.db->lock();
    return diagnostics::record_activity(*conn, kind, title, payload);
  });
  r.add<"activity_list">([](Context& ctx, const auto& args) -> Json {
    // A missing limit means 50 entries; a given one is passed on as it is.
    auto limit = args.opt_i64("limit"_key).value_or(50);
    auto conn = ctx.state.db->lock();
    // json_array is given the converter for a single entry, and the list is converted while the
    // lock is still held.
    return json_array(diagnostics::list_activity(*conn, limit), diagnostics::activity_entry_json);
  });

  r.add<"diagnostics_log_path">([](Context&, const auto&) -> Json {
    return util::path_text(diagnostics::diagnostics_log_file());
  });
  r.add<"diagnostics_log_tail">([](Context&, const auto& args) -> Json {
    // The default of 200 lines applies only when the argument is missing.
    auto lines = args.opt_u64("lines"_key).value_or(200);
    return diagnostics::diagnostics_log_tail(diagnostics::diagnostics_log_file(), lines);
  });
  r.add<"diagnostics_send_report">([](Context& ctx, const auto& args) -> Json {
    auto description = args.str("description"_key);
    // Leaving the argument out includes the log. An explicit false is kept, because value_or
    // replaces only an empty optional.
    auto include_log = args.opt_bool("includeLog"_key).value_or(true);
    return diagnostics::send_diagnostics_report(*ctx.state.db, description, include_log);
  });

  r.add<"list_watch_folders">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return json_array(import::list_watch_folders(*conn), import::watch_folder_json);
  });
  r.add<"add_watch_folder">([](Context& ctx, const auto& args) -> Json {
    auto library_id = args.i64("libraryId"_key);
    auto path = args.path("path"_key);
    // No connection is locked here, as the call gets the database object itself, and its result
    // becomes the reply.
    return import::add_and_watch_folder(*ctx.state.db, library_id, path);
  });
  r.add<"remove_watch_folder">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    import::remove_and_release_watch_folder(*ctx.state.db, id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
