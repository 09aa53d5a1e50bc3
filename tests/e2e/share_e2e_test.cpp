// The LAN server, share links and QR images through the real program and a
// real socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "db/connection.h"
#include "imaging/decode.h"
#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// One tag or text run of an HTML page.
struct HtmlToken {
  // A tag fills name and attrs and leaves text empty; a text run fills text alone. Readers have to
  // test this flag before they use the other fields.
  bool tag = false;
  std::string name;  // tag name, "/name" for a closing tag
  // An attribute written without a value is stored with an empty string, and a repeated one keeps
  // its last value.
  std::map<std::string, std::string> attrs;
  std::string text;  // text runs only
};

// A small tokenizer: enough to read our own pages structurally.
std::vector<HtmlToken> tokenize_html(const std::string& html) {
  // Each round starts at the beginning of a token and moves i past it, so `<b>x</b>` gives three
  // tokens: b, x and /b. A text run holds at least one character, because it starts on something
  // other than '<'.
  std::vector<HtmlToken> out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      std::size_t end = html.find('<', i);
      if (end == std::string::npos) end = html.size();
      out.push_back({false, "", {}, html.substr(i, end - i)});
      i = end;
      continue;
    }
    // The first '>' closes the tag, even inside quotes, so the pages read here have to keep that
    // character out of attribute values.
    std::size_t end = html.find('>', i);
    // A '<' that is not closed ends the scan: the tokens found so far are returned and the rest of
    // the page is dropped.
    if (end == std::string::npos) break;
    std::string inner = html.substr(i + 1, end - i - 1);
    HtmlToken t{true, "", {}, ""};
    // The name runs up to the first white space. For `div class="grid"` p stops at 3, and the
    // attributes are then searched in what follows.
    std::size_t p = 0;
    while (p < inner.size() && !std::isspace(static_cast<unsigned char>(inner[p]))) t.name += inner[p++];
    // Group 1 is the attribute's name, group 2 a quoted value and group 3 a bare one: `class="t"`
    // fills group 2, `charset=utf-8` group 3. The pattern is static so that it is compiled once
    // and not for each tag.
    static const std::regex attr(R"re(([A-Za-z-]+)(?:=(?:"([^"]*)"|([^\s"]*)))?)re");
    // This needs a variable of its own: the regex iterators point into the string while the loop
    // runs.
    std::string rest = inner.substr(p);
    for (std::sregex_iterator it(rest.begin(), rest.end(), attr), e; it != e; ++it)
      t.attrs[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    out.push_back(t);
    i = end + 1;
  }
  return out;
}

// The text between <name> and </name> (first occurrence).
std::string element_text(const std::vector<HtmlToken>& toks, const std::string& name) {
  // Only an element whose very next token is text counts. An empty one, or one that opens with a
  // child tag, is passed over and the search goes on. Writing i + 1 < size keeps the look-ahead in
  // range and also holds for an empty list.
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i].tag && toks[i].name == name && !toks[i + 1].tag) return toks[i + 1].text;
  // A marker instead of an exception lets the caller's EXPECT_EQ fail with the name of the absent
  // element in its message.
  return "<missing " + name + ">";
}

// Sources come in page order. An img without a src adds an empty string, so the size of the result
// is still the number of tiles.
std::vector<std::string> img_srcs(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& t : tokenize_html(html))
    if (t.tag && t.name == "img") out.push_back(t.attrs.count("src") ? t.attrs.at("src") : "");
  return out;
}

