// Start-up against a temporary home: data folders, the database, the default
// library, the thumbnails root and the log lines that tell what happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/logging.h"
#include "core/paths.h"
#include "app_state/settings.h"
#include "app/background.h"
#include "app/startup.h"
#include "support/temp_home.h"
#include "util/text.h"

using namespace glimmerdeck;
namespace fs = std::filesystem;

namespace {

// Runs app::setup() inside a temporary home and checks what it leaves on disk, in the libraries
// table, in the returned state and in the log file. The fixture sends the log into that home
// before each test and stops the background threads afterwards. A setting that start-up should
// obey is stored in the database first and read by a later setup(). Tests that read the log wait
// for quick_check, which writes its line from the background. One test needs a process where
// nothing has been set yet, so it launches this program again as a child.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as empty text, so a missing log shows up as missing lines.
  ss << in.rdbuf();
  return ss.str();
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The needle must not be empty.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

struct Library {
  std::int64_t id;
  std::string name;
  std::string root;
  std::int64_t is_default;
};

// Takes the main connection's lock and holds it until the rows are copied out, so do not call it
// while holding that lock. Ordering by id keeps the indexes used by the tests stable.
std::vector<Library> libraries(AppState& state) {
  auto conn = state.db->lock();
  std::vector<Library> out;
  auto st = conn->prepare("SELECT id, name, root_path, is_default FROM libraries ORDER BY id");
  while (st.step()) out.push_back({st.get_i64(0), st.get_text(1), st.get_text(2), st.get_i64(3)});
  return out;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = home_.root() / "test.log";
    core::init_logging(log_);
  }
  // The threads setup() started end here, as the program ends them before
  // it returns: left running, they would outlive the home and the loggers.
  void TearDown() override { app::stop_background_work(); }
  testkit::TempHome home_;
  fs::path log_;
};

}  // namespace

TEST_F(Startup, FirstRunBuildsEverythingAndSecondRunReusesIt) {
  const fs::path data = home_.data_dir();
  const fs::path db_path = data / "glimmerdeck.db";
  const fs::path thumbs = data / "thumbnails";
  // Everything below must be start-up's own work, so the data folder may not exist yet.
  ASSERT_FALSE(fs::exists(data));

  // Lives outside the block so that the second run can be compared with it after the first state
  // is gone.
  std::int64_t first_id = 0;
  {
    auto state = app::setup();
    EXPECT_TRUE(fs::is_regular_file(db_path));
    EXPECT_TRUE(fs::is_directory(thumbs));
    EXPECT_EQ(state->thumbs_root, thumbs);
    EXPECT_TRUE(fs::is_directory(home_.root() / "Pictures"));
    auto libs = libraries(*state);
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].name, "My Library");
    EXPECT_EQ(libs[0].root, util::path_text(home_.root() / "Pictures"));
    EXPECT_EQ(libs[0].is_default, 1);
    first_id = libs[0].id;
    // Asking again returns the existing library's id instead of adding another.
    EXPECT_EQ(app::ensure_default_library(*state->db->lock()), first_id);
    // Without this wait the log could be read before the check has written its line.
    state->quick_check->wait();
  }

  const std::string log = read_file(log_);
  // In the order start-up does them.
  std::size_t at = 0;
  std::vector<std::string> lines = {"DB at " + util::path_text(db_path) + "\n",
                                    "Thumbnails at " + util::path_text(thumbs) + "\n"};
  for (int v = 1; v <= 18; ++v) lines.push_back("Running migration " + std::to_string(v) + "\n");
  lines.push_back("database ready in ");
  lines.push_back("db: quick_check ok\n");  // in the background, once the database is ready
  for (const auto& line : lines) {
    auto pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
    // The next search starts from this match, so a line that was logged too early is not found.
    at = pos;
  }
  EXPECT_EQ(count_of(log, "Running migration "), 19u);

  auto state = app::setup();
  state->quick_check->wait();
  // Drops what the first run logged, leaving only the lines the second run appended.
  const std::string second = read_file(log_).substr(log.size());
  EXPECT_NE(second.find("DB at "), std::string::npos);
  EXPECT_NE(second.find("db: quick_check ok"), std::string::npos);
  EXPECT_EQ(second.find("Running migration"), std::string::npos) << second;
  auto libs = libraries(*state);
  ASSERT_EQ(libs.size(), 1u);
  // The same id shows that the library was kept, not deleted and made again.
  EXPECT_EQ(libs[0].id, first_id);
}

