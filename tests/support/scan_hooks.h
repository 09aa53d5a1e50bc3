#pragma once
// Scan hooks for fixtures: no CPU throttle and no wait for mains power, so a
// test's outcome never depends on the machine's load or its battery.
#include <chrono>
#include <optional>

#include "import/scanner.h"

namespace glimmerdeck::testkit {

inline import::ScanHooks quiet_scan_hooks() {
  import::ScanHooks h;
  h.throttle = [] {};
  h.pause_on_battery = [] { return false; };
  h.on_battery = []() -> std::optional<bool> { return false; };
  h.sleep = [](std::chrono::milliseconds) {};
  return h;
}

}  // namespace glimmerdeck::testkit
