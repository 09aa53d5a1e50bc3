// Dropbox, OneDrive and the Google Photos Picker against a loopback fake of
// their APIs (GLIMMERDECK_CLOUD_ORIGIN points every endpoint at it).
#include <fstream>

#include <gtest/gtest.h>

#include "cloud/http.h"
#include "cloud/oauth.h"
#include "cloud/services.h"
#include "core/error.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

namespace glimmerdeck::cloud {
namespace {

namespace fs = std::filesystem;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

// The binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
// empty string, so a destination that was never written shows up as a mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Turns the outcome of a call into one string: the printed form of an AppError, or "<ok>" when the
// call returns. One comparison then checks both that a call failed and how. Exceptions of other
// types are not caught here.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "<ok>";
}

// Runs each provider against a loopback server whose answers a test sets through handler. The
// provider sends real HTTP requests, the server records them, and the test then checks both the
// parsed result and the recorded request.
class Providers : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::function<FakeResponse(const FakeRequest&)> handler = [](const FakeRequest&) {
    return FakeResponse::text(404, "no route");
  };
  // The callback looks up handler on each request, so assigning a new one in mid-test takes effect
  // from the next request. handler is declared above server, so it exists before the server starts
  // and outlives it on destruction.
  FakeHttpServer server{[this](const FakeRequest& r) { return handler(r); }};
  AuthState auth;
  AppCredentials creds{"my client", "http://127.0.0.1:53682/callback"};

  void SetUp() override {
    ::setenv("GLIMMERDECK_CLOUD_ORIGIN", server.origin().c_str(), 1);
    ::setenv("BROWSER", "true", 1);  // picker pages open nowhere
    // These two values are what the tests look for later, as "Bearer AT" in headers and
    // refresh_token=RT in form bodies.
    auth.access_token = "AT";
    auth.refresh_token = "RT";
  }
  // Without this, later tests in the same process would still be pointed at a server that has
  // gone.
  void TearDown() override { ::unsetenv("GLIMMERDECK_CLOUD_ORIGIN"); }
  // Needs at least one recorded request, since back() on an empty list is undefined. After a
  // redirect or a paged call it gives only the final request.
  FakeRequest last() { return server.requests().back(); }
};

TEST_F(Providers, OriginOverrideRules) {
  EXPECT_EQ(endpoint(kDropboxApi, "/2/x"), server.origin() + "/2/x");
  ::setenv("GLIMMERDECK_CLOUD_ORIGIN", "http://example.com:80", 1);
  // A host that is not loopback is ignored as an override, and the real endpoint is used instead
  // of an error being raised.
  EXPECT_EQ(endpoint(kDropboxApi, "/2/x"), "https://api.dropboxapi.com/2/x");
  ::setenv("GLIMMERDECK_CLOUD_ORIGIN", "http://127.0.0.1:5/path", 1);
  // A path after the port voids the whole override; it is not trimmed down to the origin.
  EXPECT_FALSE(cloud_origin_override());
  // The accepted forms cover IPv6 loopback, the name localhost, and https without a port.
  for (const char* ok : {"http://[::1]:9", "http://localhost:1", "https://127.0.0.1"}) {
    ::setenv("GLIMMERDECK_CLOUD_ORIGIN", ok, 1);
    EXPECT_EQ(cloud_origin_override(), ok);
  }
  ::unsetenv("GLIMMERDECK_CLOUD_ORIGIN");
  EXPECT_EQ(endpoint(kMicrosoftGraph, "/v1.0"), "https://graph.microsoft.com/v1.0");
  HostFamily g{{}, {".googleusercontent.com"}};
  EXPECT_TRUE(url_trusted("https://lh3.googleusercontent.com/abc=d", g));
  // Each refused URL below contains the host suffix but fails on another ground: plain http, the
  // suffix in the middle of a longer host, the suffix only in the query, and a user part before
  // the host.
  EXPECT_FALSE(url_trusted("http://lh3.googleusercontent.com/abc", g));
  EXPECT_FALSE(url_trusted("https://googleusercontent.com.evil.test/x", g));
  EXPECT_FALSE(url_trusted("https://evil.test/?x=.googleusercontent.com", g));
  EXPECT_FALSE(url_trusted("https://user@lh3.googleusercontent.com/", g));
  // The override was unset above, so a plain http target is refused even on loopback, while https
  // may lead to an unrelated host.
  EXPECT_FALSE(redirect_allowed("http://127.0.0.1:9/x"));
  EXPECT_TRUE(redirect_allowed("https://cdn.test/x"));
  // Plain http goes nowhere without the override.
  HttpRequest req;
  // The fake server is still running at this address; the refusal comes from the scheme and the
  // missing override, and it carries the step name passed to http_send.
  req.url = server.origin() + "/x";
  EXPECT_EQ(error_of([&] { http_send(req, "step"); }), "Other: step: plain http refused for 127.0.0.1");
}

