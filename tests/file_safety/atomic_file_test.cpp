/*
 * Checks that writing a file either leaves the old one as it was or puts the whole new one in
 * place, using real files in temporary folders. RecordingOps stands between AtomicFile and the
 * system: it logs each step, can fail a chosen one, and otherwise lets the real call run, so tests
 * compare the order of steps with what is on disk. Further tests cover permission bits, symlinks,
 * commits that refuse to replace, and temporary names. The last ones age leftover files by hand
 * and check which of them the two sweeps delete. The journal used there is process-wide and must
 * be cleared after use.
 */
#include "file_safety/atomic_file.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace glimmerdeck::file_safety {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Listed in the order in which a full commit takes them.
enum class Step { Write, SyncFile, Rename, SyncFolder };

const char* step_name(Step s) {
  switch (s) {
    case Step::Write: return "write";
    case Step::SyncFile: return "sync_file";
    case Step::Rename: return "rename";
    case Step::SyncFolder: return "sync_folder";
  }
  return "?";
}

// Records each system call of a commit and fails the one named in `fail_at`.
class RecordingOps : public AtomicFileOps {
 public:
  std::vector<Step> steps;
  std::optional<Step> fail_at;
  // Paths seen by the two flushes. They are stored even when that step is made to fail.
  fs::path synced_file, synced_folder;

  // A failing step returns EIO in place of the real call, so nothing reaches the disk for it.
  int write(int fd, std::string_view bytes) override {
    return record(Step::Write) ? EIO : AtomicFileOps::write(fd, bytes);
  }
  int sync_file(int fd) override {
    // The flush only gets a descriptor. On Linux the link under /proc/self/fd gives the path the
    // file has at this moment, which is before the rename.
    synced_file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return record(Step::SyncFile) ? EIO : AtomicFileOps::sync_file(fd);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return record(Step::Rename) ? EIO : AtomicFileOps::rename(from, to);
  }
  int sync_folder(const fs::path& folder) override {
    synced_folder = folder;
    return record(Step::SyncFolder) ? EIO : AtomicFileOps::sync_folder(folder);
  }

 private:
  bool record(Step s) {
    // The step is logged before the answer is given, so a failed step is the last one in the list
    // if the caller stops there.
    steps.push_back(s);
    // An empty `fail_at` compares unequal to every step, so by default nothing fails.
    return fail_at == s;
  }
};

