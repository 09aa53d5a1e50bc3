#pragma once
// The one way a file meant for later reading is written: a temporary file of
// a unique name beside the target, renamed into place once whole. A reader
// never sees a torn file, concurrent writers leave one whole file, and a
// failure leaves the target as it was. Files the user keeps are also flushed
// (fsync of the file before the rename, of the folder after it), so a file
// reported written survives a power cut; caches skip both flushes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace glimmerdeck::file_safety {

enum class Durability {
  // Written for the user (exports, backups, sidecars, received photos,
  // downloads, stores): flushed to disk before and after the rename.
  Kept,
  // Made again when missing (thumbnails, previews, face crops): not flushed.
  Cache,
};

// The system calls of a commit, replaceable so a test can record their order
// and make any of them fail. Each answers 0 or an errno value.
class AtomicFileOps {
 public:
  virtual ~AtomicFileOps() = default;
  virtual int write(int fd, std::string_view bytes);
  virtual int sync_file(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int sync_folder(const std::filesystem::path& folder);
  // The real calls; shared, stateless.
  static AtomicFileOps& system();
};

struct AtomicFileOptions {
  Durability durability = Durability::Kept;
  // Exact permission bits of the result (0600 for a private store), whether
  // or not the target exists. None: an existing target's bits are kept, a
  // new file gets 0644 less the umask.
  std::optional<mode_t> mode;
  // The temporary name ends in the target's extension too (".a.mp4.<uuid>.tmp.mp4"),
  // for a child program that picks its output format from the name.
  bool keep_extension = false;
  // Null: AtomicFileOps::system().
  AtomicFileOps* ops = nullptr;
};

// A failed step of AtomicFile: AppError Io "<target>: <system text> (os error
// N)", carrying the errno for callers that word the failure their own way.
class AtomicFileError : public AppError {
 public:
  AtomicFileError(int err, const std::filesystem::path& target);
  int error() const noexcept { return err_; }

 private:
  int err_;
};

// A file written under ".<name>.<uuid>.tmp" beside its target and moved onto
// it by commit(). A target that is a symbolic link is followed: the file it
// points to is replaced (the temporary is made beside that file) and the link
// stays. Dropped before a successful commit, the temporary is closed and
// removed. Every failure throws AtomicFileError.
class AtomicFile {
 public:
  // Creates the temporary file. Throws AtomicFileError when it cannot be
  // created or a symbolic-link chain does not end (ELOOP).
  explicit AtomicFile(std::filesystem::path target, AtomicFileOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends all of `bytes`; large writes go through a pipe (vmsplice +
  // splice), much cheaper than write() on some machines.
  void write(std::string_view bytes);
  void write(std::span<const std::uint8_t> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Flushes the data now (Kept only) instead of in commit(), so a caller can
  // flush many files in parallel and then commit them in order.
  void sync();
  // Flushes (Kept), closes, renames into place and flushes the folder (Kept).
  // Called once, after the last write. A failure before the rename leaves
  // the target untouched; a failed folder flush throws with the new file
  // already in place.
  void commit();
  // As commit(), but never replaces: answers false, removing the temporary,
  // when the target name already exists.
  bool commit_if_absent();

  // The descriptor of the temporary, open for writing, for writers that
  // patch earlier bytes (pwrite, ftruncate). -1 after commit.
  int fd() const { return fd_; }
  // The temporary's path, for a child program that writes the file by name.
  const std::filesystem::path& temp_path() const { return temp_; }
  // The target as given.
  const std::filesystem::path& target() const { return target_; }

 private:
  void close_for_commit();
  void sync_folder();
  void forget_temp();
  std::filesystem::path target_;  // as given
  std::filesystem::path final_;   // after following symbolic links
  std::filesystem::path temp_;
  std::filesystem::path journal_entry_;  // empty: the temporary is not recorded
  AtomicFileOptions options_;
  AtomicFileOps* ops_;
  int fd_ = -1;
  bool synced_ = false;
};

// Writes `bytes` to `target` through an AtomicFile. Throws AppError Io; the
// target is whole or untouched.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       Durability durability = Durability::Kept);
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, AtomicFileOptions options);

// Completes a file written under a name of its own rather than an
// AtomicFile temporary (a resumable download's ".part", which has to outlive
// failed attempts) with a commit's steps: the file flushed (Kept), renamed
// onto `target` (a symbolic link there is written through), the folder
// flushed (Kept). Throws AtomicFileError; a failure before the rename leaves
// both names as they were.
void commit_written_file(const std::filesystem::path& written, const std::filesystem::path& target,
                         Durability durability = Durability::Kept, AtomicFileOps* ops = nullptr);

// Writes all of `bytes` at the descriptor's position (pipe for large writes,
// write() otherwise). Throws AppError Io naming `what`.
void write_all_bytes(int fd, std::string_view bytes, const std::string& what);

// A fresh temporary name of AtomicFile's form beside `target`
// (".<name>.<uuid>.tmp", with the target's extension after it when
// `keep_extension`), for a writer that makes the file by other means (an
// SQLite copy) and renames it into place itself. The start-up sweep knows
// the name, so a file a killed writer leaves under it does not stay.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, bool keep_extension = false);

// Whether a file name is one of AtomicFile's temporaries, or the journal,
// write-ahead log or shared-memory file SQLite keeps beside one.
bool is_atomic_temp_name(std::string_view name);

// Keeps a record of the temporaries AtomicFile makes for kept files outside
// `own_folders` (the user's folders: backup archives, exports, prints,
// sidecars) in the folder `journal`, one entry per temporary, made before the
// temporary and removed once it is renamed or removed. A killed writer's
// temporary is then known at the next start, where no folder sweep looks.
// Applies to the whole process; an empty `journal` records nothing (the
// default).
void set_temporary_journal(std::filesystem::path journal, std::vector<std::filesystem::path> own_folders);

// Removes the recorded temporaries last modified more than `min_age` ago, and
// the entries whose temporary is gone. A younger temporary and its entry stay
// (its writer may be at work in another process). Only files named as
// AtomicFile names its temporaries are ever removed. Answers how many
// temporaries were removed.
std::size_t sweep_recorded_temporaries(const std::filesystem::path& journal, std::chrono::seconds min_age);

// A test's pause point, called by a writer that has just made its temporary
// file `temp`: when the environment names a FIFO in
// GLIMMERDECK_TEST_TEMP_PAUSE (and GLIMMERDECK_TEST_TEMP_PAUSE_NAME, when
// set, starts the temporary's file name), the writer opens the FIFO for
// reading and waits for its end of file. A test opening it for writing
// without blocking succeeds only once the writer waits there, with the
// temporary in place. Without the variable, or when it names anything but
// a FIFO (a warning then), nothing. The variables are read once, at the
// first call; builds without test hooks have no pause at all.
void pause_after_temporary(const std::filesystem::path& temp);

// Removes AtomicFile temporaries last modified more than `min_age` ago from
// `folder` and the folders below it (symbolic links not followed), leaving
// every other file alone. Meant for the program's own folders at start-up:
// what a killed writer left there is never committed. Answers how many were
// removed; a folder that is missing or unreadable counts none.
std::size_t sweep_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age);

}  // namespace glimmerdeck::file_safety