TEST_F(Providers, StatusTexts) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(410), "410 Gone");
  // A code without a known reason phrase still yields its number and a fixed text, so error
  // messages keep the same shape.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST_F(Providers, DropboxListingPagesAndItems) {
  auto p = make_dropbox_provider();
  // Of the five entries two should come through, IMG_1.HEIC and clip.MOV. notes.txt has no media
  // extension, and the folder and deleted entries go by their tag, the latter in spite of its .jpg
  // name.
  handler = [](const FakeRequest& r) {
    if (r.path == "/2/files/list_folder")
      return FakeResponse::json(200, R"({"entries":[
        {".tag":"file","name":"IMG_1.HEIC","id":"id:1","path_lower":"/trips/img_1.heic","path_display":"/Trips/IMG_1.HEIC","size":10,"client_modified":"2021-01-01T00:00:00Z"},
        {".tag":"file","name":"notes.txt","id":"id:2","path_lower":"/notes.txt"},
        {".tag":"folder","name":"Trips","path_lower":"/trips"},
        {".tag":"deleted","name":"gone.jpg"},
        {".tag":"file","name":"clip.MOV","path_lower":"/clip.mov"}],"cursor":"C1","has_more":true})");
    if (r.path == "/2/files/list_folder/continue")
      return FakeResponse::json(200, R"({"entries":[],"cursor":"C2","has_more":false})");
    return FakeResponse::text(404, "");
  };
  // Without a cursor the listing starts at list_folder; with one, as in the second call below, it
  // goes to list_folder/continue and sends nothing but the cursor.
  ChangePage page = p->list_changes(auth, std::nullopt, {});
  FakeRequest req = last();
  EXPECT_EQ(req.method, "POST");
  // The whole body is compared as text, so an added, dropped or reordered field fails here.
  EXPECT_EQ(req.body, R"({"include_media_info":false,"limit":1000,"path":"","recursive":true})");
  EXPECT_EQ(req.header("authorization"), "Bearer AT");
  EXPECT_EQ(req.header("content-type"), "application/json");
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_FALSE(page.done);
  EXPECT_EQ(page.next_cursor, "C1");
  const RemoteItem& a = page.items[0];
  EXPECT_EQ(a.remote_id, "id:1");
  EXPECT_EQ(a.remote_path, "/trips/img_1.heic");
  // The album is the parent of the lower-case path: "/trips/img_1.heic" gives "/trips". The
  // download hint keeps the display spelling instead.
  EXPECT_EQ(a.album_remote_id, "/trips");
  EXPECT_EQ(a.download_hint, "/Trips/IMG_1.HEIC");
  EXPECT_EQ(a.size_bytes, 10);
  EXPECT_EQ(a.modified_at, "2021-01-01T00:00:00Z");
  // clip.MOV came without an id and is kept with an empty one. It lies in the root, so it has no
  // album.
  EXPECT_EQ(page.items[1].remote_id, "");
  EXPECT_FALSE(page.items[1].album_remote_id);
  page = p->list_changes(auth, "C1", {});
  EXPECT_EQ(last().body, R"({"cursor":"C1"})");
  EXPECT_TRUE(page.done);
  EXPECT_FALSE(page.next_cursor);  // a finished listing hands back no cursor

  // With has_more true but no cursor, the page reports both facts as they are: not done, and
  // nothing to continue from.
  handler = [](const FakeRequest&) { return FakeResponse::json(200, R"({"entries":[],"has_more":true})"); };
  page = p->list_changes(auth, std::nullopt, {});
  EXPECT_FALSE(page.done);
  EXPECT_FALSE(page.next_cursor);
}

