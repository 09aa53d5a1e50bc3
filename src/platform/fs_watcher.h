#pragma once
// A recursive folder watcher on inotify: one watch per folder; a folder that
// appears below a watched one is watched too, and the files already inside it
// are reported as created (flagged `existing`). wake() ends a wait from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glimmerdeck::platform {

struct FsEvent {
  enum class Kind {
    Created,      // a new entry (also a file found inside a newly watched folder)
    Modified,     // written to
    ClosedWrite,  // a file open for writing was closed
    MovedIn,      // renamed or moved into a watched folder: complete
    Removed,      // deleted or moved away
    Overflow,     // the kernel queue overflowed: events were lost
  };
  Kind kind = Kind::Created;
  std::filesystem::path path;
  bool is_dir = false;
  bool existing = false;  // found by listing a newly watched folder, no event seen
};

class FsWatcher {
 public:
  // Throws AppError (Io) when inotify or the wake-up descriptor cannot be made.
  FsWatcher();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `root` and every folder below it. Throws AppError when the root
  // itself cannot be watched; sub-folders that cannot be watched are passed over.
  void watch_recursive(const std::filesystem::path& root);

  // Folders below a root for which `skip` answers true (given the folder's
  // device and inode, links not followed) are neither watched nor listed,
  // nor is anything below them. Set before the first watch.
  void pass_over(std::function<bool(std::uint64_t dev, std::uint64_t ino)> skip) { skip_ = std::move(skip); }

  enum class Wait { Events, Timeout, Woken };
  // Waits for events (for ever when `timeout` is empty) and appends them to `out`.
  Wait wait(std::optional<std::chrono::milliseconds> timeout, std::vector<FsEvent>& out);
  // Makes the current or next wait return Woken (wakes before that wait
  // count as one; the wait after it waits again).
  void wake();

 private:
  void add_tree(const std::filesystem::path& dir, std::vector<FsEvent>* found);
  void read_events(std::vector<FsEvent>& out);

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
  std::function<bool(std::uint64_t, std::uint64_t)> skip_;
};

}  // namespace glimmerdeck::platform