TEST_F(Startup, ThumbnailsOverrideIsUsedOnlyWhenItNamesAFolder) {
  const fs::path default_thumbs = home_.data_dir() / "thumbnails";
  const fs::path folder = home_.root() / "elsewhere thumbs";
  const fs::path file = home_.root() / "not-a-folder";
  fs::create_directories(folder);
  std::ofstream(file) << "x";

  struct Case {
    const char* what;
    std::string value;
    fs::path expected;
  };
  // Blank texts, a plain file and a path that does not exist all fall back to the default folder.
  // The rows share one home, so each value replaces the one before it.
  const Case cases[] = {
      {"seeded empty", "", default_thumbs},
      {"blanks only", "  \t ", default_thumbs},
      {"a file", file.string(), default_thumbs},
      {"missing folder", (home_.root() / "nope").string(), default_thumbs},
      {"existing folder", folder.string(), folder},
  };
  for (const auto& c : cases) {
    {
      // This first start only provides a database to store the setting in. Its state is gone
      // before the second start, which is the one that reads the value.
      auto state = app::setup();
      app_state::settings_set(*state->db->lock(), "thumbs.root_override", c.value);
    }
    auto state = app::setup();
    EXPECT_EQ(state->thumbs_root, c.expected) << c.what;
  }
}

TEST_F(Startup, ProcessWideThumbsRootFollowsTheOverride) {
  // THUMBS_ROOT is set once per process, and other tests here may already have
  // set it: the check runs in a fresh copy of this program that runs this test
  // alone.
  constexpr const char* kChildVar = "GD_TEST_THUMBS_ROOT_CHILD";
  // True only in the child, which does the real check and returns. Without this branch each child
  // would start another one.
  if (std::getenv(kChildVar)) {
    const fs::path folder = home_.root() / "override";
    fs::create_directories(folder);
    {
      // Stores the override without calling setup(), because the first setup() in the process
      // would already fix the global root to the default folder.
      auto h = db::open_database(core::resolve_db_path());
      app_state::settings_set(*h->lock(), "thumbs.root_override", folder.string());
    }
    auto state = app::setup();
    EXPECT_EQ(state->thumbs_root, folder);
    EXPECT_EQ(core::thumbs_root_global(), folder);
    return;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // argv points into self and filter, so both strings must stay alive and unchanged until the
  // spawn.
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVar) + "=1");
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete: adding another entry could move the
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, so its test report does not mix with this one.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child exited normally, so a child ended by a
  // signal fails here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run of this test failed";
}

TEST_F(Startup, LibraryRootFollowsTheRedirectedPicturesFolder) {
  fs::create_directories(home_.root() / ".config");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // setup() reads it. The comment and the desktop entry must be passed over, and $HOME stands for
  // the temporary home.
  std::ofstream(home_.root() / ".config" / "user-dirs.dirs")
      << "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  auto state = app::setup();
  auto libs = libraries(*state);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].root, util::path_text(home_.root() / "Bilder"));
  EXPECT_TRUE(fs::is_directory(home_.root() / "Bilder"));
}

TEST_F(Startup, DataFoldersFollowXdgAndTheInboxLiesBesideTheDataFolder) {
  const fs::path xdg_data = home_.root() / ".local/share";
  EXPECT_EQ(core::resolve_data_dir(), xdg_data / "com.quorvale.glimmerdeck");
  // Must come before the next check, since resolve_db_path creates the data folder.
  EXPECT_FALSE(fs::exists(core::resolve_data_dir()));  // resolving does not create it
  EXPECT_EQ(core::resolve_db_path(), xdg_data / "com.quorvale.glimmerdeck" / "glimmerdeck.db");
  EXPECT_TRUE(fs::is_directory(core::resolve_data_dir()));
  // Unlike resolve_data_dir, this call creates the folder it names.
  const fs::path inbox = core::resolve_sync_inbox_dir();
  EXPECT_EQ(inbox, xdg_data / "GlimmerDeck" / "sync_inbox");
  EXPECT_TRUE(fs::is_directory(inbox));
  EXPECT_EQ(core::resolve_log_dir(), xdg_data / "com.quorvale.glimmerdeck");
}