TEST_F(Providers, DropboxFailureTexts) {
  auto p = make_dropbox_provider();
  // A failed delta listing is reported with its status and body. The album listing and the refresh
  // parse the body whatever the status, so their 429 and 400 answers surface as a missing field.
  struct Case {
    FakeResponse resp;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {FakeResponse::json(409, R"({"error_summary":"path/not_found/"})"), [&] { p->list_changes(auth, std::nullopt, {}); },
       R"(Other: dropbox delta 409 Conflict: {"error_summary":"path/not_found/"})"},
      {FakeResponse::json(200, R"({"entries":[{".tag":"file"}],"has_more":false})"),
       [&] { p->list_changes(auth, std::nullopt, {}); }, "Other: parse dropbox delta: missing field `name`"},
      {FakeResponse::json(200, R"({"entries":[],"has_more":false,"has_more":true})"),
       [&] { p->list_changes(auth, std::nullopt, {}); }, "Other: parse dropbox delta: duplicate field `has_more`"},
      {FakeResponse::json(429, R"({"error":"too_many"})"), [&] { p->list_remote_albums(auth); },
       "Other: parse list root: missing field `entries`"},
      {FakeResponse::json(400, R"({"error":"invalid_grant"})"), [&] { p->refresh(creds, auth); },
       "Other: parse dropbox refresh: missing field `access_token`"},
  };
  for (auto& c : cases) {
    // The same answer is given for any path, so each case depends only on its canned response and
    // the call it makes.
    handler = [&](const FakeRequest&) { return c.resp; };
    EXPECT_EQ(error_of(c.call), c.text);
  }
  AuthState no_refresh = auth;
  no_refresh.refresh_token.reset();
  // The unchanged request count shows that a missing refresh token is caught before anything is
  // sent.
  const auto before = server.requests().size();
  EXPECT_EQ(error_of([&] { p->refresh(creds, no_refresh); }), "Other: dropbox: no refresh token");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Providers, DropboxAlbumsAndRefresh) {
  auto p = make_dropbox_provider();
  handler = [](const FakeRequest& r) {
    if (r.path == "/oauth2/token") return FakeResponse::json(200, R"({"access_token":"NEW","account_id":"acc"})");
    // The answer says has_more, yet the last request recorded is still the root listing checked
    // below, so the album listing stops after one page.
    return FakeResponse::json(200, R"({"entries":[{".tag":"folder","name":"Trips","path_lower":"/trips"},
      {".tag":"file","name":"a.jpg","path_lower":"/a.jpg"},{".tag":"folder","name":"NoPath"}],"cursor":"x","has_more":true})");
  };
  auto albums = p->list_remote_albums(auth);
  EXPECT_EQ(last().body, R"({"include_deleted":false,"include_has_explicit_shared_members":false,"include_media_info":false,"limit":200,"path":"","recursive":false})");
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].remote_id, "/trips");
  // A folder without path_lower is kept, with an empty remote id, while the file entry is dropped.
  EXPECT_EQ(albums[1].remote_id, "");
  // Taken before the refresh and read again after it, so the expiry can be checked as a range. The
  // response names no lifetime, so 14400 seconds are added: a refresh at second 1000 would expire
  // at 15400.
  const std::int64_t now = unix_now_clamped();
  AuthState r = p->refresh(creds, auth);
  FakeRequest req = last();
  // The body is form-encoded, which turns the space in "my client" into a plus sign.
  EXPECT_EQ(req.body, "refresh_token=RT&grant_type=refresh_token&client_id=my+client");
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_EQ(r.access_token, "NEW");
  // The response has no refresh token, so the old one must be carried over; otherwise the next
  // refresh would have nothing to send.
  EXPECT_EQ(r.refresh_token, "RT");
  EXPECT_EQ(r.account_id, "acc");
  EXPECT_GE(r.expires_at, now + 14400);
  EXPECT_LE(r.expires_at, unix_now_clamped() + 14400);
}

