// The OneDrive provider (Microsoft Graph).
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/json_read.h"
#include "cloud/oauth.h"
#include "cloud/services.h"
#include "core/error.h"
#include "core/logging.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace {

// Seconds assumed for an access token when the reply gives no expires_in.
constexpr std::int64_t kOneDriveLifetime = 3600;

// The requests below keep a pointer to this object, so it is static and outlives them. followable
// checks against the same family, which keeps cursors and requests under one rule.
const HostFamily& graph_hosts() {
  static const HostFamily f{{"graph.microsoft.com"}, {}};
  return f;
}

std::string token_url() { return endpoint(kMicrosoftLogin, "/common/oauth2/v2.0/token"); }

// With check set, a status outside 200 to 299 is reported with the reply's body before any
// parsing. A parse failure is rethrown as AppError with parse_prefix in front, so the message
// tells which step failed.
TokenResponse post_form(const std::vector<std::pair<std::string, std::string>>& form, std::string_view transport,
                        bool check, std::string_view parse_prefix) {
  // The qualifier is needed: inside this unnamed namespace the plain name finds the function being
  // defined, which hides the outer one.
  HttpResponse resp = cloud::post_form(token_url(), form, transport);
  if (check && (resp.status < 200 || resp.status > 299))
    throw AppError::other(fmt::format("onedrive token error {}: {}", status_text(resp.status), util::lossy_utf8(resp.body)));
  try {
    return parse_token_response(resp.body);
  } catch (const std::runtime_error& e) {
    throw AppError::other(fmt::format("{}: {}", parse_prefix, e.what()));
  }
}

// Called for its exceptions alone; the values read are thrown away. Both listings run it over the
// whole page before they filter, so a wrongly typed field fails the page even in an item that
// would have been skipped. Optional fields may be absent or null, while id and name must be
// strings.
void check_drive_item(const nlohmann::json& item) {
  jsonr::object(item, "DriveItem");
  jsonr::text(item, "id");
  jsonr::text(item, "name");
  jsonr::opt_i64(item, "size");
  jsonr::opt_text(item, "lastModifiedDateTime");
  if (const auto* f = jsonr::opt_object(item, "file")) jsonr::opt_text(*f, "mimeType");
  if (const auto* f = jsonr::opt_object(item, "folder")) jsonr::opt_i64(*f, "childCount");
  if (const auto* p = jsonr::opt_object(item, "parentReference")) {
    jsonr::opt_text(*p, "id");
    jsonr::opt_text(*p, "path");
  }
}

// jsonr::parse matches these at any depth, so the list mixes keys of the reply, of its items and
// of the objects nested in them.
const std::vector<std::string_view> kDriveKeys = {
    "id", "name", "size", "lastModifiedDateTime", "file", "folder", "parentReference", "deleted",
    "mimeType", "childCount", "path", "value", "@odata.nextLink", "@odata.deltaLink"};

// A stored cursor is followed only where the token may go: an https link
// on the Graph host, or the test origin.
bool followable(const std::string& cursor) { return url_trusted(cursor, graph_hosts()); }

// Holds no state of its own: the tokens, the cursor and the credentials come in with each call,
// and new tokens or cursors go back to the caller to keep.
class OneDriveProvider final : public CloudProvider {
 public:
  std::string id() const override { return "onedrive"; }

  AuthState authorize(const AppCredentials& creds) override {
    AuthorizationGrant g =
        obtain_authorization_code("onedrive", endpoint(kMicrosoftLogin, "/common/oauth2/v2.0/authorize"),
                                  creds.client_id, {{"response_mode", "query"}, {"scope", percent_encode(kOneDriveScope)}});
    // redirect_uri and code_verifier must be the ones behind the browser step: the server compares
    // the first with the authorization request and hashes the second to match the challenge.
    TokenResponse t = post_form({{"client_id", creds.client_id},
                                 {"scope", std::string(kOneDriveScope)},
                                 {"code", g.code},
                                 {"redirect_uri", g.pkce.redirect_uri},
                                 {"grant_type", "authorization_code"},
                                 {"code_verifier", g.pkce.verifier}},
                                "onedrive token exchange", true, "parse token");
    AuthState a = auth_from_token(t, kOneDriveLifetime);
    // Dropped here and in refresh alike, so the state never holds an account id, even if a reply
    // carries one.
    a.account_id.reset();
    return a;
  }

  AuthState refresh(const AppCredentials& creds, const AuthState& auth) override {
    // Checked before anything is sent, since the form below dereferences the token.
    if (!auth.refresh_token) throw AppError::other("onedrive: no refresh token");
    TokenResponse t = post_form({{"client_id", creds.client_id},
                                 {"scope", std::string(kOneDriveScope)},
                                 {"refresh_token", *auth.refresh_token},
                                 {"grant_type", "refresh_token"}},
                                "onedrive refresh", false, "onedrive refresh parse");
    AuthState a = auth_from_refresh(t, auth, kOneDriveLifetime);
    a.account_id.reset();
    return a;
  }