// A file that cannot be opened reads as an empty string, so two reads of an absent file would
// compare equal; the QR test looks for the PNG mark before it compares.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Photos with real files, written straight into the running program's library.
class ShareFixture {
 public:
  // The comma expression waits for the program's reply to a call before its database is opened a
  // second time, so the open does not race with start-up. The fixture keeps a reference to the app
  // and has to be destroyed before it.
  explicit ShareFixture(E2eApp& app) : app_(app), conn_((app.call("list_libraries"), app.db_path())) {
    db::prepare_connection(conn_);
    // The folder must exist before photo() runs, because an ofstream does not create parent
    // directories.
    std::filesystem::create_directories(dir());
  }
  std::filesystem::path dir() const { return app_.home() / "pics"; }
  // Writes the file and its row directly, without the importer, so the bytes need not be a real
  // picture: the tests use short strings that are easy to recognise in a reply. The returned row
  // id is the one that goes into share requests and photo links.
  std::int64_t photo(const std::string& name, const std::string& bytes) {
    auto path = dir() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a row names it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::int64_t lib = conn_.query_i64("SELECT id FROM libraries WHERE is_default = 1");
    // The serial makes the uuid unique within one fixture: share-1, share-2 and so on.
    conn_.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                  fmt::format("share-{}", ++serial_), lib, path.string(), name, static_cast<std::int64_t>(bytes.size()));
    // SQLite keeps this value per connection, so inserts made by the running program cannot change
    // it.
    return conn_.last_insert_rowid();
  }
  db::Connection& conn() { return conn_; }

 private:
  E2eApp& app_;
  db::Connection conn_;
  int serial_ = 0;
};