TEST_F(Providers, DropboxDownloadRangesAndStatuses) {
  auto p = make_dropbox_provider();
  const fs::path dest = dir.path() / "f.part";
  std::string content = "0123456789";
  handler = [&](const FakeRequest& r) {
    auto range = r.header("range");
    if (!range) return FakeResponse::text(200, content);
    // Skips the six characters of "bytes=", and stoul stops at the dash, so "bytes=4-" gives 4.
    const std::size_t from = std::stoul(range->substr(6));
    // An offset equal to the length already counts as past the end: with ten bytes, offset 10 gets
    // 416 while offset 4 gets 206 and six bytes.
    if (from >= content.size()) return FakeResponse::text(416, "");
    FakeResponse resp = FakeResponse::text(206, content.substr(from));
    return resp;
  };
  // The old text is longer than the ten new bytes, so a download that failed to truncate the file
  // would leave a visible tail.
  std::ofstream(dest) << "old content that is longer";
  // The hint wins over the id as the path to fetch. The literal is split after \x01 because the
  // following d and e would otherwise be read as part of the hex escape.
  DownloadResult r = p->download(auth, "id:1", "/Ünï\"c\x01" "de/a.jpg", dest, 0);
  FakeRequest req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_FALSE(req.header("range"));
  EXPECT_FALSE(req.header("content-type"));
  // Quotes, control characters and non-ASCII letters are escaped, which keeps the JSON usable as a
  // header value.
  EXPECT_EQ(req.header("dropbox-api-arg"), R"({"path":"/\u00dcn\u00ef\"c\u0001de/a.jpg"})");
  EXPECT_EQ(r.bytes_written, 10u);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(read_file(dest), content);
  // Resume from 4 of a file cut there.
  std::ofstream(dest, std::ios::trunc) << "0123";
  // Without a hint the id serves as the path. bytes_written counts this transfer alone: 10 - 4 =
  // 6, not the final file size.
  r = p->download(auth, "id:1", std::nullopt, dest, 4);
  EXPECT_EQ(last().header("range"), "bytes=4-");
  EXPECT_EQ(last().header("dropbox-api-arg"), R"({"path":"id:1"})");
  EXPECT_EQ(r.bytes_written, 6u);
  EXPECT_FALSE(r.from_start);
  EXPECT_EQ(read_file(dest), content);
  // 416: complete, nothing written.
  r = p->download(auth, "id:1", std::nullopt, dest, 10);
  EXPECT_EQ(r.bytes_written, 0u);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(read_file(dest), content);
  // A server that ignores the range: the file is written again from byte 0.
  handler = [&](const FakeRequest&) { return FakeResponse::text(200, content); };
  std::ofstream(dest, std::ios::trunc) << "01234";
  r = p->download(auth, "id:1", std::nullopt, dest, 5);
  // from_start tells the caller that its offset of 5 no longer holds, so the 10 bytes written are
  // the whole file and must not be added to it.
  EXPECT_TRUE(r.from_start);
  EXPECT_EQ(r.bytes_written, 10u);
  EXPECT_EQ(read_file(dest), content);
  // A failure status never touches the destination.
  handler = [&](const FakeRequest&) { return FakeResponse::text(429, "slow down"); };
  EXPECT_EQ(error_of([&] { p->download(auth, "id:1", std::nullopt, dest, 0); }),
            "Other: dropbox download 429 Too Many Requests: slow down");
  EXPECT_EQ(read_file(dest), content);
  const fs::path missing = dir.path() / "missing.part";
  handler = [&](const FakeRequest&) { return FakeResponse::text(206, "x"); };
  // A resume needs the partial file to exist and does not create it. Only the start of the message
  // is compared, since rfind with position 0 is a prefix test and the rest is system text.
  EXPECT_EQ(error_of([&] { p->download(auth, "id:1", std::nullopt, missing, 5000); }).rfind("Other: open dest: ", 0), 0u);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Providers, DownloadStallIsBounded) {
  auto p = make_dropbox_provider();
  const fs::path dest = dir.path() / "s.part";
  // The limits are shared by the whole process. They are put back right after the call, before the
  // checks, so later tests run with the usual values.
  auto saved = http_limits();
  http_limits().stall = std::chrono::seconds(1);
  handler = [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, std::string(1000, 'x'));
    // The server promises 1000 bytes, sends 100 and then goes silent, so only the one-second stall
    // limit can end the read.
    r.stall_after = 100;
    return r;
  };
  const std::string err = error_of([&] { p->download(auth, "id", std::nullopt, dest, 0); });
  http_limits() = saved;
  EXPECT_EQ(err.rfind("Other: dropbox read: ", 0), 0u) << err;
  EXPECT_EQ(fs::file_size(dest), 100u);  // what arrived stays
}

