#pragma once
// Where the external ffmpeg and ffprobe programs are found, and whether ffmpeg runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::video {

// The first of `names` that is a regular file (links followed) in the running
// executable's folder, then in its "binaries" subfolder; otherwise `fallback`.
// Never fails.
std::string locate_tool(const std::vector<std::string>& names, std::string_view fallback);

// Located once per process. GLIMMERDECK_FFMPEG / GLIMMERDECK_FFPROBE, when set
// and not empty, take the place of the search (tests point them at stubs).
const std::string& ffmpeg_path();
const std::string& ffprobe_path();

// True when ffmpeg_path() starts and `ffmpeg -version` exits with 0, so the
// probe tests the program the tools run. Not cached; every failure is false.
bool probe_ffmpeg();

// The argument a path takes on an ffmpeg command line: absolute and behind the
// "file:" protocol, so no name can be read as an option or another protocol.
std::string ffmpeg_input_arg(const std::filesystem::path& path);

}  // namespace glimmerdeck::video
