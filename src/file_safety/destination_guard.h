#pragma once
// The one check every command runs on a file path its caller chose to write:
// no such path may replace the library database, a file of the program's own
// folders, a library photo or one of the command's own inputs. Commands run
// it before they read or write anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace glimmerdeck::file_safety {

// What no caller-chosen destination may name.
struct ProtectedFiles {
  // The library database; its companions (-wal, -shm, -journal and the
  // copies a restore keeps beside it) are protected with it. Empty: none.
  std::filesystem::path database;
  // The program's own folders: nothing inside them (at any depth) may be a
  // destination.
  std::vector<std::filesystem::path> folders;
  // The files of every `photos` row of every library (path and motion_path).
  // Called at most once per guard, and only when a target already exists: a
  // target that does not exist replaces no file. Empty: no library.
  std::function<std::vector<std::string>()> library_files;
};

// The library database and its companions (-wal, -shm, -journal and the
// copies a restore keeps beside it), recognised by path and by file: the
// one rule both the destination guard and the input opener apply.
class LiveDatabase {
 public:
  // Empty: no database, nothing matches.
  explicit LiveDatabase(std::filesystem::path database);
  // Whether `p` (absolute or not, links followed) names the database or a
  // companion, or is the same file as one of them. Reads only metadata.
  bool names(const std::filesystem::path& p) const;
  // Whether the file of this device and inode is the database or one of
  // the companions SQLite keeps open.
  bool is_file(std::uint64_t dev, std::uint64_t ino) const;
  // The database path as given.
  const std::filesystem::path& path() const { return database_; }

 private:
  std::filesystem::path database_;
  std::filesystem::path real_;  // resolved once
};

// Checks the destinations of one command. Every comparison is made by path
// (absolute, symlinks in the existing part resolved) and, where both files
// exist, by file identity, so links and other spellings of a path count.
class DestinationGuard {
 public:
  // `inputs` are the files the command reads; `what` names a destination in
  // the messages ("the destination", "export target").
  DestinationGuard(ProtectedFiles protect, std::vector<std::string> inputs,
                   std::string what = "the destination");

  // Throws AppError Invalid, saying why, when `target` is the library
  // database or a companion of it, lies inside a protected folder, is the file
  // of a library photo, or is one of the inputs; and when an input is the
  // library database or a companion (it may only be read through SQLite). Reads nothing but file
  // metadata and (once) the library's photo paths; writes nothing.
  void check(const std::filesystem::path& target);

 private:
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> id_of(const std::filesystem::path& p);

  ProtectedFiles protect_;
  LiveDatabase database_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> folders_;  // as given, resolved
  std::vector<std::string> inputs_;
  std::set<std::filesystem::path> input_paths_;  // lexical and resolved forms
  std::set<FileId> input_ids_;
  bool input_is_database_ = false;
  std::string what_;
  std::optional<std::map<FileId, std::string>> library_;  // loaded on first need
};

// One destination: DestinationGuard(protect, inputs, what).check(target).
void check_destination(const std::filesystem::path& target, const ProtectedFiles& protect,
                       std::vector<std::string> inputs = {}, std::string what = "the destination");

}  // namespace glimmerdeck::file_safety