std::string read_file(const fs::path& p) {
  // A missing file reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when the function returns. An existing file is overwritten.
void put_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

mode_t mode_of(const fs::path& p) {
  // lstat reads a link itself and does not follow it. The mask below drops the file type and
  // leaves the permission bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every name in the folder (not below it).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Names with a leading dot are included, so a leftover temporary shows up in the comparisons.
  // The order of a directory listing is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, KeptFilesAreFlushedAroundTheRenameAndCachesAreNot) {
  // A kept file is flushed before the rename, so that after a crash its name cannot lead to data
  // that was never stored, and the folder is flushed afterwards, so that the rename itself lasts.
  // A cache skips both. The two Write steps come from the two write calls.
  struct Case {
    Durability durability;
    std::vector<Step> want;
  } cases[] = {
      {Durability::Kept, {Step::Write, Step::Write, Step::SyncFile, Step::Rename, Step::SyncFolder}},
      {Durability::Cache, {Step::Write, Step::Write, Step::Rename}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RecordingOps ops;
    const fs::path target = dir.path() / "out.bin";
    // The writer keeps a plain pointer to `ops`, which must therefore outlive it. Declaring `ops`
    // first ensures that.
    AtomicFile f(target, {.durability = c.durability, .ops = &ops});
    f.write(std::string_view("ab"));
    f.write(std::string(300 * 1024, 'x'));  // the pipe route
    f.commit();
    EXPECT_EQ(ops.steps, c.want) << static_cast<int>(c.durability);
    EXPECT_EQ(read_file(target), "ab" + std::string(300 * 1024, 'x'));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
    if (c.durability == Durability::Kept) {
      EXPECT_EQ(ops.synced_folder, dir.path());
    }
  }
}

TEST(AtomicFile, AFailedStepLeavesNoTemporaryAndTheTargetAsItWas) {
  for (const Step fail : {Step::Write, Step::SyncFile, Step::Rename, Step::SyncFolder}) {
    TempDir dir;
    const fs::path target = dir.path() / "photo.xmp";
    put_file(target, "old");
    RecordingOps ops;
    ops.fail_at = fail;
    try {
      // No durability is given, and the SyncFile and SyncFolder failures can only be reached if
      // the default is Kept. When commit throws, the writer is destroyed before the catch block
      // runs, which is when its temporary has to be gone.
      AtomicFile f(target, {.ops = &ops});
      f.write(std::string_view("new"));
      f.commit();
      ADD_FAILURE() << step_name(fail) << ": no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Io) << step_name(fail);
      // The message names the file the caller asked for, not the temporary.
      EXPECT_NE(e.text().find(util::path_text(target)), std::string::npos) << e.text();
    }
    // Nothing is tried after the failing step. If the flush of the file fails, for example, no
    // rename follows and the old file stays.
    EXPECT_EQ(ops.steps.back(), fail);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.xmp"}) << step_name(fail);
    // Only a failed folder flush comes after the new file is in place.
    EXPECT_EQ(read_file(target), fail == Step::SyncFolder ? "new" : "old") << step_name(fail);
  }
}

// A resumable download's ".part" is completed with a commit's steps, on the
// file it names; a failure before the rename leaves the part to resume.
TEST(AtomicFile, AFileWrittenUnderItsOwnNameCompletesAsACommit) {
  // There is no Write step in these lists because the bytes are already in the part file.
  struct Case {
    Durability durability;
    std::optional<Step> fail;
    std::vector<Step> want;
  } cases[] = {
      {Durability::Kept, std::nullopt, {Step::SyncFile, Step::Rename, Step::SyncFolder}},
      {Durability::Cache, std::nullopt, {Step::Rename}},
      {Durability::Kept, Step::SyncFile, {Step::SyncFile}},
      {Durability::Kept, Step::Rename, {Step::SyncFile, Step::Rename}},
      {Durability::Kept, Step::SyncFolder, {Step::SyncFile, Step::Rename, Step::SyncFolder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail ? step_name(*c.fail) : "no failure") +
                 (c.durability == Durability::Kept ? ", kept" : ", cache"));
    TempDir dir;
    const fs::path part = dir.path() / "IMG_1.jpg.part", target = dir.path() / "IMG_1.jpg";
    put_file(part, "whole");
    RecordingOps ops;
    ops.fail_at = c.fail;
    bool threw = false;
    try {
      commit_written_file(part, target, c.durability, &ops);
    } catch (const AtomicFileError& e) {
      // This error type also carries the system's error code, which must arrive unchanged from the
      // failed step.
      threw = true;
      EXPECT_EQ(e.error(), EIO);
      EXPECT_NE(e.text().find(util::path_text(target)), std::string::npos) << e.text();
    }
    EXPECT_EQ(threw, c.fail.has_value());
    EXPECT_EQ(ops.steps, c.want);
    if (c.durability == Durability::Kept) {
      // The flush has to come before the rename, so the descriptor still belongs to the part's
      // name. Each Kept case gets as far as this step.
      EXPECT_EQ(ops.synced_file, part);
    }
    // The part has taken the target's name if nothing failed or if only the folder flush failed,
    // as that comes after the rename.
    const bool renamed = !c.fail || *c.fail == Step::SyncFolder;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{renamed ? "IMG_1.jpg" : "IMG_1.jpg.part"});
    if (renamed) {
      EXPECT_EQ(read_file(target), "whole");
      if (c.durability == Durability::Kept) {
        EXPECT_EQ(ops.synced_folder, dir.path());
      }
    }
  }
}

TEST(AtomicFile, DroppedBeforeCommitRemovesTheTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "a.jpg";
  put_file(target, "old");
  {
    // The inner block ends the writer's life without a commit, which leaves the clean-up to its
    // destructor.
    AtomicFile f(target);
    f.write(std::string_view("partial"));
    EXPECT_TRUE(fs::exists(f.temp_path()));
    // The sweep finds leftovers by this name form, so a temporary that did not match it would stay
    // behind after a crash.
    EXPECT_TRUE(is_atomic_temp_name(f.temp_path().filename().native()));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, PermissionBitsOfTheReplacedFileAreKept) {
  // The umask belongs to the whole process. It is fixed here so that the expected 0644 for a new
  // file (0666 without 022) does not depend on the caller's setting, and it is put back at the
  // end.
  const mode_t mask = ::umask(022);
  // A mode that is asked for wins, then the mode of the file being replaced, then the usual
  // default. The 0664 case needs an explicit chmod in the writer, because creating a file under
  // umask 022 drops the group's write bit.
  struct Case {
    std::optional<mode_t> existing;
    std::optional<mode_t> asked;
    mode_t want;
  } cases[] = {
      {0640, std::nullopt, 0640},  // a private sidecar stays private
      {0600, std::nullopt, 0600},
      {0664, std::nullopt, 0664},  // beyond the umask too
      {std::nullopt, std::nullopt, 0644},
      {0644, 0600, 0600},  // a store that must be private
      {std::nullopt, 0600, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "s.xmp";
    if (c.existing) {
      put_file(target, "old");
      // chmod ignores the umask, so the old file gets exactly these bits.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    write_file_atomic(target, "new", {.mode = c.asked});
    EXPECT_EQ(mode_of(target), c.want) << std::oct << c.existing.value_or(0) << " " << c.asked.value_or(0);
    EXPECT_EQ(read_file(target), "new");
  }
  ::umask(mask);
}

TEST(AtomicFile, ASymlinkedTargetIsWrittenThroughAndTheLinkStays) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directories(dir.path() / "links");
  const fs::path real = dir.path() / "real" / "s.xmp";
  put_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // A relative link to a relative link: both are followed.
  const fs::path hop = dir.path() / "links" / "hop.xmp";
  const fs::path link = dir.path() / "links" / "s.xmp";
  // The text of a relative link is resolved from the folder the link is in, not from the working
  // directory.
  fs::create_symlink("../real/s.xmp", hop);
  fs::create_symlink("hop.xmp", link);

  RecordingOps ops;
  write_file_atomic(link, "new", {.ops = &ops});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(hop));
  EXPECT_EQ(fs::read_symlink(link), "hop.xmp");
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0600u);
  // Paths compare as text here, so the expected value is the link's folder joined with the link's
  // text, left unnormalised. It names the real folder, where the rename takes place.
  EXPECT_EQ(ops.synced_folder, dir.path() / "links" / "../real");
  EXPECT_EQ(names_in(dir.path() / "real"), std::vector<std::string>{"s.xmp"});

  // A dangling link: the file is made where it points.
  const fs::path dangling = dir.path() / "links" / "new.xmp";
  // There is no file at the end of this link yet, so its target has to be worked out from the link
  // text alone.
  fs::create_symlink("../real/new.xmp", dangling);
  write_file_atomic(dangling, "made", {});
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read_file(dir.path() / "real" / "new.xmp"), "made");

  // A loop is an error, not a hang.
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  EXPECT_THROW(write_file_atomic(dir.path() / "loop1", "x", {}), AppError);
}

