/*
 * Turns a provider id into a fresh provider object, and implements the provider that works on
 * local paths instead of a web service. Its sign-in only checks that the path in redirect_uri
 * exists and carries that path on as the access token. Both listing calls throw at once, while
 * download copies one local file to the destination through an atomic file.
 */
#include "cloud/provider.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "file_safety/atomic_file.h"
#include "file_safety/input_file.h"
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
  // The error_code overload answers false instead of throwing, so a path that cannot be examined
  // is reported as not found too.
  if (!fs::exists(fs::path(creds.redirect_uri), ec))
    throw AppError::other("Apple Photos library not found at " + creds.redirect_uri);
  AuthState a;
  a.access_token = creds.redirect_uri;
  // The largest value the field can hold, since a path does not expire; refresh accordingly hands
  // the same state back.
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

// remote_id is itself the path to copy. The resume offset is ignored and each call starts at byte
// 0, so bytes_written is the size of the whole copy.
DownloadResult AppleLocalProvider::download(const AuthState&, const std::string& remote_id,
                                            const std::optional<std::string>&, const fs::path& dest, std::uint64_t) {
  // The original is opened once and copied from that descriptor: a name
  // swapped meanwhile (for a link to the library database, say) is never read.
  std::optional<file_safety::InputFile> src;
  try {
    src.emplace(file_safety::open_input(fs::path(remote_id), "the Apple original"));
  } catch (const file_safety::InputOpenError&) {
    throw AppError::other("apple original missing: " + remote_id);
  }
  std::uint64_t copied = 0;
  try {
    file_safety::AtomicFile out(dest);
    std::vector<char> buf(1 << 20);
    while (true) {
      // The count copied so far is also the read offset, so a short read or an EINTR retry goes on
      // at the right byte: after a full first buffer, at 1,048,576.
      const ssize_t n = ::pread(src->fd(), buf.data(), buf.size(), static_cast<off_t>(copied));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno, util::path_text(src->path()));
      if (n == 0) break;
      out.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      copied += static_cast<std::uint64_t>(n);
    }
    // Reached only after a read of 0 bytes, the end of the file; an error leaves the loop by
    // exception and skips the commit.
    out.commit();
  } catch (const AppError& e) {
    throw AppError::other("apple copy: " + e.text());
  }
  DownloadResult r;
  r.bytes_written = copied;
  r.complete = true;
  return r;
}

}  // namespace glimmerdeck::cloud
