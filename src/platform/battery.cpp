/*
 * Decides whether the machine runs on battery from the folders under a power-supply root, one per
 * supply. The scan sets three flags and answers after the loop, because one online supply
 * outweighs a discharging battery whatever their order. An unknown state stays nullopt until
 * on_battery turns it into false.
 */
#include "platform/battery.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "util/text.h"

namespace glimmerdeck::platform {

namespace fs = std::filesystem;

namespace {
// First line of a sysfs attribute, trimmed; empty when unreadable.
std::string attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return util::trim(line);
}
}  // namespace

fs::path power_supply_root() {
  const char* v = std::getenv("GLIMMERDECK_POWER_SUPPLY_ROOT");
  return v && *v ? fs::path(v) : fs::path(kPowerSupplyRoot);
}

std::optional<bool> battery_discharging(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  bool any_supply = false;
  bool discharging = false;
  bool line_online = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure partway keeps what was gathered so far.
    if (ec) break;
    // Entries are usually symlinks into /sys/devices; follow them.
    const fs::path dir = it->path();
    if (!fs::is_directory(dir, ec)) continue;
    std::string type = attribute(dir, "type");
    if (type.empty()) continue;
    any_supply = true;
    if (type == "Battery") {
      // any_supply is already set here, so a machine with just a wireless mouse answers false, not
      // nullopt.
      if (attribute(dir, "scope") == "Device") continue;
      if (attribute(dir, "status") == "Discharging") discharging = true;
    } else if (type == "Mains" || type.rfind("USB", 0) == 0) {
      // The prefix test also admits types such as "USB_PD".
      if (attribute(dir, "online") == "1") line_online = true;
    }
  }
  if (!any_supply) return std::nullopt;
  return discharging && !line_online;
}

bool on_battery(const fs::path& root) { return battery_discharging(root).value_or(false); }

}  // namespace glimmerdeck::platform
