/*
 * Lays out fake power-supply folders in a temporary directory and checks what
 * battery_discharging() and on_battery() make of them. The first answers with an optional, which
 * keeps "unknown" apart from "not discharging"; the second is expected to fold unknown into false.
 */
#include "platform/battery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/temp_home.h"

namespace glimmerdeck::platform {
namespace {

namespace fs = std::filesystem;

// A power-supply class folder: one subfolder per supply with its attributes.
using Supply = std::map<std::string, std::string>;

fs::path make_root(const testkit::TempDir& dir, const std::map<std::string, Supply>& supplies) {
  fs::path root = dir.path() / "power_supply";
  // Made even when there are no supplies, so the empty case tests an existing but empty folder,
  // unlike the missing root below.
  fs::create_directories(root);
  for (const auto& [name, attrs] : supplies) {
    fs::create_directories(root / name);
    // The stream is a temporary: it is flushed and closed at the end of the statement, before
    // anything reads the file.
    for (const auto& [k, v] : attrs) std::ofstream(root / name / k) << v << "\n";
  }
  return root;
}

TEST(Battery, StateFromSupplies) {
  const Supply bat_dis{{"type", "Battery"}, {"status", "Discharging"}};
  const Supply bat_chg{{"type", "Battery"}, {"status", "Charging"}};
  const Supply ac_on{{"type", "Mains"}, {"online", "1"}};
  const Supply ac_off{{"type", "Mains"}, {"online", "0"}};
  const Supply usb_on{{"type", "USB"}, {"online", "1"}};
  // The Device scope marks a battery that powers a peripheral, so its Discharging status must not
  // count for the machine.
  const Supply mouse{{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    std::optional<bool> want;
  } cases[] = {
      {"no supplies: unknown", {}, std::nullopt},
      {"laptop unplugged", {{"BAT0", bat_dis}, {"AC", ac_off}}, true},
      {"laptop plugged in", {{"BAT0", bat_chg}, {"AC", ac_on}}, false},
      {"discharging but mains online", {{"BAT0", bat_dis}, {"AC", ac_on}}, false},
      {"discharging but USB supply online", {{"BAT0", bat_dis}, {"ucsi", usb_on}}, false},
      {"desktop: mains only", {{"AC", ac_on}}, false},
      {"desktop with a wireless mouse battery", {{"AC", ac_on}, {"hid-mouse", mouse}}, false},
      {"only a mouse battery", {{"hid-mouse", mouse}}, false},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps the supplies of one from showing up in the next.
    testkit::TempDir dir;
    fs::path root = make_root(dir, c.supplies);
    EXPECT_EQ(battery_discharging(root), c.want) << c.name;
    EXPECT_EQ(on_battery(root), c.want.value_or(false)) << c.name;
  }
}

TEST(Battery, MissingRootIsUnknownAndNotOnBattery) {
  EXPECT_EQ(battery_discharging("/nonexistent/power_supply"), std::nullopt);
  EXPECT_FALSE(on_battery("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace glimmerdeck::platform