TEST(DropboxHelpers, NamesAndPaths) {
  // The extension is matched without regard to case, and a bare "jpg" with no dot passes as well.
  for (const char* yes : {"IMG.JPG", "x.Jpeg", "IMG_1.HEIC", "clip.MOV", "jpg", "a.webm", "a.mKv"})
    EXPECT_TRUE(is_media_filename(yes)) << yes;
  for (const char* no : {"a.jpg.txt", "a.", "notes.txt", "photo", ""}) EXPECT_FALSE(is_media_filename(no)) << no;
  // Trailing and doubled slashes are dropped and a backslash separates like a slash, so "/x//y/"
  // gives "/x". A parent that would be the root is reported as none, as for "/Trips/" and
  // "/a.jpg".
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  } cases[] = {{"/Trips/2021/a.jpg", "/Trips/2021"}, {"/Trips/", std::nullopt}, {"/a.jpg", std::nullopt},
               {"/trips\\a.jpg", "/trips"},           {"a.jpg", std::nullopt},   {"/x//y/", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(dropbox_parent_path(c.path), c.parent) << c.path;
  // The line break is escaped, so a file name cannot end the header line. The emoji lies outside
  // the 16-bit range and becomes a surrogate pair.
  EXPECT_EQ(dropbox_api_arg("/a\r\nInjected: 1/😀.jpg"), R"({"path":"/a\u000d\u000aInjected: 1/\ud83d\ude00.jpg"})");
}

TEST_F(Providers, OneDriveDeltaPagingAndFilter) {
  auto p = make_onedrive_provider();
  // The paging link has to sit on the fake's own origin, because links to other hosts are not
  // followed.
  const std::string next = server.origin() + "/v1.0/me/drive/root/delta?token=2";
  handler = [&](const FakeRequest& r) {
    // Compares the full target with its query, so the first page and the token=2 page, which share
    // a path, get different answers.
    if (r.target == "/v1.0/me/drive/root/delta")
      return FakeResponse::json(200, R"({"value":[
        {"id":"1","name":"a.jpg","size":5,"lastModifiedDateTime":"t","file":{"mimeType":"image/jpeg"},"parentReference":{"id":"P","path":"/drive/root:/Pics"}},
        {"id":"2","name":"b.jpg","file":{"mimeType":"image/jpeg"},"deleted":{}},
        {"id":"3","name":"c.jpg","file":{"mimeType":"image/jpeg"},"deleted":null},
        {"id":"4","name":"d.jpg","file":{"mimeType":"Image/jpeg"}},
        {"id":"5","name":"e.mp4","file":{"mimeType":"video/mp4"}},
        {"id":"6","name":"f","file":{}},
        {"id":"7","name":"Folder","folder":{"childCount":3}}],
        "@odata.nextLink":")" + next + R"(","@odata.deltaLink":"ignored"})");
    if (r.target == "/v1.0/me/drive/root/delta?token=2")
      return FakeResponse::json(200, R"({"value":[],"@odata.deltaLink":")" + server.origin() + R"(/v1.0/delta?token=D"})");
    if (r.target == "/v1.0/delta?token=GONE") return FakeResponse::json(410, R"({"error":"resyncRequired"})");
    if (r.target == "/v1.0/delta?token=LIMIT") return FakeResponse::json(429, "{}");
    return FakeResponse::json(200, R"({"value":[]})");
  };
  ChangePage page = p->list_changes(auth, std::nullopt, {});
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().header("authorization"), "Bearer AT");
  std::vector<std::string> ids;
  for (const auto& it : page.items) ids.push_back(it.remote_id);
  // 2 is dropped as deleted, while 3 stays because its deleted value is null. 4 goes because the
  // image/ prefix is matched with case, 6 has no MIME type, and 7 is not a file.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(page.items[0].remote_path, "/drive/root:/Pics");
  EXPECT_EQ(page.items[0].album_remote_id, "P");
  EXPECT_EQ(page.items[0].mime_type, "image/jpeg");
  EXPECT_FALSE(page.done);
  // When a page carries both links, nextLink wins and the listing goes on; the delta link counts
  // only on the last page.
  EXPECT_EQ(page.next_cursor, next);
  page = p->list_changes(auth, page.next_cursor, {});
  EXPECT_TRUE(page.done);
  // Unlike Dropbox, a finished listing does return a cursor here: the delta link from which the
  // next sync continues.
  EXPECT_EQ(page.next_cursor, server.origin() + "/v1.0/delta?token=D");
  // A cursor that is not a link, or a link off the Graph host, is not followed.
  for (const char* c : {"plainword", "https://evil.test/v1.0/delta", "http://127.0.0.2:1/x"}) {
    p->list_changes(auth, std::string(c), {});
    EXPECT_EQ(last().target, "/v1.0/me/drive/root/delta") << c;
  }
  // An expired delta link is cleared; a refused one fails with its status.
  page = p->list_changes(auth, server.origin() + "/v1.0/delta?token=GONE", {});
  // The 410 becomes a finished, empty page without a cursor, so a later call made without one
  // starts from the root again.
  EXPECT_TRUE(page.done);
  EXPECT_FALSE(page.next_cursor);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(error_of([&] { p->list_changes(auth, server.origin() + "/v1.0/delta?token=LIMIT", {}); }),
            "Other: onedrive delta 429 Too Many Requests: {}");
  handler = [](const FakeRequest&) { return FakeResponse::json(200, R"({"value":[{"id":"1"}]})"); };
  // One item without a name fails the whole page; it is not skipped.
  EXPECT_EQ(error_of([&] { p->list_changes(auth, std::nullopt, {}); }), "Other: parse delta: missing field `name`");
}

