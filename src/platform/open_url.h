#pragma once
// Opening URLs and folders in the user's default handler: $BROWSER when set,
// else xdg-open. The target is always one argument of a spawned program,
// never part of a shell command line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::platform {

// The argument vector that opens `target`. `browser_env` is the value of
// $BROWSER (empty when unset); its first ':'-separated entry is the program.
// Throws Invalid for an empty target, one that begins with '-' (it would be
// read as an option) or one holding control characters.
std::vector<std::string> opener_argv(std::string_view target, std::string_view browser_env);

// Starts the opener for a URL without waiting for it (the child is reaped on
// a background thread; a failure is logged).
void open_url(std::string_view url);
// Opens a folder or file: its absolute path is handed to the opener.
void open_path(const std::filesystem::path& path);

}  // namespace glimmerdeck::platform
