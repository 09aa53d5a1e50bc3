#pragma once
// The tray icon and its menu, as a model: items, order, labels and the
// actions of each choice. A backend shows the model on a tray host; without
// one (the headless backend) building fails and the program runs without a tray.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "imaging/image.h"

namespace glimmerdeck::app {

struct TrayMenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  std::vector<TrayMenuItem> children;  // submenu entries
};

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;       // top to bottom
  std::optional<imaging::Image> image;  // the default window icon, when there is one
};

// The mouse event on the icon, as a tray host reports it.
struct TrayIconEvent {
  enum class Type { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Type type = Type::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// What the tray's handlers may do to the application.
struct TrayApp {
  std::shared_ptr<core::EventSink> events;
  // Brings the main window forward; empty when there is no window.
  std::function<void()> show_main_window;
  // Ends the process with the code (default: std::exit).
  std::function<void(int)> exit;
  std::optional<imaging::Image> default_window_icon;
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// A tray host. install() shows the icon and wires the handlers; it throws
// AppError (Other) when the host refuses.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void install(const TrayIconConfig& icon, TrayHandlers handlers) = 0;
};

// The backend of a session without a tray host: install() always fails.
class HeadlessTrayBackend final : public TrayBackend {
 public:
  void install(const TrayIconConfig& icon, TrayHandlers handlers) override;
};

inline constexpr std::string_view kTrayIconId = "glimmerdeck-tray";
inline constexpr std::string_view kTrayTooltip = "GlimmerDeck";

// The menu in display order.
std::vector<TrayMenuItem> tray_menu();
// The icon, menu and image that build_tray hands to the backend.
TrayIconConfig tray_icon_config(const TrayApp& app);

// Builds the tray on the backend; the handlers keep `app` alive.
void build_tray(std::shared_ptr<TrayApp> app, TrayBackend& backend);
// A menu choice: show/quit/emit "tray:import", "tray:library", "tray:memories".
void handle_tray_menu(TrayApp& app, std::string_view item_id);
// A left-button release on the icon shows the main window; nothing else does anything.
void handle_tray_icon(TrayApp& app, const TrayIconEvent& event);
void show_main_window(TrayApp& app);

// Start-up step: builds the tray on the headless backend, logging
// "tray build failed: {}" at warn when it cannot be built.
void build_tray_at_startup(std::shared_ptr<core::EventSink> events);

}  // namespace glimmerdeck::app
