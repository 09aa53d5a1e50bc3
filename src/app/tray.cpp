/*
 * Describes the tray menu as plain data and turns its choices into window, event and exit actions.
 * build_tray() bundles the icon settings with two handlers and hands both to a backend. The ids
 * set in tray_menu() are the strings handle_tray_menu() compares, so the two must change together.
 * At start-up the backend is the headless one, whose install() throws, so that step ends in a
 * logged warning.
 */
#include "app/tray.h"

#include <cstdlib>

#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::app {

namespace {
TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
  TrayMenuItem it;
  it.id = std::move(id);
  it.label = std::move(label);
  it.enabled = enabled;
  return it;
}
TrayMenuItem separator() {
  TrayMenuItem it;
  it.kind = TrayMenuItem::Kind::Separator;
  return it;
}
}  // namespace

void HeadlessTrayBackend::install(const TrayIconConfig&, TrayHandlers) {
  throw convert_framework_error("no system tray host is available");
}

std::vector<TrayMenuItem> tray_menu() {
  TrayMenuItem recent;
  recent.kind = TrayMenuItem::Kind::Submenu;
  recent.id = "tray_recent";
  recent.label = "Recent";
  // Nothing fills the submenu after it is built; it always shows this entry.
  recent.children.push_back(item("tray_recent_empty", "(none yet)", false));
  return {
      item("tray_show", "Open GlimmerDeck"),
      item("tray_import", "Import folder\u2026"),
      item("tray_memories", "Memories"),
      item("tray_library", "Library"),
      separator(),
      item("tray_recent_label", "Recent activity", false),
      std::move(recent),
      separator(),
      item("tray_quit", "Quit"),
  };
}

TrayIconConfig tray_icon_config(const TrayApp& app) {
  TrayIconConfig icon;
  icon.id = kTrayIconId;
  icon.tooltip = kTrayTooltip;
  icon.menu = tray_menu();
  icon.image = app.default_window_icon;
  return icon;
}

void show_main_window(TrayApp& app) {
  if (!app.show_main_window) return;  // no window labelled "main"
  try {
    app.show_main_window();
  } catch (...) {
    // Showing or focusing may fail; the tray carries on.
  }
}

void handle_tray_menu(TrayApp& app, std::string_view item_id) {
  // The event goes out even when showing the window failed, since show_main_window() swallows
  // that: "tray_import" tries the window, then emits "tray:import" with a null payload.
  auto show_and_emit = [&](std::string_view event) {
    show_main_window(app);
    if (!app.events) return;
    try {
      app.events->emit(event, nullptr);
    } catch (...) {
      // A failed emit is ignored: nobody is required to listen.
    }
  };
  // Ids without a branch, such as the separators' empty one, do nothing.
  if (item_id == "tray_quit") {
    if (app.exit)
      app.exit(0);
    else
      std::exit(0);
  } else if (item_id == "tray_show") {
    show_main_window(app);
  } else if (item_id == "tray_import") {
    show_and_emit("tray:import");
  } else if (item_id == "tray_library") {
    show_and_emit("tray:library");
  } else if (item_id == "tray_memories") {
    show_and_emit("tray:memories");
  }
}

void handle_tray_icon(TrayApp& app, const TrayIconEvent& event) {
  // A left click arrives as Down, then Up; reacting to Up alone shows the window once per click.
  if (event.type == TrayIconEvent::Type::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    show_main_window(app);
}

void build_tray(std::shared_ptr<TrayApp> app, TrayBackend& backend) {
  // A snapshot: a window icon set later does not reach the backend, while the handlers see later
  // changes through the shared app.
  TrayIconConfig icon = tray_icon_config(*app);
  TrayHandlers handlers;
  handlers.on_menu = [app](std::string_view id) { handle_tray_menu(*app, id); };
  handlers.on_icon = [app](const TrayIconEvent& ev) { handle_tray_icon(*app, ev); };
  backend.install(icon, std::move(handlers));
}

void build_tray_at_startup(std::shared_ptr<core::EventSink> events) {
  // Only events is filled in, so with these handlers the window step is skipped and Quit falls
  // back to std::exit.
  auto app = std::make_shared<TrayApp>();
  app->events = std::move(events);
  HeadlessTrayBackend backend;
  try {
    build_tray(app, backend);
  } catch (const AppError& e) {
    core::logger("glimmerdeck_lib")->warn("tray build failed: {}", e.printed());
  }
}

}  // namespace glimmerdeck::app