// TCP ports the process listens on (IPv4), from /proc.
std::vector<int> listening_ports(int pid) {
  // Ports are found by a join on the socket inode: the process's descriptors give the inodes it
  // holds, and the kernel's TCP table gives the port for each inode.
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    // A descriptor can be closed between the listing and this read. The error code turns that into
    // an empty target, which the next test skips, instead of an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // The prefix has 8 characters and the closing bracket 1, so "socket:[12345]", 14 long, yields
    // 14 - 9 = 5 characters from position 8: "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  // This table also lists sockets of other processes, which is why the inode set is needed. Its
  // first line holds column titles and is skipped.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream row(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is a listening socket. The local address is hexadecimal with the port after the
    // colon: 0100007F:1F90 is port 0x1F90, that is 8080.
    if (state == "0A" && inodes.count(inode)) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

int port_of(const json& info) { return info["port"].get<int>(); }
std::string token_of(const json& info) { return info["token"].get<std::string>(); }

TEST(LanRoutesE2e, RouteTable) {
  E2eApp app;
  // The share is empty because it serves only to start the server and to learn its port.
  json info = app.call("create_share", {{"photoIds", json::array()}});
  const int port = port_of(info);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // A matched /sync row reaches its handler, which (without a paired device
  // or a body) refuses the request itself; an unmatched one is 404.
  const std::string na = "reaches its handler";
  // Neighbouring rows pin the path rules: repeated and trailing slashes are dropped, so
  // "//sync//ping/" is /sync/ping; letter case counts, so /Sync/ping is unknown; a query does not
  // affect the match. On a share's photo path the method is checked before the token, so DELETE
  // with a bad token is 405 while HEAD is 404.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "GlimmerDeck LAN"},
      {"GET", "/?x=1", 200, "GlimmerDeck LAN"},
      {"GET", "//", 200, "GlimmerDeck LAN"},
      {"POST", "/", 200, "GlimmerDeck LAN"},
      {"TRACE", "/", 200, "GlimmerDeck LAN"},
      {"GET", "/favicon.ico", 404, "Not Found"},
      {"GET", "/Share/x", 404, "Not Found"},
      {"GET", "/share", 404, "Not Found"},
      {"GET", "/share/nope", 404, "Invalid token"},
      {"DELETE", "/share/nope/p/1/2", 405, "Method Not Allowed"},
      {"HEAD", "/share/nope/p/1/2", 404, ""},
      {"GET", "/sync", 404, "Not Found"},
      {"GET", "/sync/", 404, "Not Found"},
      {"GET", "/sync/nonexistent", 404, "Not Found"},
      {"POST", "/sync/ping", 503, na},
      {"POST", "//sync//ping/", 503, na},
      {"POST", "/Sync/ping", 404, "Not Found"},
      {"GET", "/sync/ping", 404, "Not Found"},
      {"GET", "/sync/upload", 404, "Not Found"},
      {"POST", "/sync/upload", 503, na},
      {"HEAD", "/sync/manifest", 404, ""},
      {"PUT", "/sync/manifest", 404, "Not Found"},
      {"GET", "/sync/manifest", 503, na},
      {"POST", "/sync/manifest", 503, na},
      {"HEAD", "/sync/device-info", 503, na},
      {"DELETE", "/sync/device-info", 503, na},
      {"GET", "/sync/photo", 404, "Not Found"},
      {"POST", "/sync/photo", 503, na},
      {"PUT", "/sync/photo/abc", 503, na},
      {"GET", "/sync/photo/abc/x", 404, "Not Found"},
      {"GET", "/sync/album/u1", 503, na},
      {"GET", "/sync/album/u1/merge", 503, na},
      {"GET", "/sync/album/u1/other", 404, "Not Found"},
      {"POST", "/sync/pair", 503, na},
      {"POST", "/sync/pair/complete", 503, na},
      {"POST", "/sync/pair/other", 404, "Not Found"},
      {"POST", "/sync/exists", 503, na},
      {"POST", "/sync/search", 503, na},
      {"GET", "/sync/file/abc?device=x", 503, na},
      {"HEAD", "/sync/file/abc", 404, ""},
      {"GET", "/sync/file", 404, "Not Found"},
      {"GET", "/sync/thumb/abc", 503, na},
      {"POST", "/sync/thumb/abc", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http_request(port, c.method, c.target);
    // The status column is not compared for these rows. What counts is that the answer came from a
    // handler and not from the router's own "Not Found".
    if (c.body == na) {
      EXPECT_NE(r.status, 404);
      EXPECT_NE(r.status, 503);
      EXPECT_NE(r.body, "Not Found");
      EXPECT_EQ(r.header("Connection"), "close");
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // A malformed request gets a 400 and the server goes on.
  EXPECT_EQ(http_exchange(port, "NOT HTTP AT ALL\r\n\r\n").status, 400);
  // A second share uses the same server.
  EXPECT_EQ(port_of(app.call("create_share", {{"photoIds", json::array()}})), port);
}

// Each photo stands for one case: a is plain, gone has no row, c has an upper-case extension,
// later_locked is locked near the end, locked is locked from the start, and moved loses its file.
// The order of steps matters, since the first page must still show later_locked and moved.
TEST(SharesE2e, GalleryPhotosAndRevocation) {
  E2eApp app;
  ShareFixture fx(app);
  // The length is explicit: 4 marker bytes and the 10 of "jpeg-bytes" make 14. With the padding
  // the body is 300014 bytes and is compared in full, so a reply cut short would show.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0jpeg-bytes", 14) + std::string(300000, 'j');
  const std::int64_t a = fx.photo("a.jpg", jpeg);
  const std::int64_t gone = fx.photo("gone.jpg", "x");
  const std::int64_t c = fx.photo("c.PNG", "png-bytes");
  const std::int64_t later_locked = fx.photo("d.mp4", "mp4");
  const std::int64_t locked = fx.photo("e.jpg", "locked");
  const std::int64_t moved = fx.photo("f.jpg", "moved");
  fx.conn().execute("DELETE FROM photos WHERE id = ?1", gone);
  fx.conn().execute("UPDATE photos SET locked = 1 WHERE id = ?1", locked);

  std::vector<std::int64_t> ids = {a, gone, c, later_locked, locked, moved};
  Reply r = app.request("create_share", {{"photoIds", ids}});
  ASSERT_TRUE(r.ok) << r.raw;
  // Keys in their record order.
  std::vector<std::string> keys;
  // The ordinary json type sorts its keys, so their order in the reply is visible only in this
  // form. It is held in a variable because items() refers to the object it walks.
  const auto ordered = r.ordered();
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "url", "local_ip", "port"}));
  const json info = r.value;
  const std::string token = token_of(info);
  const int port = port_of(info);
  // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(info["url"], fmt::format("http://{}:{}/share/{}", info["local_ip"].get<std::string>(), port, token));
  // The share stores the ids exactly as they were asked for, including the deleted and the locked
  // photo. They are left out when the share is read, which is why a later lock takes effect too.
  EXPECT_EQ(*fx.conn().query_opt_text("SELECT photo_ids FROM lan_shares WHERE token = ?1", token),
            fmt::format("[{},{},{},{},{},{}]", a, gone, c, later_locked, locked, moved));
  // The check above shows that the row exists, so no value here means that no password was stored.
  EXPECT_FALSE(fx.conn().query_opt_text("SELECT password FROM lan_shares WHERE token = ?1", token));

  const std::string base = "/share/" + token;
  auto page = http_request(port, "GET", base);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  auto toks = tokenize_html(page.body);
  EXPECT_EQ(page.body.rfind("<!doctype html><html><head><meta charset=utf-8>\n", 0), 0u);
  EXPECT_EQ(element_text(toks, "title"), "GlimmerDeck · Shared Album");
  EXPECT_EQ(element_text(toks, "style"),
            "\nbody{background:#0a0e1a;color:#e2e8f0;font-family:Inter,sans-serif;margin:0;padding:20px}\n"
            ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:8px}\n"
            ".t{aspect-ratio:1;background:#111827;border-radius:6px;overflow:hidden}\n"
            ".t img{width:100%;height:100%;object-fit:cover;cursor:pointer}\n"
            "h1{font-size:18px;color:#10b981;letter-spacing:1px}\n");
  EXPECT_EQ(element_text(toks, "h1"), "◈ GLIMMERDECK · Shared Album");
  EXPECT_NE(page.body.find("</h1><div class=\"grid\"><div class=\"t\"><img"), std::string::npos);
  // The three closing tags have 6 + 7 + 7 = 20 characters.
  EXPECT_EQ(page.body.substr(page.body.size() - 20), "</div></body></html>");
  auto tiles = [&](const std::string& html) {
    std::vector<std::string> v = img_srcs(html);
    std::sort(v.begin(), v.end());
    return v;
  };
  // Four of the six ids have a tile: the deleted and the locked photo are left out.
  std::vector<std::string> want = {fmt::format("{}/p/{}", base, a), fmt::format("{}/p/{}", base, c),
                                   fmt::format("{}/p/{}", base, later_locked), fmt::format("{}/p/{}", base, moved)};
  // Both lists are sorted as text, so the order of tiles on the page is not part of the check.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tiles(page.body), want);
  EXPECT_EQ(tiles(http_request(port, "GET", base + "/").body), want);
  // A password sent to a share that has none is ignored, and the tile links gain no key.
  EXPECT_EQ(tiles(http_request(port, "GET", base + "?pw=ignored").body), want);
  // Pages are only read: any other method is refused, naming the ones allowed.
  auto posted = http_request(port, "POST", base);
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.header("Allow"), "GET, HEAD");

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // The file is renamed only now, after the page checks. The row keeps the old path, so the photo
  // still belongs to the share but its file cannot be found.
  std::filesystem::rename(fx.dir() / "f.jpg", fx.dir() / "f-moved.jpg");
  // The id is parsed before it is looked up. A leading plus is accepted and -1 is a valid number
  // that is not in the share, but "+-1", trailing letters and a value above the 64-bit limit are
  // bad ids. A deleted and a locked photo answer just like an id that was not shared. The video is
  // rendered instead of sent as it is, and the bytes "mp4" cannot be.
  const std::vector<Case> cases = {
      {fmt::format("{}/p/{}", base, a), 200, jpeg, "image/jpeg"},
      {fmt::format("{}/p/+{}", base, a), 200, jpeg, "image/jpeg"},
      {fmt::format("{}/p/{}?x=1", base, c), 200, "png-bytes", "image/png"},
      {fmt::format("{}/p/{}", base, later_locked), 500, "render failed", "text/plain; charset=UTF-8"},
      {fmt::format("{}/p/{}x", base, a), 400, "bad id", "text/plain; charset=UTF-8"},
      {base + "/p/99999999999999999999", 400, "bad id", "text/plain; charset=UTF-8"},
      {base + "/p/+-1", 400, "bad id", "text/plain; charset=UTF-8"},
      {base + "/p/", 404, "Not Found", "text/plain; charset=UTF-8"},
      {base + "/p", 404, "Not Found", "text/plain; charset=UTF-8"},
      {base + "/x/1", 404, "Not Found", "text/plain; charset=UTF-8"},
      {fmt::format("{}/p/{}/2", base, a), 404, "Not Found", "text/plain; charset=UTF-8"},
      {fmt::format("{}/p/{}", base, gone), 404, "not in share", "text/plain; charset=UTF-8"},
      {fmt::format("{}/p/{}", base, locked), 404, "not in share", "text/plain; charset=UTF-8"},
      {fmt::format("{}/p/{}", base, moved), 404, "file gone", "text/plain; charset=UTF-8"},
      {base + "/p/-1", 404, "not in share", "text/plain; charset=UTF-8"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto res = http_request(port, "GET", cs.target);
    EXPECT_EQ(res.status, cs.status);
    // EXPECT_EQ would print both bodies on failure, up to 300014 bytes each; this way the message
    // holds at most 80.
    EXPECT_TRUE(res.body == cs.body) << res.body.substr(0, 80);
    EXPECT_EQ(res.header("Content-Type"), cs.type);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(cs.body.size()));
  }

  // A photo locked after the share was made leaves it.
  fx.conn().execute("UPDATE photos SET locked = 1 WHERE id = ?1", later_locked);
  // The same link answered "render failed" a moment ago, so the lock is checked before any
  // rendering.
  EXPECT_EQ(http_request(port, "GET", fmt::format("{}/p/{}", base, later_locked)).body, "not in share");
  // Of the four tiles one is now locked. The moved photo keeps its tile although its file is gone.
  EXPECT_EQ(img_srcs(http_request(port, "GET", base).body).size(), 3u);

  // An empty share works and shows no tiles; newest first in the list.
  json empty = app.call("create_share", {{"photoIds", json::array()}, {"password", nullptr}});
  // A null password is accepted, and the share joins the server that is already running.
  EXPECT_EQ(port_of(empty), port);
  auto empty_page = http_request(port, "GET", "/share/" + token_of(empty));
  EXPECT_EQ(empty_page.status, 200);
  EXPECT_TRUE(img_srcs(empty_page.body).empty());
  EXPECT_NE(empty_page.body.find("<div class=\"grid\"></div></body></html>"), std::string::npos);
  json list = app.call("list_shares");
  ASSERT_EQ(list.size(), 2u);
  // An entry is a pair of token and photo ids, and the ids are the stored JSON text, "[]", not an
  // array.
  EXPECT_EQ(list[0], json::array({token_of(empty), "[]"}));
  EXPECT_EQ(list[1][0], token);

  // Revoking twice succeeds twice; the link is dead and the row gone.
  EXPECT_EQ(app.call("revoke_share", {{"token", token}}), nullptr);
  EXPECT_EQ(app.call("revoke_share", {{"token", token}}), nullptr);
  EXPECT_EQ(http_request(port, "GET", base).body, "Invalid token");
  EXPECT_EQ(http_request(port, "GET", fmt::format("{}/p/{}", base, a)).body, "Invalid token");
  list = app.call("list_shares");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0][0], token_of(empty));
  // The server keeps running.
  EXPECT_EQ(http_request(port, "GET", "/").body, "GlimmerDeck LAN");
}

