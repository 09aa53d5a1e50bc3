/*
 * Checks the tray menu, its mouse handling and its failure behaviour without a real tray host.
 * Most tests start from a Rig, whose constructor gives a TrayApp recording callbacks and then
 * calls build_tray, which passes the icon description and the handlers to the fake backend through
 * install. A test then acts as the user through choose or mouse, and the stored handlers carry the
 * call into the app. The effects are read back as a count of shown windows, a list of events and a
 * list of exit codes. Until install has run, the backend has no handlers to call.
 */
#include "app/tray.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace glimmerdeck::app {
namespace {

using Kind = TrayMenuItem::Kind;

// A tray host that keeps what it was given and lets the test choose items
// the way a user would: disabled items cannot be chosen.
class FakeTrayBackend : public TrayBackend {
 public:
  void install(const TrayIconConfig& icon, TrayHandlers handlers) override {
    icon_ = icon;
    handlers_ = std::move(handlers);
    installed_ = true;
  }
  // Tells whether a user could have picked the item. An unknown id, a disabled item, a separator
  // or a submenu title gives false and never reaches on_menu; true says nothing about what the
  // handler did.
  bool choose(std::string_view id) {
    const TrayMenuItem* it = find(icon_.menu, id);
    if (!it || !it->enabled || it->kind != Kind::Item) return false;
    handlers_.on_menu(id);
    return true;
  }
  void mouse(TrayIconEvent ev) { handlers_.on_icon(ev); }
  const TrayIconConfig& icon() const { return icon_; }
  bool installed() const { return installed_; }

 private:
  // Searches depth first, so an item inside a submenu is found by id too: tray_recent_empty is
  // reached through the children of tray_recent. The pointer leads into icon_.menu and is good
  // only until install assigns icon_ again.
  static const TrayMenuItem* find(const std::vector<TrayMenuItem>& items, std::string_view id) {
    for (const auto& it : items) {
      if (it.id == id) return &it;
      if (auto* sub = find(it.children, id)) return sub;
    }
    return nullptr;
  }
  TrayIconConfig icon_;
  TrayHandlers handlers_;
  bool installed_ = false;
};

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override { events.emplace_back(std::string(name), payload); }
  std::vector<std::pair<std::string, Json>> events;
};

// The callbacks capture this, so a Rig has to stay where it was built: a copied or moved one would
// leave them counting into the old object.
struct Rig {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TrayApp> app = std::make_shared<TrayApp>();
  FakeTrayBackend backend;
  int shown = 0;
  std::vector<int> exits;
  Rig() {
    app->events = sink;
    app->show_main_window = [this] { ++shown; };
    app->exit = [this](int code) { exits.push_back(code); };
    build_tray(app, backend);
  }
};

TEST(Tray, MenuItemsInDisplayOrder) {
  Rig rig;
  ASSERT_TRUE(rig.backend.installed());
  const auto& icon = rig.backend.icon();
  EXPECT_EQ(icon.id, "glimmerdeck-tray");
  EXPECT_EQ(icon.tooltip, "GlimmerDeck");
  EXPECT_FALSE(icon.image);  // no default window icon: built anyway

  struct Want {
    Kind kind;
    const char* id;
    const char* label;
    bool enabled;
  } want[] = {
      {Kind::Item, "tray_show", "Open GlimmerDeck", true},
      {Kind::Item, "tray_import", "Import folder\xE2\x80\xA6", true},
      {Kind::Item, "tray_memories", "Memories", true},
      {Kind::Item, "tray_library", "Library", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "tray_recent_label", "Recent activity", false},
      {Kind::Submenu, "tray_recent", "Recent", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "tray_quit", "Quit", true},
  };
  // Stops the test on a size mismatch, because the loop below indexes want by the menu's own size.
  ASSERT_EQ(icon.menu.size(), std::size(want));
  for (std::size_t i = 0; i < icon.menu.size(); ++i) {
    const auto& got = icon.menu[i];
    EXPECT_EQ(got.kind, want[i].kind) << i;
    EXPECT_EQ(got.id, want[i].id) << i;
    EXPECT_EQ(got.label, want[i].label) << i;
    EXPECT_EQ(got.enabled, want[i].enabled) << i;
  }
  // Index 6 is the tray_recent submenu, counting the rows of want from zero.
  const auto& recent = icon.menu[6].children;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, "tray_recent_empty");
  EXPECT_EQ(recent[0].label, "(none yet)");
  EXPECT_FALSE(recent[0].enabled);
}

