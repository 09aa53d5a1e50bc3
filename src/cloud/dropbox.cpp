// The Dropbox provider.
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/json_read.h"
#include "cloud/oauth.h"
#include "cloud/services.h"
#include "core/error.h"
#include "util/mime.h"
#include "util/text.h"
#include "util/unicode.h"

namespace glimmerdeck::cloud {

namespace {

constexpr std::int64_t kDropboxLifetime = 14400;

// Requests keep a raw pointer to this family, so it is a function static that outlives them. It
// names both the API host used by api_post and the content host used by download, since one token
// serves the two.
const HostFamily& dropbox_hosts() {
  static const HostFamily f{{"api.dropboxapi.com", "content.dropboxapi.com"}, {}};
  return f;
}

std::string token_url() { return endpoint(kDropboxApi, "/oauth2/token"); }

// Shared by the code exchange and the refresh: a null `old` builds the state with auth_from_token,
// a given one with auth_from_refresh. With `check` set, a non-2xx answer is thrown with its body
// before parsing; without it the body goes straight to the parser, and a failure there is reported
// under parse_prefix.
AuthState post_token(const std::vector<std::pair<std::string, std::string>>& form, bool check,
                     std::string_view transport, std::string_view parse_prefix, const AuthState* old) {
  HttpResponse resp = cloud::post_form(token_url(), form, transport);
  if (check && (resp.status < 200 || resp.status > 299))
    throw AppError::other("dropbox token error: " + util::lossy_utf8(resp.body));
  TokenResponse t;
  try {
    t = parse_token_response(resp.body);
  } catch (const std::runtime_error& e) {
    throw AppError::other(fmt::format("{}: {}", parse_prefix, e.what()));
  }
  return old ? auth_from_refresh(t, *old, kDropboxLifetime) : auth_from_token(t, kDropboxLifetime);
}

struct ListPage {
  nlohmann::json entries;
  std::optional<std::string> cursor;
  bool has_more = false;
};

// Reads the answer of list_folder or of its continue call, which share this shape. The page holds
// its own JSON value, so it stays valid after `doc` is gone. Parse errors leave as
// std::runtime_error, and the callers add the name of their request.
ListPage parse_list(std::string_view body) {
  nlohmann::json doc =
      jsonr::parse(body, {"entries", "cursor", "has_more", ".tag", "name", "id", "path_lower", "path_display", "size",
                          "client_modified"});
  jsonr::object(doc, "ListFolderResponse");
  ListPage p;
  p.entries = jsonr::array(doc, "entries");
  p.cursor = jsonr::opt_text(doc, "cursor");
  p.has_more = jsonr::boolean(doc, "has_more");
  // Every entry must read, whether it is kept or not.
  for (const auto& e : p.entries) {
    jsonr::object(e, "DropboxEntry");
    jsonr::opt_text(e, ".tag");
    jsonr::text(e, "name");
    jsonr::opt_text(e, "id");
    jsonr::opt_text(e, "path_lower");
    jsonr::opt_text(e, "path_display");
    jsonr::opt_u64(e, "size");
    jsonr::opt_text(e, "client_modified");
  }
  return p;
}

// With the origin override set, endpoint moves the URL there and url_trusted accepts that same
// origin, so the token still goes along.
HttpRequest api_post(const AuthState& auth, std::string path, const nlohmann::json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint(kDropboxApi, path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();  // nlohmann::json keeps keys in byte order
  req.bearer = auth.access_token;
  req.family = &dropbox_hosts();
  return req;
}

class DropboxProvider final : public CloudProvider {
 public:
  std::string id() const override { return "dropbox"; }

  AuthState authorize(const AppCredentials& creds) override {
    // Offline access asks Dropbox for a refresh token; a state without one makes refresh throw.
    AuthorizationGrant g = obtain_authorization_code("dropbox", endpoint(kDropboxWww, "/oauth2/authorize"),
                                                     creds.client_id, {{"token_access_type", "offline"}});
    // The redirect URI and the verifier must be those of the authorization step, so both come from
    // the grant: the server compares the URI and checks the verifier against the challenge it was
    // given there.
    return post_token({{"code", g.code},
                       {"grant_type", "authorization_code"},
                       {"client_id", creds.client_id},
                       {"redirect_uri", g.pkce.redirect_uri},
                       {"code_verifier", g.pkce.verifier}},
                      true, "dropbox token", "parse dropbox token", nullptr);
  }

  AuthState refresh(const AppCredentials& creds, const AuthState& auth) override {
    // Tested before the dereference below, so a state without a refresh token ends in a plain
    // error and no request.
    if (!auth.refresh_token) throw AppError::other("dropbox: no refresh token");
    return post_token({{"refresh_token", *auth.refresh_token},
                       {"grant_type", "refresh_token"},
                       {"client_id", creds.client_id}},
                      false, "dropbox refresh", "parse dropbox refresh", &auth);
  }

  std::vector<RemoteAlbum> list_remote_albums(const AuthState& auth) override {
    // An empty path means the Dropbox root, and recursive=false limits the answer to its direct
    // children.
    nlohmann::json body = {{"path", ""},
                           {"recursive", false},
                           {"include_media_info", false},
                           {"include_deleted", false},
                           {"include_has_explicit_shared_members", false},
                           {"limit", 200}};
    HttpResponse resp = http_send(api_post(auth, "/2/files/list_folder", body), "dropbox list root");
    ListPage page;
    try {
      page = parse_list(resp.body);
    } catch (const std::runtime_error& e) {
      throw AppError::other(fmt::format("parse list root: {}", e.what()));
    }
    std::vector<RemoteAlbum> out;
    for (const auto& e : page.entries) {
      // A missing tag compares unequal to "folder", so an untagged entry is skipped like a file.
      if (jsonr::opt_text(e, ".tag") != "folder") continue;
      RemoteAlbum a;
      // The lower-cased path serves as album id because list_changes derives album_remote_id from
      // path_lower too: the folder "/trips" matches the file "/trips/a.jpg".
      a.remote_id = jsonr::opt_text(e, "path_lower").value_or("");
      a.name = jsonr::text(e, "name");
      out.push_back(std::move(a));
    }
    return out;
  }

  ChangePage list_changes(const AuthState& auth, const std::optional<std::string>& cursor,
                          const SyncFilters&) override {
    // Without a cursor a recursive listing starts at the root; with one, just the cursor is sent,
    // as Dropbox ties it to the settings of the first call.
    HttpRequest req = cursor ? api_post(auth, "/2/files/list_folder/continue", {{"cursor", *cursor}})
                             : api_post(auth, "/2/files/list_folder",
                                        {{"path", ""}, {"recursive", true}, {"include_media_info", false}, {"limit", 1000}});
    HttpResponse resp = http_send(req, "dropbox delta");
    check_status(resp, "dropbox delta");
    ListPage page;
    try {
      page = parse_list(resp.body);
    } catch (const std::runtime_error& e) {
      throw AppError::other(fmt::format("parse dropbox delta: {}", e.what()));
    }
    ChangePage out;
    for (const auto& e : page.entries) {
      if (jsonr::opt_text(e, ".tag") != "file") continue;
      std::string name = jsonr::text(e, "name");
      if (!is_media_filename(name)) continue;
      RemoteItem it;
      // Sizes arrive unsigned but are stored signed. A value above INT64_MAX would not fit, so the
      // field then keeps its default, as it does when the size is missing.
      if (auto s = jsonr::opt_u64(e, "size"); s && *s <= static_cast<std::uint64_t>(INT64_MAX))
        it.size_bytes = static_cast<std::int64_t>(*s);
      it.remote_id = jsonr::opt_text(e, "id").value_or("");
      it.filename = std::move(name);
      it.remote_path = jsonr::opt_text(e, "path_lower");
      it.modified_at = jsonr::opt_text(e, "client_modified");
      if (it.remote_path) it.album_remote_id = dropbox_parent_path(*it.remote_path);
      it.download_hint = jsonr::opt_text(e, "path_display");
      out.items.push_back(std::move(it));
    }
    // While more pages wait, the page carries the cursor for the next call. The last page has done
    // set and no cursor, and a call without a cursor lists from the root again.
    out.done = !page.has_more;
    if (page.has_more) out.next_cursor = page.cursor;
    return out;
  }

  DownloadResult download(const AuthState& auth, const std::string& remote_id,
                          const std::optional<std::string>& remote_path, const std::filesystem::path& dest,
                          std::uint64_t resume_from) override {
    // Dropbox accepts a path or a file id in the same argument, so the id stands in when no path
    // is known.
    const std::string& path = remote_path ? *remote_path : remote_id;
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint(kDropboxContent, "/2/files/download");
    // This endpoint takes its JSON argument in a header, which is why the path goes through the
    // ASCII-only encoding of dropbox_api_arg.
    req.headers = {{"Dropbox-API-Arg", dropbox_api_arg(path)}};
    req.bearer = auth.access_token;
    req.family = &dropbox_hosts();
    return http_download(std::move(req), dest, resume_from, true,
                         DownloadTexts{"dropbox download", "dropbox download", "dropbox read"});
  }
};

}  // namespace

bool is_media_filename(std::string_view name) {
  // The extension is what follows the last dot, and a name without a dot is looked up whole:
  // "IMG_1.JPG" is looked up as "jpg", "a.tar.gz" as "gz", "notes" as "notes".
  std::string_view ext = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  const util::MediaFormat* row = util::media_format(util::unicode_lower(ext));
  return row && row->cloud_listed;
}

// Gives the folder part without a trailing separator: "/trips/2024/a.jpg" yields "/trips/2024". A
// file directly in the root ("/a.jpg") and a bare name ("a.jpg") yield nothing, so list_changes
// leaves them without an album.
std::optional<std::string> dropbox_parent_path(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  if (i == 0) return std::nullopt;  // no separator: no parent folder
  // `i` is one past the separator, so the parent still ends in it. The loop below strips a run of
  // them ("/trips//" becomes "/trips") but leaves one character, by which the root is recognised.
  std::string_view parent = path.substr(0, i);
  while (parent.size() > 1 && is_sep(parent.back())) parent.remove_suffix(1);
  if (parent.empty() || parent == "/" || parent == "\\") return std::nullopt;
  return std::string(parent);
}

std::string dropbox_api_arg(std::string_view path) {
  std::string out = "{\"path\":\"";
  auto u = [&](std::uint32_t cp) { out += fmt::format("\\u{:04x}", cp); };
  for (std::size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c < 0x20 || c == 0x7f) u(c);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a broken one counts as U+FFFD.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    std::uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // The length test comes first, so a sequence cut off by the end of the path is rejected before
    // the loop reads past it.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= path.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(path[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects values that have a shorter encoding (C0 80 decodes to 0), lie above U+10FFFF, or are
    // surrogates, which UTF-8 may not carry.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      u(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u(0xD800 + (cp >> 10));
      u(0xDC00 + (cp & 0x3FF));
    } else {
      u(cp);
    }
    i += static_cast<std::size_t>(len);
  }
  out += "\"}";
  return out;
}

std::unique_ptr<CloudProvider> make_dropbox_provider() { return std::make_unique<DropboxProvider>(); }

}  // namespace glimmerdeck::cloud
