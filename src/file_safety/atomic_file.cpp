#include "file_safety/atomic_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/logging.h"
#include "util/text.h"

namespace glimmerdeck::file_safety {
namespace fs = std::filesystem;

namespace {

// Below this, a plain write() is as cheap as the pipe set-up.
constexpr std::size_t kSpliceFrom = 256 * 1024;

// Moves bytes into a file through a pipe: vmsplice() lends the pages to the
// kernel and splice() copies them into the file there, which on some
// machines costs a fraction of write()'s copy from user memory. Advances
// `data`/`size` past what reached the file; stops early (leaving the rest to
// write()) where splicing is not possible.
void splice_into(int fd, const char*& data, std::size_t& size) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  while (size > 0) {
    iovec v{const_cast<char*>(data), size};
    ssize_t lent = ::vmsplice(p[1], &v, 1, 0);
    if (lent < 0 && errno == EINTR) continue;
    if (lent <= 0) break;
    // The pipe is emptied before the next loan: the bytes still in it when
    // a splice fails are simply not in the file, and write() resends them.
    auto left = static_cast<std::size_t>(lent);
    while (left > 0) {
      ssize_t moved = ::splice(p[0], nullptr, fd, nullptr, left, 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) break;
      left -= static_cast<std::size_t>(moved);
      data += moved;
      size -= static_cast<std::size_t>(moved);
    }
    if (left > 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
}

// 0 or the errno of the failed write().
int write_all_errno(int fd, const char* data, std::size_t size) {
  if (size >= kSpliceFrom) splice_into(fd, data, size);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;
// A file name of at most NAME_MAX bytes with room for ".", ".<uuid>.tmp"
// and a kept extension of up to kMaxKeptExtension bytes.
constexpr std::size_t kMaxKeptExtension = 16;
constexpr std::size_t kMaxNamePart = NAME_MAX - 1 - 1 - kUuidLength - kTempSuffix.size() - kMaxKeptExtension;

// ".<name>.<uuid>.tmp[<ext>]" beside `target`; a long name is cut so the
// temporary's name stays within NAME_MAX.
fs::path temp_beside(const fs::path& target, bool keep_extension) {
  std::string base = target.filename().native();
  if (base.size() > kMaxNamePart) base.resize(kMaxNamePart);
  std::string name = ".";
  name += base;
  name += '.';
  name += util::uuid_v4();
  name += kTempSuffix;
  if (keep_extension) {
    const std::string ext = target.extension().native();
    if (ext.size() <= kMaxKeptExtension) name += ext;
  }
  return target.parent_path() / name;
}

// The file a chain of symbolic links ends at (the path itself when it is not
// a link, or when nothing exists there).
fs::path follow_links(const fs::path& target) {
  fs::path p = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) throw AtomicFileError(ec.value(), target);
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  throw AtomicFileError(ELOOP, target);
}

// Flushes the file the name `name` holds: `fd` when it is still that file,
// else the file opened by name (a library or child program that wrote the
// name may have put a new file there: write elsewhere, rename over; `fd`
// stays the fallback when the name cannot be opened). `fd` may be -1.
// Answers 0 or an errno value.
int flush_named_file(AtomicFileOps& ops, int fd, const fs::path& name) {
  int by_name = -1;
  struct stat mine {}, named {};
  if (fd < 0 || (::fstat(fd, &mine) == 0 && ::stat(name.c_str(), &named) == 0 &&
                 (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev))) {
    by_name = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (by_name >= 0) {
      fd = by_name;
    } else if (fd < 0) {
      return errno;
    }
  }
  const int err = ops.sync_file(fd);
  if (by_name >= 0) ::close(by_name);
  return err;
}

// The flush of the folder that names a committed file (Kept only).
void flush_folder_of(AtomicFileOps& ops, const fs::path& final, Durability durability, const fs::path& target) {
  if (durability != Durability::Kept) return;
  if (const int err = ops.sync_folder(final.parent_path())) throw AtomicFileError(err, target);
}

// The steps of a commit once the file is flushed and closed: the rename
// (`from` is cleared once it no longer names a file), then the folder flush.
void rename_into_place(AtomicFileOps& ops, fs::path& from, const fs::path& final, Durability durability,
                       const fs::path& target) {
  if (const int err = ops.rename(from, final)) throw AtomicFileError(err, target);
  from.clear();
  flush_folder_of(ops, final, durability, target);
}

// ---- the journal of temporaries in the user's folders ----

struct Journal {
  fs::path folder;
  std::vector<fs::path> own_folders;
};

std::mutex g_journal_mutex;
std::shared_ptr<const Journal> g_journal;

std::shared_ptr<const Journal> current_journal() {
  std::lock_guard lock(g_journal_mutex);
  return g_journal;
}

// Whether `p` is `folder` or lies below it, compared by components.
bool within(const fs::path& p, const fs::path& folder) {
  auto i = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == p.end() || *i != *f) return false;
  }
  return true;
}

// Records `temp` before it is made; the entry's path, or empty when the
// temporary lies in one of the program's own folders (swept by folder) or the
// journal cannot be written (the write goes on unrecorded).
fs::path record_temporary(const fs::path& temp) {
  const std::shared_ptr<const Journal> journal = current_journal();
  if (!journal) return {};
  std::error_code ec;
  const fs::path abs = fs::absolute(temp, ec).lexically_normal();
  if (ec) return {};
  for (const fs::path& own : journal->own_folders) {
    if (within(abs, own)) return {};
  }
  const fs::path entry = journal->folder / util::uuid_v4();
  int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    fs::create_directories(journal->folder, ec);
    fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return {};
  // The path's own bytes, ended by one newline: a sweep acts on whole entries only.
  const std::string line = abs.native() + '\n';
  const int err = write_all_errno(fd, line.data(), line.size());
  ::close(fd);
  if (err != 0) {
    ::unlink(entry.c_str());
    return {};
  }
  return entry;
}

}  // namespace

