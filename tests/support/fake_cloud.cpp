/*
 * Answers for Dropbox, OneDrive and the Google Photos Picker, sign-in included, from one local
 * HTTP server. A test adds files, the client goes through sign-in, listing and download, and
 * handle() chooses each answer by path from the same file list. Files, counters and picked
 * sessions sit behind mutex_, which handle() holds throughout, so its calls run one at a time.
 * Opening a picker page marks its session as picked and wakes wait_picked().
 */
#include "support/fake_cloud.h"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace glimmerdeck::testkit {

namespace {

// Bytes are handled unsigned, which isalnum and the hex index need for values above 127: 0xC3
// becomes %C3.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Signs in without asking: the code goes straight back with the state the client sent. It is
// joined with a question mark, so redirect_uri must have no query of its own.
FakeResponse redirect_back(const FakeRequest& r) {
  FakeResponse resp;
  resp.status = 302;
  resp.headers = {{"Location", r.query_value("redirect_uri").value_or("") + "?code=" + FakeCloud::kCode +
                                   "&state=" + encode(r.query_value("state").value_or(""))}};
  return resp;
}

// The callers do not look at the request body, so a code exchange and a refresh get the same
// answer.
FakeResponse token(const std::string& access) {
  return FakeResponse::json(200, nlohmann::json{{"access_token", access}, {"refresh_token", "refresh-1"}, {"expires_in", 3600}}.dump());
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The handler captures this, so the object must stay at one address while the server runs.
FakeCloud::FakeCloud() : server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeCloud::add_file(FakeCloudFile f) {
  std::lock_guard g(mutex_);
  files_.push_back(std::move(f));
}

// Replaces the count of coming file downloads that are answered with 429; it does not add to it.
void FakeCloud::throttle_downloads(int n) {
  std::lock_guard g(mutex_);
  throttled_ = n;
}

bool FakeCloud::wait_picked(std::chrono::milliseconds limit) {
  // True at once if a session was picked earlier; false if the limit passes with none.
  std::unique_lock l(mutex_);
  return picked_changed_.wait_for(l, limit, [&] { return !picked_.empty(); });
}

void FakeCloud::auto_pick(bool on) {
  std::lock_guard g(mutex_);
  auto_pick_ = on;
}

std::optional<FakeRequest> FakeCloud::last_request(const std::string& path) const {
  auto all = server_.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->path == path) return *it;
  return std::nullopt;
}

// Takes no lock, as handle() already holds mutex_. The pointer must not be kept beyond that, since
// add_file changes the list.
const FakeCloudFile* FakeCloud::find_by_id(const std::string& id) const {
  for (const auto& f : files_)
    if (f.id == id) return &f;
  return nullptr;
}

FakeResponse FakeCloud::serve_file(const FakeRequest& r, const FakeCloudFile& f, bool ranges) {
  if (throttled_ > 0) {
    --throttled_;
    return FakeResponse::text(429, "slow down");
  }
  const std::uint64_t size = f.stream_size ? f.stream_size : f.content.size();
  std::uint64_t from = 0;
  if (ranges) {
    // substr(6) drops the text bytes= and stoull stops at the dash, so bytes=4- gives 4. An end
    // position is ignored: the body runs to the end of the file.
    if (auto range = r.header("range")) from = std::stoull(range->substr(6));
  }
  // For 10 bytes of content, starting at 4 gives 206 with 6 bytes and starting at 10 gives 416. An
  // empty file asked from 0 is still a 200.
  if (from >= size && from > 0) return FakeResponse::text(416, "");
  FakeResponse resp;
  resp.status = from > 0 ? 206 : 200;
  resp.headers = {{"Content-Type", "application/octet-stream"}};
  if (f.stream_size) resp.stream_size = size;  // ranges are not used with streamed bodies
  else resp.body = f.content.substr(from);
  return resp;
}

FakeResponse FakeCloud::handle(const FakeRequest& r) {
  std::lock_guard g(mutex_);
  using nlohmann::json;
  // Sign-in pages of all three.
  if (r.path == "/oauth2/authorize" || r.path == "/common/oauth2/v2.0/authorize" || r.path == "/o/oauth2/v2/auth")
    return redirect_back(r);
  if (r.path == "/oauth2/token") {
    json t = json::parse(token("dbx-token").body);
    t["account_id"] = "dbid:1";
    return FakeResponse::json(200, t.dump());
  }
  if (r.path == "/common/oauth2/v2.0/token") return token("ms-token");
  if (r.path == "/token") return token("google-token");

  // Dropbox.
  if (r.path == "/2/files/list_folder" || r.path == "/2/files/list_folder/continue") {
    json req = json::parse(r.body, nullptr, false);
    json entries = json::array();
    if (r.path == "/2/files/list_folder" && req.value("recursive", false)) {
      std::set<std::string> folders;
      for (const auto& f : files_) {
        // Folder Trips and name A.JPG give /Trips/A.JPG, with /trips/a.jpg as path_lower; without
        // a folder it is /A.JPG.
        std::string display = (f.folder.empty() ? "" : "/" + f.folder) + "/" + f.name;
        entries.push_back({{".tag", "file"}, {"name", f.name}, {"id", f.id}, {"path_lower", lower(display)},
                           {"path_display", display}, {"size", f.stream_size ? f.stream_size : f.content.size()}});
      }
      return FakeResponse::json(200, json{{"entries", entries}, {"cursor", "dbx-cursor"}, {"has_more", false}}.dump());
    }
    if (r.path == "/2/files/list_folder") {
      std::set<std::string> folders;
      // insert().second is true only the first time a name is seen, so two files in one folder
      // give one entry. The files themselves are not in this listing.
      for (const auto& f : files_)
        if (!f.folder.empty() && folders.insert(f.folder).second)
          entries.push_back({{".tag", "folder"}, {"name", f.folder}, {"path_lower", "/" + lower(f.folder)}});
      return FakeResponse::json(200, json{{"entries", entries}, {"has_more", false}}.dump());
    }
    return FakeResponse::json(200, json{{"entries", json::array()}, {"has_more", false}}.dump());
  }
  if (r.path == "/2/files/download") {
    // The path comes in a header, not the body. Unreadable JSON leaves it empty instead of
    // throwing.
    json arg = json::parse(r.header("dropbox-api-arg").value_or("{}"), nullptr, false);
    const std::string path = arg.is_object() ? arg.value("path", "") : "";
    for (const auto& f : files_) {
      std::string display = (f.folder.empty() ? "" : "/" + f.folder) + "/" + f.name;
      // The path is compared as sent, so it has to be the lower-case form or the file id.
      if (lower(display) == path || f.id == path) return serve_file(r, f, true);
    }
    return FakeResponse::json(409, R"({"error_summary":"path/not_found/"})");
  }

  // OneDrive.
  if (r.path == "/v1.0/me/drive/root/children") {
    json value = json::array();
    std::set<std::string> folders;
    // The folder id built here is the one the delta listing gives as parentReference, so files can
    // be matched to folders.
    for (const auto& f : files_)
      if (!f.folder.empty() && folders.insert(f.folder).second)
        value.push_back({{"id", "folder-" + f.folder}, {"name", f.folder}, {"folder", {{"childCount", 1}}}});
    return FakeResponse::json(200, json{{"value", value}}.dump());
  }
  if (r.path == "/v1.0/me/drive/root/delta" || r.path == "/v1.0/delta") {
    json value = json::array();
    // The first delta holds every file; following its deltaLink gives an empty list, meaning
    // nothing changed.
    if (r.path == "/v1.0/me/drive/root/delta") {
      for (const auto& f : files_) {
        value.push_back({{"id", f.id},
                         {"name", f.name},
                         {"size", f.stream_size ? f.stream_size : f.content.size()},
                         {"file", {{"mimeType", "image/jpeg"}}},
                         {"parentReference", {{"id", "folder-" + f.folder}, {"path", "/drive/root:/" + f.folder}}}});
      }
    }
    return FakeResponse::json(200, json{{"value", value}, {"@odata.deltaLink", origin() + "/v1.0/delta?token=1"}}.dump());
  }
  const std::string items = "/v1.0/me/drive/items/";
  // The size test rules out an empty id. For the id a1 the path has 21 + 2 + 8 = 31 characters,
  // and substr(21, 2) takes out a1.
  if (r.path.rfind(items, 0) == 0 && r.path.size() > items.size() + 8 &&
      r.path.compare(r.path.size() - 8, 8, "/content") == 0) {
    const std::string id = r.path.substr(items.size(), r.path.size() - items.size() - 8);
    if (!find_by_id(id)) return FakeResponse::json(404, R"({"error":"itemNotFound"})");
    FakeResponse resp;
    resp.status = 302;
    // Another host name for the same server: a client that forwarded its
    // Authorization header across hosts would show it here.
    resp.headers = {{"Location", "http://localhost:" + std::to_string(server_.port()) + "/cdn/" + id}};
    return resp;
  }
  if (r.path.rfind("/cdn/", 0) == 0) {
    if (r.header("authorization")) return FakeResponse::text(400, "a token reached the content host");
    if (const auto* f = find_by_id(r.path.substr(5))) return serve_file(r, *f, true);
    return FakeResponse::text(404, "");
  }

  // Google Photos Picker.
  if (r.path == "/v1/sessions" && r.method == "POST") {
    const std::string id = "session-" + std::to_string(++sessions_);
    // With auto-pick on, the session already counts as picked in the answer that creates it.
    if (auto_pick_) picked_.insert(id);
    return FakeResponse::json(200, json{{"id", id}, {"pickerUri", origin() + "/pick/" + id},
                                        {"mediaItemsSet", picked_.count(id) > 0}}.dump());
  }
  if (r.path.rfind("/v1/sessions/", 0) == 0) {
    const std::string id = r.path.substr(13);
    // Only the prefix is checked; an unknown number is answered as a session with nothing picked.
    if (id.rfind("session-", 0) != 0) return FakeResponse::json(404, R"({"error":"NOT_FOUND"})");
    return FakeResponse::json(200, json{{"id", id}, {"mediaItemsSet", picked_.count(id) > 0}}.dump());
  }
  if (r.path.rfind("/pick/", 0) == 0) {
    picked_.insert(r.path.substr(6));
    picked_changed_.notify_all();
    return FakeResponse::text(200, "picked");
  }
  if (r.path == "/v1/mediaItems") {
    json list = json::array();
    for (const auto& f : files_)
      list.push_back({{"id", f.id},
                      {"mediaFile", {{"baseUrl", origin() + "/media/" + f.id}, {"mimeType", "image/jpeg"}, {"filename", f.name}}}});
    return FakeResponse::json(200, json{{"mediaItems", list}}.dump());
  }
  // Content is served only with =d added to the base URL. For /media/p1=d, 11 characters long,
  // substr(7, 2) gives p1. Range headers are ignored here.
  if (r.path.rfind("/media/", 0) == 0 && r.path.size() > 9 && r.path.compare(r.path.size() - 2, 2, "=d") == 0) {
    if (const auto* f = find_by_id(r.path.substr(7, r.path.size() - 9))) return serve_file(r, *f, false);
    return FakeResponse::text(404, "");
  }
  return FakeResponse::text(404, "no such route: " + r.path);
}

std::filesystem::path write_fake_browser(const std::filesystem::path& dir) {
  const auto path = dir / "fake_browser.py";
  // The temporary stream is flushed and closed at the end of this statement, before chmod makes
  // the script runnable. The folder must exist already. The empty ProxyHandler keeps proxy
  // settings from applying to loopback addresses.
  std::ofstream(path) << R"(#!/usr/bin/python3
# Stands in for the user's browser: follows a sign-in URL (and its redirect
# back to the loopback catcher), or fetches a picker page, which picks.
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    opener.open(sys.argv[1], timeout=20).read()
except Exception as e:
    print("fake browser:", e, file=sys.stderr)
)";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace glimmerdeck::testkit
