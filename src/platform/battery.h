#pragma once
// Battery state from the kernel's power-supply class.
#include <filesystem>
#include <optional>

namespace glimmerdeck::platform {

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// The folder read for the power state: GLIMMERDECK_POWER_SUPPLY_ROOT when set
// and not empty (whole-program tests point it at a fixture reporting mains
// power, so that imports never wait for a charger), else kPowerSupplyRoot.
std::filesystem::path power_supply_root();

// True when a system battery reports "Discharging" and no mains or USB
// supply is online; false when a supply is online or no battery discharges;
// nullopt when there are no supplies at all (the state is unknown).
// Batteries of peripherals (scope "Device", e.g. a wireless mouse) are ignored.
std::optional<bool> battery_discharging(const std::filesystem::path& root = power_supply_root());

// Body of perf_on_battery: unknown counts as not on battery.
bool on_battery(const std::filesystem::path& root = power_supply_root());

}  // namespace glimmerdeck::platform