TEST_F(Providers, OneDriveAlbumsRefreshAndDownload) {
  auto p = make_onedrive_provider();
  const fs::path dest = dir.path() / "o.part";
  std::string redirect_auth;
  handler = [&](const FakeRequest& r) {
    if (r.path == "/v1.0/me/drive/root/children")
      return FakeResponse::json(200, R"({"value":[{"id":"F1","name":"Pics","folder":{"childCount":3}},
        {"id":"x","name":"a.jpg","file":{}},{"id":"F2","name":"Docs","folder":{}}],"@odata.nextLink":"n"})");
    if (r.path == "/common/oauth2/v2.0/token") return FakeResponse::json(400, R"({"error":"invalid_grant"})");
    // The slashes and the space in the id are percent-encoded, so the id stays a single path
    // segment and its ".." cannot climb out of items.
    if (r.path == "/v1.0/me/drive/items/a%2F..%2Fb%20c/content") {
      FakeResponse resp;
      resp.status = 302;
      // The location is relative, so the client has to resolve it against the URL it asked for.
      resp.headers = {{"Location", "/cdn/file?sig=1"}};
      return resp;
    }
    if (r.path == "/cdn/file") {
      redirect_auth = r.header("authorization").value_or("<none>");
      return FakeResponse::text(200, "bytes!");
    }
    return FakeResponse::text(404, "");
  };
  auto albums = p->list_remote_albums(auth);
  // The answer held a nextLink, but this is still the last request, so the album listing reads a
  // single page of up to 200 children.
  EXPECT_EQ(last().target, "/v1.0/me/drive/root/children?$top=200&$select=id,name,folder");
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].asset_count, 3);
  // A folder without childCount leaves the count unset, which differs from a count of zero.
  EXPECT_FALSE(albums[1].asset_count);
  EXPECT_EQ(error_of([&] { p->refresh(creds, auth); }), "Other: onedrive refresh parse: missing field `access_token`");
  EXPECT_EQ(last().body, "client_id=my+client&scope=Files.Read+offline_access&refresh_token=RT&grant_type=refresh_token");
  // OneDrive builds the URL from the id alone; the hint "/ignored" has no effect.
  DownloadResult r = p->download(auth, "a/../b c", "/ignored", dest, 0);
  EXPECT_EQ(r.bytes_written, 6u);
  EXPECT_EQ(read_file(dest), "bytes!");
  EXPECT_EQ(redirect_auth, "<none>");  // the token does not follow a redirect
  AuthState none = auth;
  none.refresh_token.reset();
  EXPECT_EQ(error_of([&] { p->refresh(creds, none); }), "Other: onedrive: no refresh token");
}