TEST(SharesE2e, PasswordPagesAndAccessKeys) {
  E2eApp app;
  ShareFixture fx(app);
  const std::int64_t a = fx.photo("a.jpg", "photo-a");
  const std::int64_t b = fx.photo("b.jpg", "photo-b");
  // The space, ampersand and quote have a special meaning in a query or in HTML. In the links
  // below the password is written a+b%26c%22d.
  const std::string password = "a b&c\"d";
  json info = app.call("create_share", {{"photoIds", {a, b}}, {"password", password}});
  const std::string token = token_of(info);
  const int port = port_of(info);
  const std::string base = "/share/" + token;

  auto stored = fx.conn().query_opt_text("SELECT password FROM lan_shares WHERE token = ?1", token);
  ASSERT_TRUE(stored);
  // The column holds an Argon2id hash in its usual text form, which starts with the algorithm and
  // version.
  EXPECT_EQ(stored->rfind("$argon2id$v=19$m=", 0), 0u);
  EXPECT_EQ(stored->find("a b"), std::string::npos);

  const std::string password_page =
      "<html><body style=\"background:#0a0e1a;color:#fff;font-family:sans-serif;text-align:center;padding:50px\">\n"
      "              <h1>GlimmerDeck</h1><p>Password required</p>\n"
      "              <form><input type=\"password\" name=\"pw\" placeholder=\"Password\">\n"
      "              <input type=\"hidden\" name=\"t\" value=\"" +
      token + "\"><button type=\"submit\">Open</button></form></body></html>";
  // A wrong password says so on the same page.
  std::string wrong_page = password_page;
  // The notice goes right after the first closing paragraph tag, which is 4 characters long.
  wrong_page.replace(wrong_page.find("</p>") + 4, 0, "<p>Wrong password</p>");
  // The password is asked for before the rest of the path is looked at, so a bad id and an unknown
  // path get the same 401 page as the gallery. An unknown key brings up the plain page; only a
  // wrong pw adds the notice, and a+b, the start of the real password, is wrong too.
  for (const auto& [target, page] : std::vector<std::pair<std::string, std::string>>{
           {base, password_page},
           {base + "?pw=wrong", wrong_page},
           {base + "?pw=a+b", wrong_page},
           {base + "?k=00000000000000000000000000000000", password_page},
           {fmt::format("{}/p/{}", base, a), password_page},
           {fmt::format("{}/p/x", base), password_page},
           {base + "/anything/else", password_page}}) {
    SCOPED_TRACE(target);
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, page);
  }
  // The form's fields: a password input named pw, the token hidden as t, no action or method.
  auto toks = tokenize_html(password_page);
  auto form = std::find_if(toks.begin(), toks.end(), [](auto& t) { return t.tag && t.name == "form"; });
  ASSERT_NE(form, toks.end());
  // Without action and method a browser sends the fields by GET to the page's own address, in
  // their order in the form. The next request has that shape.
  EXPECT_TRUE(form->attrs.empty());

  // What the browser sends after the form: pw first, then t.
  auto gallery = http_request(port, "GET", base + "?pw=a+b%26c%22d&t=" + token);
  ASSERT_EQ(gallery.status, 200);
  // Neither the parameter nor the password may appear in the page; its image links carry an access
  // key instead.
  EXPECT_EQ(gallery.body.find("pw="), std::string::npos);
  EXPECT_EQ(gallery.body.find("a b"), std::string::npos);
  auto srcs = img_srcs(gallery.body);
  ASSERT_EQ(srcs.size(), 2u);
  std::smatch m;
  // The match refers to characters inside srcs[0], so it needs that stored string and not a
  // temporary; k then takes a copy.
  ASSERT_TRUE(std::regex_match(srcs[0], m, std::regex(".*\\?k=([0-9a-f]{32})")));
  const std::string k = m[1];
  // A set, because the order of tiles is not assumed. Two different bodies prove that each link
  // serves its own photo.
  std::set<std::string> served;
  for (const auto& src : srcs) {
    // "?k=" and 32 digits make the last 35 characters; both tiles share one key.
    EXPECT_EQ(src.substr(src.size() - 35), "?k=" + k);
    auto img = http_request(port, "GET", src);
    EXPECT_EQ(img.status, 200);
    served.insert(img.body);
  }
  EXPECT_EQ(served, (std::set<std::string>{"photo-a", "photo-b"}));
  // A reload with the key alone shows the gallery; the password works on a photo too.
  EXPECT_EQ(http_request(port, "GET", base + "?k=" + k).status, 200);
  EXPECT_EQ(http_request(port, "GET", fmt::format("{}/p/{}?pw=a+b%26c%22d", base, b)).body, "photo-b");
  std::string upper = k;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One digit short, one too many, and the wrong letter case must all fail. A key made of decimal
  // digits alone has no upper-case form that differs, so 32 letters z, which are not hexadecimal,
  // take its place.
  for (const std::string& bad : {k.substr(0, 31), k + "0", upper == k ? std::string(32, 'z') : upper})
    EXPECT_EQ(http_request(port, "GET", fmt::format("{}/p/{}?k={}", base, a, bad)).status, 401) << bad;
  // A second share with the same password gets another key.
  json other = app.call("create_share", {{"photoIds", {a}}, {"password", password}});
  auto other_page = http_request(port, "GET", "/share/" + token_of(other) + "?pw=a+b%26c%22d");
  EXPECT_EQ(other_page.body.find(k), std::string::npos);
  // A key opens only the share it was made for, even when the passwords are equal.
  EXPECT_EQ(http_request(port, "GET", "/share/" + token_of(other) + "?k=" + k).status, 401);
}

