// Two desktops in network namespaces of their own, joined by a veth pair:
// discovery, pairing with one code, photos both ways, no duplicates, and a
// locked photo that never leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vips/vips8>

#include "db/connection.h"
#include "imaging/decode.h"
#include "import/hashing.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `ip` with `args`; on failure, when `why` is given, sets it to the
// command and what ip said.
bool ip(const std::vector<std::string>& args, std::string* why = nullptr) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Discard;
  o.stderr_mode = platform::ChildOutput::Capture;
  const auto r = platform::run_process(argv, o);
  if (!r.success() && why) {
    *why = "ip";
    for (const auto& a : args) *why += " " + a;
    *why += ": " + r.stderr_text;
  }
  return r.success();
}

// Two namespaces a and b with 10.77.<n>.1 and .2 on a veth pair, each with
// its default route on the link so that the local address is the link's.
class NetPair {
 public:
  NetPair() {
    std::string tag = std::to_string(::getpid() % 100000);
    a = "gd-sync-a-" + tag;
    b = "gd-sync-b-" + tag;
    std::string va = "gdva" + tag, vb = "gdvb" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a},
        {"netns", "add", b},
        {"link", "add", va, "type", "veth", "peer", "name", vb},
        {"link", "set", va, "netns", a},
        {"link", "set", vb, "netns", b},
        {"-n", a, "addr", "add", "10.77.0.1/24", "dev", va},
        {"-n", b, "addr", "add", "10.77.0.2/24", "dev", vb},
        {"-n", a, "link", "set", "lo", "up"},
        {"-n", b, "link", "set", "lo", "up"},
        {"-n", a, "link", "set", va, "up", "multicast", "on"},
        {"-n", b, "link", "set", vb, "up", "multicast", "on"},
        {"-n", a, "route", "add", "default", "dev", va},
        {"-n", b, "route", "add", "default", "dev", vb},
    };
    ok = std::all_of(steps.begin(), steps.end(), [&](const auto& s) { return ip(s, &why); });
  }
  ~NetPair() {
    ip({"netns", "del", a});
    ip({"netns", "del", b});
  }
  bool ok = false;
  std::string why;  // the step that failed, and what ip said
  std::string a, b;
};

void write_jpeg(const fs::path& p, int shade) {
  imaging::init_vips();
  (vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3)) + shade)
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(p.c_str());
}

E2eOptions in_namespace(const std::string& ns) {
  E2eOptions o;
  o.binary = "/usr/sbin/ip";
  o.args = {"netns", "exec", ns, GD_BINARY_PATH};
  o.env = {{"GLIMMERDECK_MDNS", "on"}, {"GLIMMERDECK_SYNC_TICK_MS", "1000"}};
  return o;
}

std::vector<std::string> shas(E2eApp& app) {
  db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT sha256 FROM photos WHERE sha256 IS NOT NULL ORDER BY sha256");
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

std::int64_t import(E2eApp& app, const fs::path& dir) {
  app.call("settings_get", {{"key", "x"}});
  {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('e2e-lib', 'E2E', ?1)", dir.string());
  }
  db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
  std::int64_t lib = conn.query_i64("SELECT id FROM libraries WHERE uuid = 'e2e-lib'");
  return app.call("import_folder", {{"libraryId", lib}, {"path", dir.string()}}).get<std::int64_t>();
}

// Imports what is new in `dir`, the folder import() made a library of.
std::int64_t import_more(E2eApp& app, const fs::path& dir) {
  db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
  const std::int64_t lib = conn.query_i64("SELECT id FROM libraries WHERE uuid = 'e2e-lib'");
  return app.call("import_folder", {{"libraryId", lib}, {"path", dir.string()}}).get<std::int64_t>();
}

// Without root, the test runs again in a user namespace of its own where
// the caller is root, with its own network (the veth pair and the two
// namespaces live inside it) and a private /run for `ip netns`.
constexpr const char* kInsideUserNamespace = "GD_SYNC_E2E_IN_USERNS";

// Answers whether the test passed in there; fails or skips the caller itself
// when no user namespace can be made.
void rerun_in_user_namespace(const std::string& test_name) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  o.stderr_mode = platform::ChildOutput::Capture;
  o.timeout = std::chrono::seconds(280);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto r = platform::run_process(
      {"unshare", "--user", "--map-root-user", "--net", "--mount", "sh", "-c",
       std::string("mount -t tmpfs tmpfs /run || exit 77; ") + kInsideUserNamespace + "=1 exec \"$0\" \"$@\"", self,
       "--gtest_filter=" + test_name},
      o);
  if (r.exit_code == 77) {
    GD_SKIP_UNLESS_CI() << "the test made a user namespace but could not mount a private /run in it: "
                        << r.stderr_text;
  }
  if (r.stderr_text.rfind("unshare:", 0) == 0) {
    GD_SKIP_UNLESS_CI() << user_namespace_refusal(r.stderr_text);
  }
  EXPECT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_text << r.stderr_text;
}

