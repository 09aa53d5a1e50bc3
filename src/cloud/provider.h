#pragma once
// The cloud provider interface, the records that cross it, and the factory.
// Implementations hold no state: everything a call needs comes in as
// arguments and everything that must survive is handed back.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth_state.h"

namespace glimmerdeck::cloud {

using cloud::AuthState;

// Every provider id a source may carry, in the order they are listed.
inline constexpr std::array<std::string_view, 6> kProviderIds = {"onedrive",    "dropbox",        "google_picker",
                                                                  "apple_local", "google_takeout", "folder"};

// The user's selection for selective sync.
struct SyncFilters {
  std::vector<std::string> include_albums;
  std::vector<std::string> include_folders;
  bool operator==(const SyncFilters&) const = default;
};

// The provider's row of provider_credentials: a public client, no secret.
struct AppCredentials {
  std::string client_id;
  std::string redirect_uri;
};

struct RemoteItem {
  std::optional<std::int64_t> size_bytes;
  std::string remote_id;
  std::string filename;
  std::optional<std::string> remote_path;
  std::optional<std::string> modified_at;
  std::optional<std::string> mime_type;
  std::optional<std::string> album_remote_id;
  std::optional<std::string> download_hint;
};

struct RemoteAlbum {
  std::string remote_id;
  std::string name;
  std::optional<std::int64_t> asset_count;
  std::optional<std::string> cover_remote_id;
};

struct ChangePage {
  std::vector<RemoteItem> items;
  std::optional<std::string> next_cursor;
  bool done = false;
};

struct DownloadResult {
  std::uint64_t bytes_written = 0;  // by this call only
  bool complete = false;
  // The service ignored the requested range and sent the whole file, which
  // was written again from byte 0: bytes_written is then the whole size.
  bool from_start = false;
};

// Each operation answers its result or throws AppError Other with the
// failing step's text. A handle serves one command or one sync run; it may
// remember what it did within that run (the picker opens its page once).
class CloudProvider {
 public:
  virtual ~CloudProvider() = default;
  virtual std::string id() const = 0;
  // Interactive: opens the sign-in page and waits for the loopback redirect.
  virtual AuthState authorize(const AppCredentials& creds) = 0;
  virtual AuthState refresh(const AppCredentials& creds, const AuthState& auth) = 0;
  virtual std::vector<RemoteAlbum> list_remote_albums(const AuthState& auth) = 0;
  virtual ChangePage list_changes(const AuthState& auth, const std::optional<std::string>& cursor,
                                  const SyncFilters& filters) = 0;
  // Streams the file to `dest`; resumes at `resume_from` where the service allows.
  virtual DownloadResult download(const AuthState& auth, const std::string& remote_id,
                                  const std::optional<std::string>& remote_path, const std::filesystem::path& dest,
                                  std::uint64_t resume_from) = 0;
};

// "dropbox", "onedrive", "apple_local" or "google_picker" (byte-exact);
// anything else throws Other "unknown cloud provider: {id}".
std::unique_ptr<CloudProvider> provider_for(std::string_view id);

// The stand-in of a provider that has no service on this platform.
class AppleLocalProvider final : public CloudProvider {
 public:
  std::string id() const override { return "apple_local"; }
  AuthState authorize(const AppCredentials& creds) override;
  AuthState refresh(const AppCredentials& creds, const AuthState& auth) override;
  std::vector<RemoteAlbum> list_remote_albums(const AuthState& auth) override;
  ChangePage list_changes(const AuthState& auth, const std::optional<std::string>& cursor,
                          const SyncFilters& filters) override;
  DownloadResult download(const AuthState& auth, const std::string& remote_id,
                          const std::optional<std::string>& remote_path, const std::filesystem::path& dest,
                          std::uint64_t resume_from) override;
};

// Implemented by the service providers' own files.
std::unique_ptr<CloudProvider> make_dropbox_provider();
std::unique_ptr<CloudProvider> make_onedrive_provider();
std::unique_ptr<CloudProvider> make_google_picker_provider();

}  // namespace glimmerdeck::cloud