TEST(SharesE2e, LinksDieWithTheProcessButRowsStay) {
  // Declared before both runs so that it outlives them: the second process starts on the data the
  // first one left.
  TempDir home;
  std::string token;
  int first_port = 0;
  {
    E2eApp app({.home = home.path()});
    // No photos with these ids were added, yet the share is made and its page answers 200.
    json info = app.call("create_share", {{"photoIds", {1, 2}}});
    token = token_of(info);
    first_port = port_of(info);
    EXPECT_EQ(http_request(first_port, "GET", "/share/" + token).status, 200);
    EXPECT_EQ(app.close(), 0);
  }
  E2eApp app({.home = home.path()});
  // The list comes from the database, so it still names the share although its link no longer
  // works.
  EXPECT_EQ(app.call("list_shares"), json::array({json::array({token, "[1,2]"})}));
  json fresh = app.call("create_share", {{"photoIds", json::array()}});
  // The new share provides a running server to ask; that server does not know the token from the
  // earlier process.
  EXPECT_EQ(http_request(port_of(fresh), "GET", "/share/" + token).body, "Invalid token");
}

TEST(SharesE2e, SyncSwitchStartsTheServerAtStartUp) {
  TempDir home;
  {
    E2eApp app({.home = home.path()});
    // The switch is only stored in this run. The second start has to read it and open the server
    // by itself.
    app.call("settings_set", {{"key", "sync.enabled"}, {"value", "1"}});
    EXPECT_EQ(app.close(), 0);
  }
  E2eApp app({.home = home.path()});
  app.call("list_libraries");  // start-up is over
  // No share has been made yet that could report the port, so it is taken from the kernel's
  // tables.
  auto ports = listening_ports(app.pid());
  // Exactly one listener: the server is up, and the process opened no other IPv4 port.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(http_request(ports[0], "GET", "/sync").body, "Not Found");
  // A share reuses that server.
  EXPECT_EQ(port_of(app.call("create_share", {{"photoIds", json::array()}})), ports[0]);
}