void set_temporary_journal(fs::path journal, std::vector<fs::path> own_folders) {
  std::shared_ptr<const Journal> next;
  if (!journal.empty()) {
    for (fs::path& f : own_folders) {
      std::error_code ec;
      f = fs::absolute(f, ec).lexically_normal();
    }
    next = std::make_shared<const Journal>(Journal{std::move(journal), std::move(own_folders)});
  }
  std::lock_guard lock(g_journal_mutex);
  g_journal = std::move(next);
}

#if GLIMMERDECK_TEST_HOOKS
namespace {

// The pause's variables, read once: a writer never reads the environment
// while another thread may be changing it.
struct TempPause {
  std::string fifo, name;
};
const TempPause& temp_pause() {
  static const TempPause pause = [] {
    const char* fifo = std::getenv("GLIMMERDECK_TEST_TEMP_PAUSE");
    const char* name = std::getenv("GLIMMERDECK_TEST_TEMP_PAUSE_NAME");
    return TempPause{fifo ? fifo : "", name ? name : ""};
  }();
  return pause;
}

}  // namespace

void pause_after_temporary(const fs::path& temp) {
  const TempPause& pause = temp_pause();
  if (pause.fifo.empty()) return;
  if (!pause.name.empty() && temp.filename().native().rfind(pause.name, 0) != 0) return;
  // Opened without waiting for a writer, so that what is not a FIFO (which
  // would never report the writer's end) is seen and passed over.
  const int fd = ::open(pause.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    core::logger("glimmerdeck_lib::util")->warn("test pause {} is not a FIFO; ignored", pause.fifo);
    ::close(fd);
    return;
  }
  // A FIFO reports a hang-up only once a writer that came after this open
  // has closed its end: until then, poll waits.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(fd);
}
#else
void pause_after_temporary(const fs::path&) {}
#endif

AtomicFileError::AtomicFileError(int err, const fs::path& target)
    : AppError(AppError::from_errno(err, util::path_text(target))), err_(err) {}

// ---- AtomicFileOps ----

int AtomicFileOps::write(int fd, std::string_view bytes) { return write_all_errno(fd, bytes.data(), bytes.size()); }

int AtomicFileOps::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int AtomicFileOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int AtomicFileOps::sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is then as durable
  // as they make it.
  if (err == EINVAL || err == ENOTSUP || err == EROFS) err = 0;
  return err;
}

AtomicFileOps& AtomicFileOps::system() {
  static AtomicFileOps ops;
  return ops;
}

// ---- AtomicFile ----

AtomicFile::AtomicFile(fs::path target, AtomicFileOptions options)
    : target_(std::move(target)), options_(options), ops_(options.ops ? options.ops : &AtomicFileOps::system()) {
  final_ = follow_links(target_);
  temp_ = temp_beside(final_, options_.keep_extension);
  // Caches live in the program's own folders, which are swept by folder.
  if (options_.durability == Durability::Kept) journal_entry_ = record_temporary(temp_);
  std::optional<mode_t> mode = options_.mode;
  if (!mode) {
    struct stat st {};
    if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  }
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0600) : 0644);
  if (fd_ < 0) {
    const int err = errno;
    temp_.clear();
    forget_temp();
    throw AtomicFileError(err, target_);
  }
  // Exact bits, beyond the umask (a group-readable sidecar stays so).
  if (mode && ::fchmod(fd_, *mode & 0777) != 0) {
    const int err = errno;
    ::close(fd_);
    ::unlink(temp_.c_str());
    forget_temp();
    throw AtomicFileError(err, target_);
  }
  pause_after_temporary(temp_);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forget_temp();
}

void AtomicFile::forget_temp() {
  if (journal_entry_.empty()) return;
  ::unlink(journal_entry_.c_str());
  journal_entry_.clear();
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) throw AtomicFileError(EBADF, target_);
  if (const int err = ops_->write(fd_, bytes)) throw AtomicFileError(err, target_);
}

