#pragma once
// Logging: one spdlog logger per target, all writing to the log file (or
// standard error when it could not be opened). Level from GLIMMERDECK_LOG.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace glimmerdeck::core {

// Opens the log file in append mode and routes every logger there. Returns
// whether the file opened (else standard error is used).
bool init_logging(const std::filesystem::path& log_file);
// The logger for a target such as "glimmerdeck_lib::db::connection".
std::shared_ptr<spdlog::logger> logger(std::string_view target);
// The path given to init_logging (empty before).
std::filesystem::path log_file_path();
// Installs the terminate handler and fatal-signal handlers that log
// "PANIC: {}\n{}" with a backtrace.
void install_panic_hook();
// Logs a panic line for the given description (used by the hook and thread tops).
void log_panic(std::string_view description);

}  // namespace glimmerdeck::core