bool run_tool(const std::vector<std::string>& argv) { return platform::run_process(argv).success(); }

TEST(SharesE2e, EveryTileIsAnUprightImageABrowserShows) {
  E2eApp app;
  TempDir media;
  const auto dir = media.path() / "2024" / "june";
  std::filesystem::create_directories(dir);
  // 64 × 48 pictures: a HEIC, a JPEG the user will turn, and a clip tagged as
  // a portrait.
  const auto still = media.path() / "still.png";
  ASSERT_TRUE(run_tool({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v",
                        "1", still.string()}));
  ASSERT_TRUE(run_tool({"vips", "copy", still.string(), (dir / "heic.heic").string()}));
  ASSERT_TRUE(run_tool({"ffmpeg", "-y", "-loglevel", "error", "-i", still.string(), (dir / "turned.jpg").string()}));
  std::filesystem::create_directories(dir / "clips");
  const auto clip = dir / "clips" / "portrait.mp4";
  ASSERT_TRUE(run_tool({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:rate=10:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        clip.string()}));
  // This changes only the rotation tag. The stored frames stay 64 × 48, and a player that honours
  // the tag shows them as 48 × 64.
  ASSERT_TRUE(run_tool({"exiftool", "-q", "-overwrite_original", "-Rotation=90", clip.string()}));
  // The source picture lies inside the folder to be imported and would make the count 4 instead of
  // 3.
  std::filesystem::remove(still);

  ShareFixture fx(app);
  const std::int64_t lib = fx.conn().query_i64("SELECT id FROM libraries WHERE is_default = 1");
  // These files go through the real importer, unlike those of photo(), so the rows hold what it
  // reads from them. The fixture is used here only for its connection.
  ASSERT_EQ(app.call("import_folder", {{"libraryId", lib}, {"path", media.path().string()}}), 3);
  auto id_of = [&](const std::string& name) {
    return fx.conn().query_i64("SELECT id FROM photos WHERE filename = ?1", name);
  };
  const std::int64_t heic = id_of("heic.heic"), turned = id_of("turned.jpg"), video = id_of("portrait.mp4");
  app.call("rotate_photos", {{"photoIds", {turned}}, {"deltaDegrees", 90}});

  const json info = app.call("create_share", {{"photoIds", {heic, turned, video}}});
  const int port = port_of(info);
  const auto srcs = img_srcs(http_request(port, "GET", "/share/" + token_of(info)).body);
  ASSERT_EQ(srcs.size(), 3u);
  // Sizes are as displayed: the HEIC stays 64 × 48, while the turned JPEG and the portrait clip
  // have their sides exchanged.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> want = {
      {fmt::format("/p/{}", heic), {64, 48}}, {fmt::format("/p/{}", turned), {48, 64}},
      {fmt::format("/p/{}", video), {48, 64}}};
  // A tile must have one of these types. A HEIC or a video sent as it is would not be found here
  // and would stop the test.
  const std::map<std::string, std::string> extension = {
      {"image/jpeg", "jpg"}, {"image/png", "png"}, {"image/webp", "webp"}, {"image/gif", "gif"}};
  for (const auto& src : srcs) {
    SCOPED_TRACE(src);
    // Twice: the second answer comes from the cached rendition.
    for (int round = 0; round < 2; ++round) {
      auto tile = http_request(port, "GET", src);
      ASSERT_EQ(tile.status, 200) << tile.body.substr(0, 80);
      const std::string type = tile.header("Content-Type").value_or("");
      auto ext = extension.find(type);
      ASSERT_NE(ext, extension.end()) << type;
      const auto file = media.path() / ("tile." + ext->second);
      std::ofstream(file, std::ios::binary) << tile.body;
      const auto img = imaging::decode_file(file);
      // The part from the last "/p/" is the key, for example "/p/7" out of "/share/<token>/p/7".
      // It matches exactly because a share without a password adds no key to its links.
      EXPECT_EQ(std::make_pair(img.width, img.height), want.at(src.substr(src.rfind("/p/"))));
    }
  }

  // Records carry the file's lock; a listing still holds the photo.
  EXPECT_EQ(app.call("get_photo", {{"id", turned}})["locked"], false);
  app.call("set_locked", {{"photoIds", {turned}}, {"value", true}});
  EXPECT_EQ(app.call("get_photo", {{"id", turned}})["locked"], true);
  std::map<std::int64_t, bool> listed;
  for (const auto& m : app.call("query_photos_mini", {{"filter", json::object()}}))
    listed[m["id"].get<std::int64_t>()] = m["locked"].get<bool>();
  EXPECT_EQ(listed, (std::map<std::int64_t, bool>{{heic, false}, {turned, true}, {video, false}}));
}