TEST(Tray, MenuChoices) {
  struct Case {
    const char* id;
    bool choosable;
    int shown;
    const char* event;  // nullptr: none
    bool quits;
  } cases[] = {
      {"tray_show", true, 1, nullptr, false},
      {"tray_import", true, 1, "tray:import", false},
      {"tray_library", true, 1, "tray:library", false},
      {"tray_memories", true, 1, "tray:memories", false},
      {"tray_quit", true, 0, nullptr, true},
      {"tray_recent_label", false, 0, nullptr, false},
      {"tray_recent_empty", false, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    // A new Rig for each case keeps the counts from adding up, so shown is 0 or 1 and events holds
    // at most the one being tested.
    Rig rig;
    EXPECT_EQ(rig.backend.choose(c.id), c.choosable) << c.id;
    EXPECT_EQ(rig.shown, c.shown) << c.id;
    if (c.event) {
      ASSERT_EQ(rig.sink->events.size(), 1u) << c.id;
      EXPECT_EQ(rig.sink->events[0].first, c.event);
      EXPECT_TRUE(rig.sink->events[0].second.is_null());
    } else {
      EXPECT_TRUE(rig.sink->events.empty()) << c.id;
    }
    // Comparing the whole list also catches a second exit call or a code other than 0.
    EXPECT_EQ(rig.exits, c.quits ? std::vector<int>{0} : std::vector<int>{}) << c.id;
  }
  // Even if a host delivered a disabled or unknown item, nothing happens.
  Rig rig;
  // Calls the handler directly, since choose would turn both ids away before they got this far.
  handle_tray_menu(*rig.app, "tray_recent_empty");
  handle_tray_menu(*rig.app, "nonsense");
  EXPECT_EQ(rig.shown, 0);
  EXPECT_TRUE(rig.sink->events.empty());
}

TEST(Tray, OnlyALeftButtonReleaseShowsTheWindow) {
  using E = TrayIconEvent;
  struct Case {
    E ev;
    int shown;
  } cases[] = {
      {{E::Type::Click, E::Button::Left, E::ButtonState::Up}, 1},
      {{E::Type::Click, E::Button::Left, E::ButtonState::Down}, 0},
      {{E::Type::Click, E::Button::Right, E::ButtonState::Up}, 0},
      {{E::Type::Click, E::Button::Middle, E::ButtonState::Up}, 0},
      {{E::Type::DoubleClick, E::Button::Left, E::ButtonState::Up}, 0},
      {{E::Type::Enter, E::Button::Left, E::ButtonState::Up}, 0},
      {{E::Type::Move, E::Button::Left, E::ButtonState::Up}, 0},
      {{E::Type::Leave, E::Button::Left, E::ButtonState::Up}, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.backend.mouse(c.ev);
    EXPECT_EQ(rig.shown, c.shown) << static_cast<int>(c.ev.type) << "/" << static_cast<int>(c.ev.button);
  }
}

TEST(Tray, HandlersNeverFail) {
  Rig rig;
  // Swapped in after build_tray, so the handlers meet it only if they read the callback from the
  // app at the time of the call.
  rig.app->show_main_window = [] { throw std::runtime_error("no window"); };
  struct ThrowingSink : core::EventSink {
    void emit(std::string_view, const Json&) override { throw std::runtime_error("closed"); }
  };
  rig.app->events = std::make_shared<ThrowingSink>();
  // As MenuChoices shows, this item both shows the window and emits an event, so one choice can
  // run into both throwing callbacks.
  EXPECT_NO_THROW(rig.backend.choose("tray_memories"));
  rig.app->show_main_window = nullptr;  // no main window: nothing to show
  rig.app->events = nullptr;
  EXPECT_NO_THROW(rig.backend.choose("tray_import"));
  EXPECT_NO_THROW(rig.backend.mouse({}));
}

TEST(Tray, HeadlessBackendFailsWithAFrameworkError) {
  HeadlessTrayBackend headless;
  try {
    build_tray(std::make_shared<TrayApp>(), headless);
    FAIL() << "a headless session has no tray";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    EXPECT_EQ(e.printed(), "Other: shell: no system tray host is available");
  }
  // Where build_tray reports a missing host by throwing, the startup call has to return normally.
  EXPECT_NO_THROW(build_tray_at_startup(std::make_shared<core::NullEventSink>()));
}

}  // namespace
}  // namespace glimmerdeck::app