TEST(AtomicFile, CommitIfAbsentNeverReplaces) {
  TempDir dir;
  const fs::path target = dir.path() / "key";
  {
    // Each writer gets its own block, so its temporary is gone before the folder is listed at the
    // end.
    AtomicFile f(target, {.mode = 0600});
    f.write(std::string_view("first"));
    EXPECT_TRUE(f.commit_if_absent());
  }
  {
    AtomicFile f(target, {.mode = 0600});
    f.write(std::string_view("second"));
    // An existing target gives false and not an exception. The second text is dropped and the
    // first file keeps its content and mode.
    EXPECT_FALSE(f.commit_if_absent());
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(AtomicFile, KeptExtensionAndLongNamesStayWithinTheNameLimit) {
  TempDir dir;
  // 254 characters, one below the common limit of 255. The leading dot, uuid and ".tmp" no longer
  // fit, so the name has to be shortened inside the temporary's name, while the final file keeps
  // it whole.
  const std::string long_name = std::string(250, 'n') + ".mp4";
  for (const std::string& name : {std::string("clip.mp4"), long_name}) {
    AtomicFile f(dir.path() / name, {.keep_extension = true});
    const std::string temp = f.temp_path().filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_EQ(temp.substr(temp.size() - 4), ".mp4");
    EXPECT_TRUE(is_atomic_temp_name(temp)) << temp;
    // The same form for a writer that makes the file by other means.
    const fs::path other = atomic_temp_path(dir.path() / name, true);
    EXPECT_EQ(other.parent_path(), dir.path());
    EXPECT_TRUE(is_atomic_temp_name(other.filename().native())) << other;
    // Two temporaries for one target get different names, so two writers cannot disturb each
    // other's file.
    EXPECT_NE(other.filename().string(), temp);
    f.write(std::string_view("v"));
    f.commit();
    EXPECT_EQ(read_file(dir.path() / name), "v");
  }
}

// Moves both the access and the modification time back. lutimes changes a link itself and not the
// file it points to, which the sweep test needs for its link.
void age(const fs::path& p, int seconds) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

TEST(AtomicFile, SweepRemovesOnlyStaleTemporariesOfThisWriter) {
  TempDir dir;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(dir.path() / "ab" / "cd");
  // A temporary's name is a dot, the file's name, a dot, a uuid and ".tmp", optionally followed by
  // an extension or one of SQLite's suffixes. Each row kept at 7200 seconds breaks one part of
  // that form. The replace(8, 1, "x") row, for example, overwrites the first hyphen of the uuid.
  struct Entry {
    std::string name;
    int age_seconds;
    bool swept;
  } entries[] = {
      {"." + std::string("x.jpg.") + uuid + ".tmp", 7200, true},
      {"ab/cd/.x.jpg." + uuid + ".tmp", 7200, true},
      {".clip.mp4." + uuid + ".tmp.mp4", 7200, true},
      // SQLite's files beside a database copy made under such a name.
      {".lib.db." + uuid + ".tmp.db-journal", 7200, true},
      {".lib.db.pre-restore-20260101T000000Z." + uuid + ".tmp-wal", 7200, true},
      {".lib.db." + uuid + ".tmp-shm", 7200, true},
      {".lib.db." + uuid + ".tmp-journalx", 7200, false},
      {"lib.db-journal", 7200, false},
      {".fresh.jpg." + uuid + ".tmp", 60, false},    // a writer may still be at it
      {"x.jpg." + uuid + ".tmp", 7200, false},       // no leading dot
      {".x.jpg.tmp", 7200, false},                   // no uuid
      {"." + uuid + ".tmp", 7200, false},            // no name
      {".x.jpg." + uuid + ".tmpx", 7200, false},
      {".x.jpg." + std::string(uuid).replace(8, 1, "x") + ".tmp", 7200, false},
      {"x.jpg", 7200, false},
  };
  for (const Entry& e : entries) {
    put_file(dir.path() / e.name, "t");
    // Ageing comes after writing, since writing sets the time to now.
    age(dir.path() / e.name, e.age_seconds);
  }
  // A link named like a temporary is never followed nor removed.
  const fs::path link = dir.path() / (".y.jpg." + uuid + ".tmp");
  fs::create_symlink("x.jpg", link);
  age(link, 7200);

  // Six rows are marked as swept. The one in ab/cd is among them, so the sweep goes into
  // subfolders. The 60-second file is kept because it is younger than the hour given.
  EXPECT_EQ(sweep_stale_temporaries(dir.path(), std::chrono::hours(1)), 6u);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), !e.swept) << e.name;
  // is_symlink looks at the link itself, while fs::exists would follow it to x.jpg.
  EXPECT_TRUE(fs::is_symlink(link));
  // A folder that does not exist counts as nothing to sweep and is not an error.
  EXPECT_EQ(sweep_stale_temporaries(dir.path() / "missing", std::chrono::hours(1)), 0u);
}