TEST(QrE2e, RenderQrWritesAStablePngOrFailsCleanly) {
  E2eApp app;
  auto dst = app.home() / "share-qr.png";
  const std::string url = "http://192.168.1.20:40123/share/3f6c1d2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
  EXPECT_EQ(app.call("render_qr", {{"url", url}, {"dst", dst.string()}, {"sizePx", 512}}), nullptr);
  std::string first = read_file(dst);
  // A PNG file starts with one non-text byte followed by these three letters.
  EXPECT_EQ(first.substr(1, 3), "PNG");
  EXPECT_EQ(app.call("render_qr", {{"url", url}, {"dst", dst.string()}, {"sizePx", 512}}), nullptr);
  // The second call replaces the file, and equal input gives equal bytes.
  EXPECT_EQ(read_file(dst), first);

  // 4000 lower-case letters need byte mode, where the largest QR code holds 2953 bytes, so
  // encoding fails before an image is written.
  auto err = app.call_err("render_qr", {{"url", std::string(4000, 'q')}, {"dst", (app.home() / "x.png").string()},
                                        {"sizePx", 64}});
  EXPECT_EQ(err.rfind("Other: qr: ", 0), 0u) << err;
  err = app.call_err("render_qr", {{"url", url}, {"dst", (app.home() / "x.jpg").string()}, {"sizePx", 64}});
  EXPECT_EQ(err.rfind("Image error: ", 0), 0u) << err;
  // A missing target folder is an error; it is not created.
  err = app.call_err("render_qr", {{"url", url}, {"dst", (app.home() / "no" / "x.png").string()}, {"sizePx", 64}});
  EXPECT_EQ(err.rfind("Image error: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(app.home() / "x.png"));
  EXPECT_FALSE(std::filesystem::exists(app.home() / "x.jpg"));
  err = app.call_err("render_qr", {{"url", url}, {"dst", dst.string()}, {"sizePx", -1}});
  // The message has to name the argument that was refused.
  EXPECT_NE(err.find("sizePx"), std::string::npos) << err;
}

}  // namespace
}  // namespace glimmerdeck::testkit