TEST(SyncE2e, TwoDesktopsPairAndExchangePhotos) {
  if (::geteuid() != 0 && !std::getenv(kInsideUserNamespace))
    return rerun_in_user_namespace("SyncE2e.TwoDesktopsPairAndExchangePhotos");
  if (!platform::run_quietly_ok({"ip", "netns", "list"})) {
    GD_SKIP_UNLESS_CI() << "network namespaces need iproute2";
  }
  NetPair net;
  if (!net.ok) {
    GD_SKIP_UNLESS_CI() << "the two desktops need network namespaces joined by a veth pair, which this machine "
                           "refused: "
                        << net.why;
  }

  E2eApp a(in_namespace(net.a)), b(in_namespace(net.b));
  TempDir media_a, media_b;
  write_jpeg(media_a.path() / "a1.jpg", 10);
  write_jpeg(media_a.path() / "a2.jpg", 20);
  write_jpeg(media_a.path() / "secret.jpg", 30);
  write_jpeg(media_b.path() / "b1.jpg", 40);
  ASSERT_EQ(import(a, media_a.path()), 3);
  ASSERT_EQ(import(b, media_b.path()), 1);
  {
    db::Connection conn(a.db_path());
    db::prepare_connection(conn);
    conn.execute("UPDATE photos SET locked = 1 WHERE filename = 'secret.jpg'");
  }
  std::string secret_sha;
  {
    db::Connection conn(a.db_path(), db::Connection::Flags::ReadOnly);
    secret_sha = *conn.query_opt_text("SELECT sha256 FROM photos WHERE filename = 'secret.jpg'");
  }

  a.call("sync_enable", {{"enabled", true}});
  b.call("sync_enable", {{"enabled", true}});
  a.call("sync_enable", {{"enabled", false}});
  a.call("sync_enable", {{"enabled", true}});  // one server, one advertisement

  // Discovery: b sees a (and never itself).
  json peer;
  for (int i = 0; i < 100 && peer.is_null(); ++i) {
    for (const auto& p : b.call("sync_discovered_peers"))
      if (!p["device_id"].is_null()) peer = p;
    if (peer.is_null()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(peer.is_null()) << "b never discovered a";
  EXPECT_EQ(peer["ip"], "10.77.0.1");
  std::string b_id = b.call("sync_status")["device_id"];
  for (const auto& p : b.call("sync_discovered_peers")) EXPECT_NE(p["device_id"], b_id);

  // One code shown by a, typed on b.
  json offer = a.call("sync_create_pairing");
  b.call("sync_complete_pairing", {{"code", offer["code"]},
                                   {"peerDeviceId", peer["device_id"]},
                                   {"peerName", peer["device_name"]},
                                   {"peerPublicKey", peer["public_key"]},
                                   {"peerIp", peer["ip"]}});
  ASSERT_EQ(a.call("sync_list_devices").size(), 1u);
  ASSERT_EQ(b.call("sync_list_devices").size(), 1u);

  // Photos flow both ways.
  auto want = [&](E2eApp& app, std::size_t n) {
    for (int i = 0; i < 150; ++i) {
      if (shas(app).size() >= n) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  EXPECT_TRUE(want(a, 4));
  EXPECT_TRUE(want(b, 3));
  // Further rounds add nothing: no duplicates, nothing pushed back. A photo
  // new on each side after the exchange shows that both have synced again
  // since; twice, so that each side's later passes have run in full.
  for (int round = 1; round <= 2; ++round) {
    write_jpeg(media_a.path() / ("late-a" + std::to_string(round) + ".jpg"), 100 + round);
    write_jpeg(media_b.path() / ("late-b" + std::to_string(round) + ".jpg"), 150 + round);
    ASSERT_EQ(import_more(a, media_a.path()), 1);
    ASSERT_EQ(import_more(b, media_b.path()), 1);
    const std::size_t more = 2 * static_cast<std::size_t>(round);
    EXPECT_TRUE(want(a, 4 + more));
    EXPECT_TRUE(want(b, 3 + more));
  }
  auto sa = shas(a), sb = shas(b);
  EXPECT_EQ(sa.size(), 8u);
  EXPECT_EQ(sb.size(), 7u);
  EXPECT_EQ(std::adjacent_find(sa.begin(), sa.end()), sa.end());
  EXPECT_EQ(std::adjacent_find(sb.begin(), sb.end()), sb.end());
  EXPECT_EQ(std::find(sb.begin(), sb.end(), secret_sha), sb.end());
  {
    db::Connection conn(b.db_path(), db::Connection::Flags::ReadOnly);
    EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM photos WHERE orientation != 0"), 0);
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit

namespace glimmerdeck::testkit {
namespace {

TEST(SyncE2e, ScriptedPhonePairsUploadsAndDownloads) {
  if (!platform::run_quietly_ok({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"}))
  {
    GD_SKIP_UNLESS_CI() << "python3-cryptography is not installed";
  }
  E2eApp app;
  TempDir media;
  write_jpeg(media.path() / "known1.jpg", 60);
  write_jpeg(media.path() / "known2.jpg", 70);
  ASSERT_EQ(import(app, media.path()), 2);
  std::string known_sha;
  std::int64_t photo_id = 0;
  {
    db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
    known_sha = *conn.query_opt_text("SELECT sha256 FROM photos WHERE filename = 'known1.jpg'");
    photo_id = conn.query_i64("SELECT id FROM photos WHERE filename = 'known1.jpg'");
  }
  // A real thumbnail, made by the command the gallery uses; the phone must
  // receive exactly its bytes.
  const std::string thumb = app.call("get_thumbnail", {{"photoId", photo_id}, {"sizeKey", "sm"}});
  const std::string thumb_sha = import::sha256_file(thumb);
  app.call("sync_enable", {{"enabled", true}});
  auto share = app.call("create_share", {{"photoIds", {photo_id}}});
  std::string base = "http://127.0.0.1:" + std::to_string(share["port"].get<int>());
  json offer = app.call("sync_create_pairing");
  write_jpeg(media.path() / "upload.jpg", 80);
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::ChildOutput::Capture;
  opts.stderr_mode = platform::ChildOutput::Capture;
  opts.timeout = std::chrono::seconds(120);
  auto r = platform::run_process({"/usr/bin/python3", std::string(GD_SOURCE_DIR) + "/tests/e2e/scripts/sync_phone.py",
                                  base, offer["qr_payload"].get<std::string>(), (media.path() / "upload.jpg").string(),
                                  known_sha, thumb_sha},
                                 opts);
  EXPECT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "phone ok\n");
  auto devices = app.call("sync_list_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Test phone");
  EXPECT_EQ(app.call("sync_status")["paired_count"], 1);
}

}  // namespace
}  // namespace glimmerdeck::testkit