// The journal's entries: each names one temporary by its absolute path.
std::vector<std::string> journal_entries(const fs::path& journal) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator does not throw for a missing folder but equals the end, so a
  // journal not yet created reads as empty.
  for (const auto& e : fs::directory_iterator(journal, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(AtomicFile, TemporariesInUsersFoldersAreRecordedUntilRenamedOrRemoved) {
  TempDir dir;
  const fs::path journal = dir.path() / "data" / "temporaries", own = dir.path() / "data";
  const fs::path user = dir.path() / "user";
  fs::create_directories(user);
  fs::create_directories(own);
  // From here on new writers consult the journal. Targets below the folders in the second argument
  // are left out of it.
  set_temporary_journal(journal, {own});
  // Clears the process-wide journal however the test ends, including an early return. It is
  // declared before the writers, so it is destroyed after them.
  struct Reset {
    ~Reset() { set_temporary_journal({}, {}); }
  } reset;

  {
    AtomicFile kept(user / "a.zip");
    // The entry exists as soon as the writer does, before any bytes are written, so a crash at any
    // later point leaves a trace.
    EXPECT_EQ(journal_entries(journal), std::vector<std::string>{kept.temp_path().string() + "\n"});
    // Caches and the program's own folders are swept by folder: not recorded.
    AtomicFile cache(user / "t.jpg", AtomicFileOptions{.durability = Durability::Cache});
    AtomicFile inside(own / "s.json");
    EXPECT_EQ(journal_entries(journal).size(), 1u);
    kept.write("zip");
    kept.commit();
    // The commit itself removes the entry, as `kept` is still alive here.
    EXPECT_TRUE(journal_entries(journal).empty());
  }
  {
    AtomicFile dropped(user / "b.zip");
    // A writer that is never committed removes its entry when it is destroyed, together with its
    // temporary.
    EXPECT_EQ(journal_entries(journal).size(), 1u);
  }
  EXPECT_TRUE(journal_entries(journal).empty());
  {
    AtomicFile absent(user / "a.zip");
    // a.zip was put there by the first block, so this commit is refused, and the entry must still
    // go.
    EXPECT_FALSE(absent.commit_if_absent());
  }
  EXPECT_TRUE(journal_entries(journal).empty());
  EXPECT_EQ(fs::directory_iterator(user)->path(), user / "a.zip");
}

TEST(AtomicFile, RecordedSweepRemovesOnlyRecordedTemporariesPastTheirAge) {
  TempDir dir;
  const fs::path journal = dir.path() / "journal", user = dir.path() / "user";
  fs::create_directories(journal);
  fs::create_directories(user);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A final newline marks an entry as complete. Without it the path may be cut short, so the file
  // is left alone and only the entry goes. The same holds for a relative path and for a file whose
  // name is not in the temporary form.
  struct Case {
    std::string file;        // in the user's folder; empty: none there
    std::string entry;       // the entry's text; "@" stands for the file's path
    int age_seconds;
    bool file_stays, entry_stays;
  } cases[] = {
      {".old.zip." + uuid + ".tmp", "@\n", 3 * 3600, false, false},
      {".new.zip." + uuid + ".tmp", "@\n", 60, true, true},         // its writer may be at work
      {"", (user / (".gone.zip." + uuid + ".tmp")).string() + "\n", 3 * 3600, false, false},
      {"photo.jpg", "@\n", 3 * 3600, true, false},                  // never one of the writer's
      {".cut.zip." + uuid + ".tmp", "@", 3 * 3600, true, false},      // an entry cut short
      {".rel.zip." + uuid + ".tmp", ".rel.zip." + uuid + ".tmp\n", 3 * 3600, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string text = c.entry;
    if (!c.file.empty()) {
      put_file(user / c.file, "partial");
      age(user / c.file, c.age_seconds);
      // The path is only known at run time. Entries without "@" are used as they stand.
      if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, (user / c.file).string());
    }
    // Entries are named e0, e1 and so on in table order, and the checking loop counts again from 0
    // to find them.
    const fs::path entry = journal / ("e" + std::to_string(n++));
    put_file(entry, text);
    age(entry, c.age_seconds);
  }
  // The result counts deleted files, not entries: five entries go, but only one temporary does.
  EXPECT_EQ(sweep_recorded_temporaries(journal, std::chrono::hours(1)), 1u);
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    if (!c.file.empty()) EXPECT_EQ(fs::exists(user / c.file), c.file_stays) << c.file;
    EXPECT_EQ(fs::exists(journal / ("e" + std::to_string(n++))), c.entry_stays);
  }
  EXPECT_EQ(sweep_recorded_temporaries(dir.path() / "missing", std::chrono::hours(1)), 0u);
}

}  // namespace
}  // namespace glimmerdeck::file_safety
