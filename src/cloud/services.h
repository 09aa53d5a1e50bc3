#pragma once
// What the service providers expose beyond CloudProvider: their hosts and
// the small pure helpers of their listings and requests.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.h"

namespace glimmerdeck::cloud {

// Production origins; GLIMMERDECK_CLOUD_ORIGIN replaces them in tests.
inline constexpr std::string_view kDropboxWww = "https://www.dropbox.com";
inline constexpr std::string_view kDropboxApi = "https://api.dropboxapi.com";
inline constexpr std::string_view kDropboxContent = "https://content.dropboxapi.com";
inline constexpr std::string_view kMicrosoftLogin = "https://login.microsoftonline.com";
inline constexpr std::string_view kMicrosoftGraph = "https://graph.microsoft.com";
inline constexpr std::string_view kGoogleAccounts = "https://accounts.google.com";
inline constexpr std::string_view kGoogleToken = "https://oauth2.googleapis.com";
inline constexpr std::string_view kGooglePicker = "https://photospicker.googleapis.com";

inline constexpr std::string_view kOneDriveScope = "Files.Read offline_access";
inline constexpr std::string_view kGooglePickerScope =
    "https://www.googleapis.com/auth/photospicker.mediaitems.readonly";

// The text after the last "." (the whole name without one), Unicode
// lower-cased, is one of the 22 photo and video extensions.
bool is_media_filename(std::string_view name);
// The parent folder of a Dropbox path ("/" and "\" both separate); none at
// the top of the account.
std::optional<std::string> dropbox_parent_path(std::string_view path);
// The Dropbox-API-Arg value {"path":"…"}: compact JSON whose non-ASCII and
// control characters are written as \uXXXX, so the header is plain ASCII.
std::string dropbox_api_arg(std::string_view path);

}  // namespace glimmerdeck::cloud
