#pragma once
// The desktop wallpaper, set through GSettings (org.gnome.desktop.background).
#include <string>
#include <string_view>

namespace glimmerdeck::platform {

inline constexpr const char* kWallpaperSchema = "org.gnome.desktop.background";

// Sets the wallpaper to the image at `path_text`.
// - the file's metadata cannot be read → NotFound with the path as text;
// - no GSettings tool or schema → Other "wallpaper: not supported on this desktop";
// - the desktop does not take the change → Other "wallpaper: …".
// `gsettings` names the tool (tests point it at a stand-in).
void set_desktop_wallpaper(std::string_view path_text, const std::string& gsettings = "gsettings");

// "file://" URI of an absolute path, with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace glimmerdeck::platform
