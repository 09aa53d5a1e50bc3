#include "file_safety/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "file_safety/destination_guard.h"
#include "core/error.h"
#include "core/paths.h"
#include "util/path_arg.h"
#include "util/text.h"

namespace glimmerdeck::file_safety {

namespace fs = std::filesystem;

namespace {

std::string cap_text(std::uint64_t cap) {
  if (cap % (1ull << 20) == 0) return fmt::format("{} MiB", cap >> 20);
  return fmt::format("{} bytes", cap);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_opened_hook;

#if GLIMMERDECK_TEST_HOOKS
// Whole-program tests: GLIMMERDECK_TEST_SWAP_OPENED names a file (the library
// database) and GLIMMERDECK_TEST_SWAP_OPENED_UNDER a folder; each regular file
// below that folder that the opener has opened and checked is then replaced,
// under its name, by a link to that file (a hard link when
// GLIMMERDECK_TEST_SWAP_OPENED_HARD is "1", else a symbolic one), so every
// later read by name would reach the database. Read once.
struct SwapOpened {
  fs::path target;
  std::string under;
  bool hard = false;
};

const SwapOpened& swap_opened() {
  static const SwapOpened swap = [] {
    SwapOpened s;
    const char* target = std::getenv("GLIMMERDECK_TEST_SWAP_OPENED");
    const char* under = std::getenv("GLIMMERDECK_TEST_SWAP_OPENED_UNDER");
    const char* hard = std::getenv("GLIMMERDECK_TEST_SWAP_OPENED_HARD");
    if (target && *target && under && *under) {
      s.target = target;
      s.under = util::absolute_normal(under).native();
      if (!s.under.ends_with('/')) s.under += '/';
      s.hard = hard && std::string_view(hard) == "1";
    }
    return s;
  }();
  return swap;
}

void swap_for_test(const fs::path& path) {
  const SwapOpened& swap = swap_opened();
  if (swap.target.empty() || !path.native().starts_with(swap.under)) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const fs::path temp = path.native() + ".swap-link";
  std::error_code ec;
  fs::remove(temp, ec);
  if (swap.hard) {
    fs::create_hard_link(swap.target, temp, ec);
  } else {
    fs::create_symlink(swap.target, temp, ec);
  }
  if (!ec) fs::rename(temp, path, ec);
}
#endif

void run_opened_hook(const fs::path& path) {
#if GLIMMERDECK_TEST_HOOKS
  swap_for_test(path);
#endif
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_opened_hook;
  }
  if (hook) hook(path);
}

}  // namespace

void set_input_opened_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_opened_hook = std::move(hook);
}

InputIsDatabaseError::InputIsDatabaseError(std::string_view what)
    : AppError(AppError::invalid(fmt::format("{} names the library database", what))) {}

InputFile::InputFile(int fd, std::uint64_t size, std::uint64_t cap, fs::path path, std::string what)
    : fd_(fd), size_(size), cap_(cap), path_(std::move(path)), what_(std::move(what)) {}

InputFile::InputFile(InputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), cap_(o.cap_), path_(std::move(o.path_)), what_(std::move(o.what_)) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InputFile::release() noexcept { return std::exchange(fd_, -1); }

std::string InputFile::fd_path() const { return fmt::format("/proc/self/fd/{}", fd_); }

std::string InputFile::read_all() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_, 1ull << 30)));
  char buf[65536];
  std::uint64_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AppError::from_errno(errno, util::path_text(path_));
    if (n == 0) return out;
    at += static_cast<std::uint64_t>(n);
    if (at > cap_)
      throw AppError::invalid(fmt::format("{} {} is larger than {}", what_, util::path_text(path_), cap_text(cap_)));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// `opened_hook`: whether the tests' hook runs on the file; only a descriptor
// some reader goes on to read is the point at which a swapped name matters.
InputFile open_checked(const fs::path& path, std::string_view what, std::uint64_t cap, const fs::path& database,
                       bool opened_hook) {
  const fs::path plain = util::absolute_normal(path);
  const std::string shown = util::path_text(plain);
  const LiveDatabase live(database.empty() ? core::resolve_db_path() : database);
  if (live.names(plain)) throw InputIsDatabaseError(what);

  // A path-only descriptor first: closing one drops no lock and opening one
  // blocks on nothing, so the file it reaches can be judged before a real
  // open, and the real open reaches that same file even if the name is
  // swapped meanwhile.
  Fd probe(::open(plain.c_str(), O_PATH | O_CLOEXEC));
  if (probe.get() < 0) throw InputOpenError(errno, shown);
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0) throw AppError::from_errno(errno, shown);
  if (live.is_file(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)))
    throw InputIsDatabaseError(what);
  if (!S_ISREG(st.st_mode)) throw AppError::invalid(fmt::format("{} {} is not a regular file", what, shown));
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    throw AppError::invalid(fmt::format("{} {} is larger than {}", what, shown, cap_text(cap)));

  // Non-blocking as well, should the file still turn out not to be one.
  Fd fd(::open(fmt::format("/proc/self/fd/{}", probe.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw InputOpenError(errno, shown);
  struct stat again {};
  if (::fstat(fd.get(), &again) != 0) throw AppError::from_errno(errno, shown);
  if (!S_ISREG(again.st_mode) || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    throw AppError::invalid(fmt::format("{} {} is not a regular file", what, shown));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (opened_hook) run_opened_hook(plain);
  return InputFile(fd.release(), static_cast<std::uint64_t>(again.st_size), cap, plain, std::string(what));
}

InputFile open_input(const fs::path& path, std::string_view what, std::uint64_t cap, const fs::path& database) {
  return open_checked(path, what, cap, database, true);
}

void check_input(const fs::path& path, std::string_view what, std::uint64_t cap, const fs::path& database) {
  try {
    (void)open_checked(path, what, cap, database, false);
  } catch (const InputOpenError&) {
  }
}

}  // namespace glimmerdeck::file_safety
