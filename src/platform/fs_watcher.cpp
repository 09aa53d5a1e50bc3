/*
 * Turns inotify's per-folder watches into a recursive one. An event carries just a watch
 * descriptor and an entry name, so dirs_ maps each descriptor to its folder and read_events joins
 * the two into a path. When a folder appears, read_events calls add_tree, so the map grows while
 * events are being read. wait polls the inotify descriptor together with an eventfd that wake
 * writes to. dirs_ has no lock, so watch_recursive and wait must not overlap on one watcher.
 */
#include "platform/fs_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/error.h"

namespace glimmerdeck::platform {

namespace fs = std::filesystem;

namespace {
// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail when the path is a file or a symlink, so
// a folder swapped for a link after it was listed is not followed.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
}  // namespace

FsWatcher::FsWatcher() {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw AppError::from_errno(errno, "inotify_init1");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // Saved first because close may overwrite errno. The destructor does not run when a
    // constructor throws, so the inotify descriptor has to be closed here.
    int err = errno;
    ::close(inotify_fd_);
    throw AppError::from_errno(err, "eventfd");
  }
}

FsWatcher::~FsWatcher() {
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void FsWatcher::watch_recursive(const fs::path& root) {
  int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), kMask);
  if (wd < 0) throw AppError::from_errno(errno);
  dirs_[wd] = root;
  std::error_code ec;
  fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // The null list means folders present at the start are watched without being reported.
    if (it->is_directory(sec) && !it->is_symlink(sec)) add_tree(it->path(), nullptr);
  }
}

// Watches `dir` and the folders below it; with `found`, reports what they
// already hold as created. The watch is added before the listing, so an entry
// made in between is seen at least once.
void FsWatcher::add_tree(const fs::path& dir, std::vector<FsEvent>* found) {
  // A folder that lstat cannot read, for instance one already gone, is passed over as if skip_ had
  // answered true.
  if (skip_) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 ||
        skip_(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)))
      return;
  }
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  if (wd < 0) return;
  // inotify returns the same descriptor for a folder it already watches, so after a move inside
  // the tree this assignment replaces the old path with the new one.
  dirs_[wd] = dir;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
    if (found) found->push_back(FsEvent{FsEvent::Kind::Created, it->path(), is_dir, true});
    if (is_dir) add_tree(it->path(), found);
  }
}

void FsWatcher::read_events(std::vector<FsEvent>& out) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // Must come before the lookup: an overflow event belongs to no watch, so dirs_ has no entry
      // for it.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back(FsEvent{FsEvent::Kind::Overflow, {}, false, false});
        continue;
      }
      // The kernel has dropped this watch, so its entry goes too.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end() || ev->len == 0) continue;
      fs::path path = dir->second / ev->name;
      bool is_dir = (ev->mask & IN_ISDIR) != 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        out.push_back(FsEvent{(ev->mask & IN_CREATE) ? FsEvent::Kind::Created : FsEvent::Kind::MovedIn, path,
                              is_dir, false});
        if (is_dir) add_tree(path, &out);
      }
      if (ev->mask & IN_MODIFY) out.push_back(FsEvent{FsEvent::Kind::Modified, path, is_dir, false});
      if (ev->mask & IN_CLOSE_WRITE) out.push_back(FsEvent{FsEvent::Kind::ClosedWrite, path, is_dir, false});
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) out.push_back(FsEvent{FsEvent::Kind::Removed, path, is_dir, false});
    }
  }
}

FsWatcher::Wait FsWatcher::wait(std::optional<std::chrono::milliseconds> timeout, std::vector<FsEvent>& out) {
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  for (;;) {
    int r = ::poll(fds, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Wait::Timeout;
    // Checked before inotify: events that arrived together with a wake stay queued in the kernel
    // for the next wait.
    if (fds[1].revents) {
      // Read back, so each wake ends one wait and the next waits again.
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      return Wait::Woken;
    }
    std::size_t before = out.size();
    read_events(out);
    if (out.size() > before) return Wait::Events;
    // Events of no interest (a folder's own deletion): keep waiting, without
    // stretching the caller's window too far.
    if (timeout) return Wait::Timeout;
  }
}

void FsWatcher::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace glimmerdeck::platform