void AtomicFile::sync() {
  if (fd_ < 0) throw AtomicFileError(EBADF, target_);
  if (options_.durability == Durability::Kept && !synced_) {
    if (const int err = flush_named_file(*ops_, fd_, temp_)) throw AtomicFileError(err, target_);
  }
  synced_ = true;
}

void AtomicFile::close_for_commit() {
  sync();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw AtomicFileError(errno, target_);
}

void AtomicFile::sync_folder() { flush_folder_of(*ops_, final_, options_.durability, target_); }

void AtomicFile::commit() {
  close_for_commit();
  struct Forget {  // once renamed, whether or not the folder flush then fails
    AtomicFile& file;
    ~Forget() {
      if (file.temp_.empty()) file.forget_temp();
    }
  } forget{*this};
  rename_into_place(*ops_, temp_, final_, options_.durability, target_);
}

bool AtomicFile::commit_if_absent() {
  close_for_commit();
  // link() refuses an existing name, where rename() would replace it.
  if (::link(temp_.c_str(), final_.c_str()) != 0) {
    if (errno == EEXIST) return false;  // the destructor removes the temporary
    throw AtomicFileError(errno, target_);
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  forget_temp();
  sync_folder();
  return true;
}

void commit_written_file(const fs::path& written, const fs::path& target, Durability durability,
                         AtomicFileOps* ops) {
  AtomicFileOps& o = ops ? *ops : AtomicFileOps::system();
  const fs::path final = follow_links(target);
  if (durability == Durability::Kept) {
    if (const int err = flush_named_file(o, -1, written)) throw AtomicFileError(err, target);
  }
  fs::path from = written;
  rename_into_place(o, from, final, durability, target);
}

void write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes, Durability durability) {
  AtomicFileOptions options;
  options.durability = durability;
  write_file_atomic(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

void write_file_atomic(const fs::path& target, std::string_view bytes, AtomicFileOptions options) {
  AtomicFile file(target, options);
  file.write(bytes);
  file.commit();
}

void write_all_bytes(int fd, std::string_view bytes, const std::string& what) {
  if (const int err = write_all_errno(fd, bytes.data(), bytes.size())) throw AppError::from_errno(err, what);
}

// ---- stale temporaries ----

namespace {

// ".<name>.<uuid>.tmp" with at least one byte of name.
bool plain_temp_name(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + kUuidLength + kTempSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return false;
  const std::string_view stem = name.substr(0, name.size() - kTempSuffix.size());
  return stem[stem.size() - kUuidLength - 1] == '.' && util::is_uuid_text(stem.substr(stem.size() - kUuidLength));
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target, bool keep_extension) { return temp_beside(target, keep_extension); }

bool is_atomic_temp_name(std::string_view name) {
  for (std::string_view companion : {"-journal", "-wal", "-shm"}) {
    if (name.size() > companion.size() && name.substr(name.size() - companion.size()) == companion) {
      name.remove_suffix(companion.size());
      break;
    }
  }
  if (plain_temp_name(name)) return true;
  // Or that, followed by a kept extension.
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.size() - dot <= kMaxKeptExtension && plain_temp_name(name.substr(0, dot));
}

std::size_t sweep_recorded_temporaries(const fs::path& journal, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  std::error_code ec;
  for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::string text;
    {
      std::ifstream in(entry, std::ios::binary);
      char buf[PATH_MAX + 2];
      in.read(buf, sizeof buf);
      text.assign(buf, static_cast<std::size_t>(in.gcount()));
    }
    std::error_code e2;
    if (text.empty() || text.back() != '\n') {
      // Cut short before its temporary was made: nothing to remove but
      // itself, once no writer can still be finishing it.
      const auto written = fs::last_write_time(entry, e2);
      if (!e2 && written <= cutoff) ::unlink(entry.c_str());
      continue;
    }
    text.pop_back();
    const fs::path temp(text);
    struct stat st {};
    if (!temp.is_absolute() || !is_atomic_temp_name(temp.filename().native()) || ::lstat(temp.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      // Renamed, removed, or never one of ours: the entry has served.
      ::unlink(entry.c_str());
      continue;
    }
    const auto written = fs::last_write_time(temp, e2);
    if (e2 || written > cutoff) continue;
    if (::unlink(temp.c_str()) == 0) ++removed;
    ::unlink(entry.c_str());
  }
  return removed;
}

std::size_t sweep_stale_temporaries(const fs::path& folder, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_atomic_temp_name(entry.path().filename().native())) continue;
    std::error_code e2;
    if (!entry.is_regular_file(e2) || entry.is_symlink(e2)) continue;
    const auto written = entry.last_write_time(e2);
    if (e2 || written > cutoff) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace glimmerdeck::file_safety
