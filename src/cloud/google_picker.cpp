// The Google Photos Picker provider.
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/json_read.h"
#include "cloud/oauth.h"
#include "cloud/services.h"
#include "core/error.h"
#include "core/logging.h"
#include "platform/open_url.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace {

constexpr std::int64_t kPickerLifetime = 3600;

// Covers the API calls alone. Downloads go through content_hosts, so neither kind of request can
// carry the token to the other's hosts.
const HostFamily& picker_hosts() {
  static const HostFamily f{{"photospicker.googleapis.com"}, {}};
  return f;
}

// The leading dot makes this a subdomain match: "lh3.googleusercontent.com" belongs,
// "xgoogleusercontent.com" does not.
const HostFamily& content_hosts() {
  static const HostFamily f{{}, {".googleusercontent.com"}};
  return f;
}

std::string token_url() { return endpoint(kGoogleToken, "/token"); }

TokenResponse post_form(const std::vector<std::pair<std::string, std::string>>& form, std::string_view transport,
                        bool check, std::string_view parse_prefix) {
  // The cloud:: qualifier is needed: this function has the same name and hides the shared one from
  // an unqualified call.
  HttpResponse resp = cloud::post_form(token_url(), form, transport);
  if (check && (resp.status < 200 || resp.status > 299))
    throw AppError::other("google token error: " + util::lossy_utf8(resp.body));
  try {
    return parse_token_response(resp.body);
  } catch (const std::runtime_error& e) {
    throw AppError::other(fmt::format("{}: {}", parse_prefix, e.what()));
  }
}

// The id doubles as the sync cursor: list_changes hands it out while the user is still picking and
// polls with it on the next call.
struct Session {
  std::string id;
  std::optional<std::string> picker_uri;
  bool media_items_set = false;
};

Session parse_session(std::string_view body) {
  nlohmann::json doc = jsonr::parse(body, {"id", "pickerUri", "mediaItemsSet"});
  jsonr::object(doc, "Session");
  Session s;
  s.id = jsonr::text(doc, "id");
  s.picker_uri = jsonr::opt_text(doc, "pickerUri");
  // An absent flag counts as false, meaning the user has not finished picking.
  s.media_items_set = jsonr::opt_bool(doc, "mediaItemsSet").value_or(false);
  return s;
}

// The method stays at the GET default, which suits polling and listing; create_picker_session
// turns the request into a POST.
HttpRequest picker_request(const AuthState& auth, std::string path) {
  HttpRequest req;
  req.url = endpoint(kGooglePicker, path);
  req.bearer = auth.access_token;
  req.family = &picker_hosts();
  return req;
}

RemoteItem to_item(const nlohmann::json& m) {
  RemoteItem it;
  it.remote_id = jsonr::text(m, "id");
  // Stands in when the service gives no file name, so that the item still has one.
  it.filename = "photo.jpg";
  if (const auto* f = jsonr::opt_object(m, "mediaFile")) {
    if (auto name = jsonr::opt_text(*f, "filename")) it.filename = *name;
    // The base URL takes the place of a path because download fetches from it. An item without
    // mediaFile is still listed, but download then throws for want of this URL.
    it.remote_path = jsonr::opt_text(*f, "baseUrl");
    it.mime_type = jsonr::opt_text(*f, "mimeType");
    it.download_hint = it.remote_path;
    if (const auto* meta = jsonr::opt_object(*f, "mediaFileMetadata"))
      it.modified_at = jsonr::opt_text(*meta, "creationTime");
  }
  return it;
}

class GooglePickerProvider final : public CloudProvider {
 public:
  std::string id() const override { return "google_picker"; }

  AuthState authorize(const AppCredentials& creds) override {
    // Offline access together with a forced consent prompt makes Google issue a refresh token even
    // to a user who agreed before; refresh cannot work without one.
    AuthorizationGrant g = obtain_authorization_code(
        "google_picker", endpoint(kGoogleAccounts, "/o/oauth2/v2/auth"), creds.client_id,
        {{"scope", percent_encode(kGooglePickerScope)}, {"access_type", "offline"}, {"prompt", "consent"}});
    TokenResponse t = post_form({{"code", g.code},
                                 {"client_id", creds.client_id},
                                 {"redirect_uri", g.pkce.redirect_uri},
                                 {"grant_type", "authorization_code"},
                                 {"code_verifier", g.pkce.verifier}},
                                "google token", true, "parse token");
    AuthState a = auth_from_token(t, kPickerLifetime);
    // Cleared here and in refresh alike, so states from this provider carry no account id whatever
    // the token answer or the old state held.
    a.account_id.reset();
    return a;
  }

  AuthState refresh(const AppCredentials& creds, const AuthState& auth) override {
    if (!auth.refresh_token) throw AppError::other("google: no refresh token");
    TokenResponse t = post_form(
        {{"client_id", creds.client_id}, {"refresh_token", *auth.refresh_token}, {"grant_type", "refresh_token"}},
        "google refresh", false, "parse refresh");
    AuthState a = auth_from_refresh(t, auth, kPickerLifetime);
    a.account_id.reset();
    return a;
  }

