#pragma once
// A loopback fake of the Dropbox, OneDrive (Graph) and Google Photos Picker
// APIs, on one FakeHttpServer: the three use paths that do not collide.
// Programs reach it through GLIMMERDECK_CLOUD_ORIGIN=origin(). It serves
// the sign-in pages (a 302 back to the redirect URI with a fixed code and
// the request's state), token requests, listings and downloads of the files
// added with add_file, and records every request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http.h"

namespace glimmerdeck::testkit {

struct FakeCloudFile {
  std::string id;       // Dropbox "id", Graph item id, picker media item id
  std::string name;
  std::string folder;   // top-level folder name ("" for the top)
  std::string content;  // the bytes served (or stream_size bytes of the pattern)
  std::uint64_t stream_size = 0;
};

class FakeCloud {
 public:
  FakeCloud();
  std::string origin() const { return server_.origin(); }
  void add_file(FakeCloudFile f);
  // Answer the next `n` downloads with 429.
  void throttle_downloads(int n);
  // Picker sessions come back already picked (no wait for the user).
  void auto_pick(bool on);
  // Waits until a picker page was fetched (the browser picked); false after `limit`.
  bool wait_picked(std::chrono::milliseconds limit);
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // The body of the last request to `path` (token forms, listing bodies).
  std::optional<FakeRequest> last_request(const std::string& path) const;

  static constexpr const char* kCode = "fake-code";

 private:
  FakeResponse handle(const FakeRequest& r);
  FakeResponse serve_file(const FakeRequest& r, const FakeCloudFile& f, bool ranges);
  const FakeCloudFile* find_by_id(const std::string& id) const;
  mutable std::mutex mutex_;
  std::condition_variable picked_changed_;
  std::vector<FakeCloudFile> files_;
  int throttled_ = 0;
  bool auto_pick_ = false;
  std::set<std::string> picked_;
  int sessions_ = 0;
  FakeHttpServer server_;
};

// Writes an executable fake browser into `dir` and answers its path, for
// $BROWSER: given a sign-in URL it follows it (and the 302 back to the
// loopback redirect); given any other URL (a picker page) it fetches it,
// which picks.
std::filesystem::path write_fake_browser(const std::filesystem::path& dir);

}  // namespace glimmerdeck::testkit
