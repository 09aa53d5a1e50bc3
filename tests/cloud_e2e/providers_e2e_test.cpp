// Each provider through the whole program against the loopback fake cloud:
// authenticate_source with a fake browser, then start_sync; the files arrive
// byte for byte, are imported and linked, and the token file is written.
#include <fstream>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"
#include "support/fake_cloud.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using namespace testkit;

// Takes each provider through sign-in and sync against a fake cloud served on this machine. Two
// generated JPEGs are put into the fake, the program is started with its cloud origin and browser
// replaced through the environment, and the token request, the token file, the imported bytes and
// the database rows are checked in that order. The sign-in has to come before start_sync, which
// needs the stored token. One test body serves all the providers, with the name as its parameter
// and small branches where they differ.
std::string jpeg_bytes(int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips::VImage img = vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3)) + shade;
  void* buf = nullptr;
  size_t len = 0;
  // This C call allocates the buffer itself and hands over ownership, so the bytes are copied into
  // the string before g_free. The closing nullptr ends its list of options.
  if (vips_jpegsave_buffer(img.cast(VIPS_FORMAT_UCHAR).get_image(), &buf, &len, nullptr) != 0)
    throw std::runtime_error("jpegsave");
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProviderE2e : public ::testing::TestWithParam<std::string> {};

TEST_P(ProviderE2e, SignInThenSync) {
  const std::string provider = GetParam();
  FakeCloud cloud;
  cloud.auto_pick(true);
  const std::string a = jpeg_bytes(30), b = jpeg_bytes(220);
  cloud.add_file({"id-a", "IMG_A.jpg", "Trips", a, 0});
  cloud.add_file({"id-b", "IMG_B.jpg", "", b, 0});
  TempDir tools;
  E2eOptions opts;
  opts.env = {{"GLIMMERDECK_CLOUD_ORIGIN", cloud.origin()},
              {"BROWSER", write_fake_browser(tools.path()).string()},
              {"GLIMMERDECK_DISABLE_KEYRING", "1"}};
  E2eApp app(opts);
  const fs::path thumbs = app.call("get_thumbs_root").get<std::string>();
  db::Connection conn(app.db_path());
  db::prepare_connection(conn);
  const std::int64_t library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
  app.call("save_provider_credentials", {{"provider", provider}, {"clientId", "client-1"}});
  const std::int64_t source =
      app.call("create_source", {{"libraryId", library}, {"provider", provider}, {"displayName", "Cloud"}});
  const std::string uuid = conn.query_opt_text("SELECT uuid FROM sources WHERE id = ?1", source).value();

  EXPECT_TRUE(app.call("authenticate_source", {{"sourceId", source}}, 60s).is_null());
  // The token form carried the code and no secret.
  const char* token_path = provider == "dropbox" ? "/oauth2/token"
                           : provider == "onedrive" ? "/common/oauth2/v2.0/token"
                                                    : "/token";
  auto form = cloud.last_request(token_path);
  // The form is dereferenced below, so a missing token request has to stop the test here.
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("code=fake-code"), std::string::npos) << form->body;
  EXPECT_EQ(form->body.find("secret"), std::string::npos);
  const fs::path token_file = app.home() / ".local/share/glimmerdeck/auth_fallback" / (uuid + ".json");
  ASSERT_TRUE(fs::exists(token_file));
  const std::string stored = read_file(token_file);
  EXPECT_NE(stored.front(), '{');
  // Plain JSON would show the word in its key access_token, whatever the token's value is.
  EXPECT_EQ(stored.find("token"), std::string::npos);
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  app.call("start_sync", {{"libraryId", library}, {"sourceId", source}});
  app.wait_event_where("cloud-source-progress", [](const nlohmann::json& p) { return p["state"] == "idle"; }, 60s);
  const fs::path folder = thumbs.parent_path() / "_imports" / uuid;
  // Equal bytes mean the file was stored as it came, without being encoded again.
  EXPECT_EQ(read_file(folder / "IMG_A.jpg"), a);
  EXPECT_EQ(read_file(folder / "IMG_B.jpg"), b);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM source_assets WHERE photo_id IS NOT NULL"), 2);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM download_queue WHERE state = 'done'"), 2);
  EXPECT_FALSE(conn.query_opt_text("SELECT last_error FROM sources"));
  // Every request that carried the token went to an API path of the fake.
  for (const auto& r : cloud.requests()) {
    if (r.header("authorization")) {
      // Downloads under /cdn/ must go out without the authorization header. With a start of 0,
      // rfind only looks at the beginning of the path, and npos means it begins with something
      // else.
      EXPECT_EQ(r.path.rfind("/cdn/", 0), std::string::npos) << r.path;
    }
  }
  if (provider == "dropbox") {
    // Only IMG_A.jpg has a folder, Trips; the empty folder of IMG_B.jpg must not add a second
    // album.
    EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM source_albums"), 1);
  }
  EXPECT_EQ(app.close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cloud, ProviderE2e, ::testing::Values("dropbox", "onedrive", "google_picker"));

}  // namespace
}  // namespace glimmerdeck