  // Items are reached through a picker session rather than by album, so the answer is empty and no
  // request is made.
  std::vector<RemoteAlbum> list_remote_albums(const AuthState&) override { return {}; }

  Session create_picker_session(const AuthState& auth) {
    HttpRequest req = picker_request(auth, "/v1/sessions");
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{}";
    HttpResponse resp = http_send(req, "create session");
    // Comes before parsing, so a rejected call is reported with its status and body instead of as
    // a malformed session.
    check_status(resp, "picker create session");
    try {
      return parse_session(resp.body);
    } catch (const std::runtime_error& e) {
      throw AppError::other(fmt::format("parse session: {}", e.what()));
    }
  }

  // One step of a dialogue that spans several calls. Without a cursor it creates a session, with
  // one it polls that session; until the user has finished picking it returns no items, and
  // afterwards it gathers the whole selection and reports done.
  ChangePage list_changes(const AuthState& auth, const std::optional<std::string>& cursor,
                          const SyncFilters&) override {
    Session s;
    if (cursor) {
      HttpResponse resp = http_send(picker_request(auth, "/v1/sessions/" + percent_encode(*cursor)), "poll session");
      // The service no longer knows the session, so a new one replaces it. Its id goes back as the
      // next cursor and the user picks afresh.
      if (resp.status == 404) {
        s = create_picker_session(auth);
      } else {
        try {
          s = parse_session(resp.body);
        } catch (const std::runtime_error& e) {
          throw AppError::other(fmt::format("parse poll: {}", e.what()));
        }
      }
    } else {
      s = create_picker_session(auth);
    }
    if (!s.media_items_set) {
      // The page opens once per session within a run: when the session is
      // created, or at the first poll of one an earlier run created.
      if (s.picker_uri && opened_.insert(s.id).second) open_picker(*s.picker_uri);
      // Not done yet: the session id is the cursor for the next poll.
      return ChangePage{{}, s.id, false};
    }
    std::vector<RemoteItem> items;
    std::optional<std::string> token;
    // Follows the page tokens until one is absent or empty, so 250 picked items at 100 a page take
    // three requests. The items go back together at the end, and a failure on a later page
    // discards those already read.
    do {
      std::string path = "/v1/mediaItems?sessionId=" + percent_encode(s.id) + "&pageSize=100";
      if (token) path += "&pageToken=" + percent_encode(*token);
      HttpResponse resp = http_send(picker_request(auth, path), "list items");
      check_status(resp, "picker list items");
      try {
        nlohmann::json doc = jsonr::parse(resp.body, {"mediaItems", "nextPageToken", "id", "mediaFile", "baseUrl",
                                                      "mimeType", "filename", "mediaFileMetadata", "creationTime"});
        jsonr::object(doc, "MediaItemsResponse");
        // A page without the list adds nothing, yet its token is still followed.
        if (const auto* list = jsonr::opt_array(doc, "mediaItems")) {
          for (const auto& m : *list) {
            jsonr::object(m, "MediaItem");
            items.push_back(to_item(m));
          }
        }
        token = jsonr::opt_text(doc, "nextPageToken");
      } catch (const std::runtime_error& e) {
        throw AppError::other(fmt::format("parse items: {}", e.what()));
      }
    } while (token && !token->empty());
    return ChangePage{std::move(items), std::nullopt, true};
  }

  DownloadResult download(const AuthState& auth, const std::string&, const std::optional<std::string>& remote_path,
                          const std::filesystem::path& dest, std::uint64_t) override {
    if (!remote_path) throw AppError::other("google_picker: missing baseUrl");
    HttpRequest req;
    // The "=d" suffix asks Google for the file's bytes as a download. It is added before the trust
    // test so that the test sees the exact URL to be fetched.
    req.url = *remote_path + "=d";
    // The base URL comes from the service: the token goes only to Google's
    // content hosts (or the test origin).
    if (!url_trusted(req.url, content_hosts())) throw AppError::other("picker download: untrusted baseUrl");
    req.bearer = auth.access_token;
    req.family = &content_hosts();
    // The resume offset is ignored: no Range header is sent, and a successful answer overwrites
    // the destination from byte 0.
    return http_download(std::move(req), dest, 0, false,
                         DownloadTexts{"picker download", "picker download", "picker read"});
  }

 private:
  // Hands the URI to the system only when it is https or lies on the override origin; otherwise it
  // returns silently and the session can still be polled.
  static void open_picker(const std::string& uri) {
    auto o = url_origin(uri);
    auto over = cloud_origin_override();
    const bool on_override = over && o && url_origin(*over) == o;
    if (!o || (o->scheme != "https" && !on_override)) return;
    // A failed launch must not end the sync, so the error is dropped. The caller has already
    // recorded the session id, so later polls by this object do not try again.
    try {
      platform::open_url(uri);
    } catch (const std::exception&) {
    }
  }

  // Ids of sessions whose page this object has dealt with; insert reports true just the first
  // time, which keeps repeated polls from opening more pages.
  std::set<std::string> opened_;
};

}  // namespace

std::unique_ptr<CloudProvider> make_google_picker_provider() { return std::make_unique<GooglePickerProvider>(); }

}  // namespace glimmerdeck::cloud