  std::vector<RemoteAlbum> list_remote_albums(const AuthState& auth) override {
    HttpRequest req;
    req.url = endpoint(kMicrosoftGraph, "/v1.0/me/drive/root/children?$top=200&$select=id,name,folder");
    req.bearer = auth.access_token;
    req.family = &graph_hosts();
    HttpResponse resp = http_send(req, "onedrive root children");
    std::vector<RemoteAlbum> out;
    try {
      nlohmann::json doc = jsonr::parse(resp.body, kDriveKeys);
      jsonr::object(doc, "ChildrenResponse");
      const auto& value = jsonr::array(doc, "value");
      for (const auto& item : value) check_drive_item(item);
      for (const auto& item : value) {
        // An item without a folder object is a file or something else and makes no album.
        // childCount is optional, so asset_count may stay empty.
        const auto* folder = jsonr::opt_object(item, "folder");
        if (!folder) continue;
        RemoteAlbum a;
        a.remote_id = jsonr::text(item, "id");
        a.name = jsonr::text(item, "name");
        a.asset_count = jsonr::opt_i64(*folder, "childCount");
        out.push_back(std::move(a));
      }
    } catch (const std::runtime_error& e) {
      throw AppError::other(fmt::format("parse root children: {}", e.what()));
    }
    return out;
  }

  ChangePage list_changes(const AuthState& auth, const std::optional<std::string>& cursor,
                          const SyncFilters&) override {
    HttpRequest req;
    // The cursor is used as the request's URL and the bearer token goes with it, hence the check
    // before it is followed. An absent cursor, one that is not a link, or a link to another host
    // all fall back to a fresh delta listing.
    const bool resumed = cursor && cursor->rfind("http", 0) == 0 && followable(*cursor);
    req.url = resumed ? *cursor : endpoint(kMicrosoftGraph, "/v1.0/me/drive/root/delta");
    req.bearer = auth.access_token;
    req.family = &graph_hosts();
    HttpResponse resp = http_send(req, "onedrive delta");
    // Only a resumed link is handled this way; a 410 on a fresh listing goes on to check_status.
    if (resumed && resp.status == 410) {
      // The stored delta link has expired: clear it, so that the next sync
      // lists the drive afresh instead of failing on it for ever.
      core::logger("glimmerdeck_lib::cloud::onedrive")->warn("[onedrive] delta link expired; the next sync lists the whole drive");
      return ChangePage{{}, std::nullopt, true};
    }
    check_status(resp, "onedrive delta");
    ChangePage page;
    try {
      nlohmann::json doc = jsonr::parse(resp.body, kDriveKeys);
      jsonr::object(doc, "DeltaResponse");
      const auto& value = jsonr::array(doc, "value");
      auto next = jsonr::opt_text(doc, "@odata.nextLink");
      auto delta = jsonr::opt_text(doc, "@odata.deltaLink");
      for (const auto& item : value) check_drive_item(item);
      for (const auto& item : value) {
        if (jsonr::find(item, "deleted")) continue;
        const auto* file = jsonr::opt_object(item, "file");
        if (!file) continue;
        auto mime = jsonr::opt_text(*file, "mimeType");
        // Keeps photos and videos only: "image/jpeg" and "video/mp4" pass, "application/pdf" does
        // not, and neither does a file without a type.
        if (!mime || mime->size() < 6 || (mime->rfind("image/", 0) != 0 && mime->rfind("video/", 0) != 0)) continue;
        RemoteItem it;
        it.size_bytes = jsonr::opt_i64(item, "size");
        it.remote_id = jsonr::text(item, "id");
        it.filename = jsonr::text(item, "name");
        it.modified_at = jsonr::opt_text(item, "lastModifiedDateTime");
        it.mime_type = mime;
        // The parent's id is the drive's own item id, as is remote_id in list_remote_albums, so a
        // file directly inside a listed folder can be matched to its album.
        if (const auto* parent = jsonr::opt_object(item, "parentReference")) {
          it.remote_path = jsonr::opt_text(*parent, "path");
          it.album_remote_id = jsonr::opt_text(*parent, "id");
        }
        page.items.push_back(std::move(it));
      }
      // A next link means that the listing goes on: done is false and the caller comes back with
      // that link. On the last page the delta link becomes the cursor, from which a later sync
      // gets only the changes. With neither link the cursor is empty, and the next call starts
      // afresh.
      if (next) {
        page.next_cursor = next;
        page.done = false;
      } else {
        page.next_cursor = delta;
        page.done = true;
      }
    } catch (const std::runtime_error& e) {
      throw AppError::other(fmt::format("parse delta: {}", e.what()));
    }
    return page;
  }

  DownloadResult download(const AuthState& auth, const std::string& remote_id, const std::optional<std::string>&,
                          const std::filesystem::path& dest, std::uint64_t resume_from) override {
    HttpRequest req;
    // The id is one path segment: escaped, so it can name no other resource.
    req.url = endpoint(kMicrosoftGraph, fmt::format("/v1.0/me/drive/items/{}/content", percent_encode(remote_id)));
    req.bearer = auth.access_token;
    req.family = &graph_hosts();
    // resume_from is passed on untouched; http_download does the transfer into dest, and the texts
    // name the step in errors.
    return http_download(std::move(req), dest, resume_from, true,
                         DownloadTexts{"onedrive download", "onedrive download", "onedrive read"});
  }
};

}  // namespace

// The class is local to this unit, so other code can only create it here and use it through
// CloudProvider.
std::unique_ptr<CloudProvider> make_onedrive_provider() { return std::make_unique<OneDriveProvider>(); }

}  // namespace glimmerdeck::cloud
