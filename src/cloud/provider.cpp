#include "cloud/provider.h"

#include <fmt/format.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace fs = std::filesystem;

std::unique_ptr<CloudProvider> provider_for(std::string_view id) {
  if (id == "dropbox") return make_dropbox_provider();
  if (id == "onedrive") return make_onedrive_provider();
  if (id == "apple_local") return std::make_unique<AppleLocalProvider>();
  if (id == "google_picker") return make_google_picker_provider();
  throw AppError::other("unknown cloud provider: " + std::string(id));
}

AuthState AppleLocalProvider::authorize(const AppCredentials& creds) {
  std::error_code ec;
  if (!fs::exists(fs::path(creds.redirect_uri), ec))
    throw AppError::other("Apple Photos library not found at " + creds.redirect_uri);
  AuthState a;
  a.access_token = creds.redirect_uri;
  a.expires_at = INT64_MAX;
  return a;
}

AuthState AppleLocalProvider::refresh(const AppCredentials&, const AuthState& auth) { return auth; }

std::vector<RemoteAlbum> AppleLocalProvider::list_remote_albums(const AuthState&) {
  throw AppError::other("Apple Photos integration is macOS only");
}

ChangePage AppleLocalProvider::list_changes(const AuthState&, const std::optional<std::string>&, const SyncFilters&) {
  throw AppError::other("Apple Photos integration is macOS only");
}

DownloadResult AppleLocalProvider::download(const AuthState&, const std::string& remote_id,
                                            const std::optional<std::string>&, const fs::path& dest, std::uint64_t) {
  const fs::path src(remote_id);
  std::error_code ec;
  if (!fs::exists(src, ec)) throw AppError::other("apple original missing: " + remote_id);
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw AppError::other("apple copy: " + ec.message());
  auto size = fs::file_size(dest, ec);
  if (ec) throw AppError::other("apple copy: " + ec.message());
  DownloadResult r;
  r.bytes_written = size;
  r.complete = true;
  return r;
}

}  // namespace glimmerdeck::cloud