TEST_F(Providers, PickerSessionsItemsAndDownload) {
  auto p = make_google_picker_provider();
  const fs::path dest = dir.path() / "g.part";
  // Makes the session ready on its second poll: the first answer lacks mediaItemsSet, the second
  // has it. The two calls with cursor S1 below depend on this order.
  int polls = 0;
  handler = [&](const FakeRequest& r) {
    if (r.path == "/v1/sessions" && r.method == "POST")
      return FakeResponse::json(200, R"({"id":"S1","pickerUri":"https://picker.test/S1"})");
    if (r.path == "/v1/sessions/S1") return FakeResponse::json(200, ++polls < 2 ? R"({"id":"S1"})" : R"({"id":"S1","mediaItemsSet":true})");
    if (r.path == "/v1/sessions/OLD") return FakeResponse::json(404, R"({"error":"gone"})");
    if (r.path == "/v1/mediaItems") {
      const std::string tok = r.query_value("pageToken").value_or("");
      // The pages run from no token to T2 to T3, whose answer has an empty nextPageToken. Empty
      // must count as the end, or the provider would ask for the first page again.
      if (tok.empty())
        return FakeResponse::json(200, R"({"mediaItems":[{"id":"m1","mediaFile":{"baseUrl":")" + server.origin() +
                                           R"(/lh3/m1","mimeType":"image/jpeg","filename":"IMG.jpg","mediaFileMetadata":{"creationTime":"2024"}}}],"nextPageToken":"T2"})");
      if (tok == "T2") return FakeResponse::json(200, R"({"mediaItems":[{"id":"m2"}],"nextPageToken":"T3"})");
      return FakeResponse::json(200, R"({"mediaItems":[{"id":"m3","mediaFile":{}}],"nextPageToken":""})");
    }
    // Only the base URL with "=d" appended is served, so asking for the bare URL would end in the
    // 404 below.
    if (r.path == "/lh3/m1=d") return FakeResponse::text(200, "picture");
    return FakeResponse::text(404, "");
  };
  EXPECT_TRUE(p->list_remote_albums(auth).empty());
  // The picker has no albums to offer, and it answers so without a request.
  EXPECT_TRUE(server.requests().empty());
  ChangePage page = p->list_changes(auth, std::nullopt, {});
  EXPECT_EQ(last().body, "{}");
  EXPECT_EQ(last().header("content-type"), "application/json");
  EXPECT_FALSE(page.done);
  // The session id doubles as the cursor, so the next call polls the session that this one
  // created.
  EXPECT_EQ(page.next_cursor, "S1");
  page = p->list_changes(auth, "OLD", {});  // 404: a new session
  EXPECT_EQ(page.next_cursor, "S1");
  page = p->list_changes(auth, "S1", {});  // not picked yet
  EXPECT_FALSE(page.done);
  EXPECT_EQ(page.next_cursor, "S1");
  page = p->list_changes(auth, "S1", {});
  ASSERT_TRUE(page.done);
  EXPECT_FALSE(page.next_cursor);
  // The items of all three pages arrive in a single ChangePage, since the provider follows the
  // page tokens itself.
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].filename, "IMG.jpg");
  EXPECT_EQ(page.items[0].modified_at, "2024");
  // The fallback name applies both when mediaFile is absent, as for m2, and when it is empty, as
  // for m3.
  EXPECT_EQ(page.items[1].filename, "photo.jpg");
  EXPECT_FALSE(page.items[1].remote_path);
  EXPECT_EQ(page.items[2].filename, "photo.jpg");
  const auto reqs = server.requests();
  std::vector<std::string> pages;
  for (const auto& r : reqs)
    if (r.path == "/v1/mediaItems") pages.push_back(r.query);
  EXPECT_EQ(pages, (std::vector<std::string>{"sessionId=S1&pageSize=100", "sessionId=S1&pageSize=100&pageToken=T2",
                                             "sessionId=S1&pageSize=100&pageToken=T3"}));
  // The offset of 1000 is disregarded: no range is sent, and the file is written in full.
  DownloadResult r = p->download(auth, "m1", page.items[0].remote_path, dest, 1000);
  EXPECT_FALSE(last().header("range"));
  EXPECT_EQ(read_file(dest), "picture");
  EXPECT_EQ(r.bytes_written, 7u);
  const auto before = server.requests().size();
  EXPECT_EQ(error_of([&] { p->download(auth, "m2", std::nullopt, dest, 0); }), "Other: google_picker: missing baseUrl");
  EXPECT_EQ(error_of([&] { p->download(auth, "m2", std::string("https://evil.test/x"), dest, 0); }),
            "Other: picker download: untrusted baseUrl");
  // Both a missing and an untrusted base URL are refused before a request goes out, so the token
  // is not sent to a foreign host.
  EXPECT_EQ(server.requests().size(), before);
  handler = [](const FakeRequest&) { return FakeResponse::json(403, R"({"error":"denied"})"); };
  // The same 403 reads differently by step: polling parses the body regardless of status, while
  // creating a session reports the status.
  EXPECT_EQ(error_of([&] { p->list_changes(auth, "S9", {}); }), "Other: parse poll: missing field `id`");
  EXPECT_EQ(error_of([&] { p->list_changes(auth, std::nullopt, {}); }),
            R"(Other: picker create session 403 Forbidden: {"error":"denied"})");
}

TEST_F(Providers, TransportFailuresNameTheStep) {
  ::setenv("GLIMMERDECK_CLOUD_ORIGIN", "http://127.0.0.1:1", 1);
  // The override above is a valid loopback origin, so the requests are attempted and fail on
  // connecting. The rest of each message varies with the system, hence the prefix checks.
  const fs::path dest = dir.path() / "t.part";
  EXPECT_EQ(error_of([&] { make_dropbox_provider()->list_changes(auth, std::nullopt, {}); }).rfind("Other: dropbox delta: ", 0), 0u);
  EXPECT_EQ(error_of([&] { make_onedrive_provider()->list_remote_albums(auth); }).rfind("Other: onedrive root children: ", 0), 0u);
  EXPECT_EQ(error_of([&] { make_google_picker_provider()->list_changes(auth, "S", {}); }).rfind("Other: poll session: ", 0), 0u);
  EXPECT_EQ(error_of([&] { make_dropbox_provider()->download(auth, "x", std::nullopt, dest, 0); }).rfind("Other: dropbox download: ", 0), 0u);
  // A failed connection leaves no empty file behind.
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace glimmerdeck::cloud
